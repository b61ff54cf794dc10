#pragma once
// The rank-revealing thin SVD by one-sided (Hestenes) Jacobi rotations. It
// never refuses a rank-deficient matrix and stops silently after 60 sweeps.

#include <cstddef>
#include <span>
#include <vector>

#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd::jacobi {

inline constexpr std::size_t kMaxJacobiSweeps = 60;

// tol is relative in the orthogonality test of a column pair (floored at a
// few ε, which rounding lets 32-bit sums reach) and absolute
// (in the input's units) for the columns whose norm is too small to give a
// singular vector: those stay zero in the tall factor. When sweeps is given,
// it receives the number of sweeps run.
Result<SvdDecomposition> svd_rank_revealing_with_tolerance(const ArrayView<float>& a, float tol,
                                                           std::size_t* sweeps = nullptr);

// Column c of the result is column order[c] of the row-major rows x cols source.
std::vector<float> permute_columns(std::span<const float> source, std::size_t rows, std::size_t cols,
                                   std::span<const std::size_t> order);

}  // namespace pellam_ops::application::linalg::svd::jacobi
