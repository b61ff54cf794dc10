#pragma once
// Extent checks of the level-1 and matrix-vector kernels. Pure functions:
// every size computation is checked, and a failure is a status, never a fault.

#include <cstddef>
#include <cstdint>

namespace zintra_simd_core::view {

std::uint8_t check_lengths_equal(std::size_t len_a, std::size_t len_b) noexcept;

enum class BatchExtents : std::uint8_t {
    NothingToDo,  // rows, depth or cols is 0
    Fails,
    Fits,
};

// Extents of C[i][j] += sum_p coeffs[p * rows + i] * b[p * cols + j] with C's
// rows c_stride apart.
BatchExtents check_axpy_rows_batch_extents(std::size_t coeff_len, std::size_t b_len, std::size_t c_len,
                                           std::size_t c_stride, std::size_t rows, std::size_t depth,
                                           std::size_t cols) noexcept;

// y (rows) += A (rows x cols, rows row_stride apart) * x (cols).
std::uint8_t check_gemv_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                                   std::size_t cols, std::size_t row_stride) noexcept;

// y (cols) += A^T * x (rows).
std::uint8_t check_gemv_t_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                                     std::size_t cols, std::size_t row_stride) noexcept;

}  // namespace zintra_simd_core::view
