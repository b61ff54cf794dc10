#pragma once

#include <cstddef>
#include <cstdint>

namespace zintra_simd::dispatch::gemv_strided {

// y (rows) += A * x (cols), A[r][c] = a[r * row_stride + c]. Status 0, y
// untouched, when row_stride < cols, a size overflows or a span is short.
std::uint8_t dispatch_gemv_strided(const float* a, std::size_t a_len, const float* x, std::size_t x_len, float* y,
                                   std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t row_stride);

}  // namespace zintra_simd::dispatch::gemv_strided
