#pragma once
// The order of a graded matrix's rows and columns that puts its heavy end
// first. Householder reductions and the QR iteration keep the small
// eigenvalues of a matrix whose rows and columns shrink down the diagonal to
// working accuracy, but on one that grows down the diagonal the first
// reflector mixes the largest rows into the smallest and rounding of the
// large entries swamps them. A symmetric permutation is an exact similarity.

#include <cstddef>
#include <span>
#include <vector>

namespace pellam_ops::application::linalg::grading {

// Indices of the n x n row-major matrix a by decreasing ‖row i‖₂ + ‖column
// i‖₂; equal weights keep their order.
std::vector<std::size_t> heavy_first(std::span<const float> a, std::size_t n);

// Whether every entry below the first subdiagonal is zero.
bool upper_hessenberg(std::span<const float> a, std::size_t n);

// b(i, j) = a(order[i], order[j]).
std::vector<float> permuted(std::span<const float> a, std::size_t n, std::span<const std::size_t> order);

}  // namespace pellam_ops::application::linalg::grading
