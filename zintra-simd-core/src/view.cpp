/*
 * Validates the extents the level-1, matrix-vector and batched row-update kernels will touch,
 * reducing each check to a status byte or a BatchExtents value. strided_extent gives the span of a
 * row-strided matrix with checked arithmetic, and check_strided_matrix joins it with the stride
 * rule and the caller's vector test for both gemv forms.
 */
#include "zintra_simd_core/view.hpp"

#include <optional>

#include "support/checked.hpp"
#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd_core::view {

using kernel::STATUS_DONE;
using kernel::STATUS_FAILED;
using support::checked_add;
using support::checked_mul;

namespace {

// One past the last element a strided matrix touches: 0 without rows, else
// cols + row_stride * (rows - 1); empty when that overflows.
std::optional<std::size_t> strided_extent(std::size_t rows, std::size_t cols, std::size_t row_stride) noexcept {
    // With no rows nothing is touched and rows - 1 would wrap, so the span is 0. Example: rows 3,
    // cols 4, stride 10 give 4 + 10 * 2 = 24.
    if (rows == 0) return std::size_t{0};
    const auto gap = checked_mul(row_stride, rows - 1);
    if (!gap) return std::nullopt;
    return checked_add(cols, *gap);
}

// A strided matrix that fits its span and a stride no narrower than a row,
// with vectors that fit as the caller found.
std::uint8_t check_strided_matrix(std::size_t a_len, std::size_t rows, std::size_t cols, std::size_t row_stride,
                                  bool vectors_fit) noexcept {
    const auto needed = strided_extent(rows, cols, row_stride);
    if (!needed) return STATUS_FAILED;
    // A stride below cols would let rows overlap. Zero rows still require row_stride >= cols and
    // fitting vectors.
    return row_stride >= cols && a_len >= *needed && vectors_fit ? STATUS_DONE : STATUS_FAILED;
}

}  // namespace

std::uint8_t check_lengths_equal(std::size_t len_a, std::size_t len_b) noexcept {
    return len_a == len_b ? STATUS_DONE : STATUS_FAILED;
}

BatchExtents check_axpy_rows_batch_extents(std::size_t coeff_len, std::size_t b_len, std::size_t c_len,
                                           std::size_t c_stride, std::size_t rows, std::size_t depth,
                                           std::size_t cols) noexcept {
    // Zero extents are settled before any length is looked at, so empty or short buffers pass as
    // nothing to do.
    if (rows == 0 || depth == 0 || cols == 0) return BatchExtents::NothingToDo;
    // Example: rows 2, depth 3, cols 4, stride 5 need 6 coefficients, 12 elements of b and 4 + 5 =
    // 9 of C.
    const auto coeffs_needed = checked_mul(rows, depth);
    const auto b_needed = checked_mul(depth, cols);
    const auto c_needed = strided_extent(rows, cols, c_stride);
    if (!coeffs_needed || !b_needed || !c_needed) return BatchExtents::Fails;
    if (c_len < *c_needed || c_stride < cols || coeff_len < *coeffs_needed || b_len < *b_needed) {
        return BatchExtents::Fails;
    }
    return BatchExtents::Fits;
}

std::uint8_t check_gemv_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                                   std::size_t cols, std::size_t row_stride) noexcept {
    // x is read across cols and y written across rows.
    return check_strided_matrix(a_len, rows, cols, row_stride, x_len >= cols && y_len >= rows);
}

std::uint8_t check_gemv_t_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                                     std::size_t cols, std::size_t row_stride) noexcept {
    // Transposed: x runs over rows and y over cols, the reverse of check_gemv_dimensions.
    return check_strided_matrix(a_len, rows, cols, row_stride, x_len >= rows && y_len >= cols);
}

}  // namespace zintra_simd_core::view
