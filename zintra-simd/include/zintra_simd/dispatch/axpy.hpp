#pragma once
// Status bytes: 0xFF done (also when there is nothing to do), 0 a length or
// extent check failed and nothing was written.

#include <cstddef>
#include <cstdint>

namespace zintra_simd::dispatch::axpy {

// y += alpha * x. Elements in whole vectors are fused, the last len % lanes
// are rounded after the product and after the sum.
std::uint8_t dispatch_axpy(const float* x, std::size_t x_len, float* y, std::size_t y_len, float alpha);

// Row r of y (cols floats from r * y_stride) += alpha[r] * x, for r < rows.
std::uint8_t dispatch_axpy_rows(const float* alpha, std::size_t alpha_len, const float* x, std::size_t x_len,
                                float* y, std::size_t y_len, std::size_t y_stride, std::size_t rows,
                                std::size_t cols);

// C[i][j] += sum over p < depth of coeffs[p * rows + i] * b[p * cols + j],
// with C[i][j] = c[i * c_stride + j], terms added in ascending p.
std::uint8_t dispatch_axpy_rows_batch(const float* coeffs, std::size_t coeffs_len, const float* b,
                                      std::size_t b_len, float* c, std::size_t c_len, std::size_t c_stride,
                                      std::size_t rows, std::size_t depth, std::size_t cols);

}  // namespace zintra_simd::dispatch::axpy
