#pragma once
// Eigenvalues and eigenvectors of a real symmetric matrix by classical Jacobi
// rotations: each step annihilates the largest off-diagonal entry, until
// every one is negligible against its own diagonal entries.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::eigen {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;
using pellam::domain::error::Status;

struct SymmetricEigenDecomposition {
    // Ascending; equal values keep the order of their diagonal positions.
    std::vector<float> values;
    // n x n; column k is the unit eigenvector of values[k].
    Array<float, 2> vectors;
};

Result<SymmetricEigenDecomposition> symmetric_eigen_jacobi(const ArrayView<float>& a);

// Refuses non-finite entries and entries that differ from their mirror by
// more than the rounding of a 32-bit product (4·n·ε·max|a|), in row-major
// scan order.
Status validate_symmetric_input(std::span<const float> a, std::size_t n);

// A shift μ of the diagonal that subtracts exactly: the mean of the
// diagonal when every diagonal entry lies within a factor of two of it (same
// sign), else 0.
float exact_shift(std::span<const float> a, std::size_t n);

// The rotations on the working matrices, both n x n row-major: a exactly
// symmetric with `shift` taken off its diagonal, vt accumulating the
// eigenvectors as its rows (the transpose of V, so that a rotation updates
// two contiguous rows). Each step takes the largest off-diagonal entry: it
// rotates it away unless it is negligible, at most ε·max(r_pq, ε·norm), in
// which case it is set to zero. With s_i the largest magnitude ã_ii has been
// computed from (ã = a + shift on the diagonal: its value now and before,
// and t·a_pq of every rotation through it), and a row cancelled where
// |ã_ii| < n·ε·s_i: r_pq = √(s_p·s_q) between rows that are not;
// norm between cancelled rows; and between cancelled p and
// q not, the larger of √(s_p·s_q) and min(|ã_qq|, √(|ã_qq|·s_p/ε)). Stops
// when every remaining entry is negligible, or at the rotation cap; returns
// the rotations applied.
std::uint64_t rotate_to_diagonal(std::span<float> a, std::span<float> vt, std::size_t n, float shift, double norm);

}  // namespace pellam_ops::application::linalg::eigen
