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
// sign), else 0. rotate_to_diagonal keeps an entry shifted only where that
// rounds it at a smaller size.
float exact_shift(std::span<const float> a, std::size_t n);

struct JacobiSteps {
    std::uint64_t rotations = 0;
    // Scans of a row that set its negligible entries to zero.
    std::uint64_t discards = 0;
};

// The rotations on the working matrices, both n x n row-major: a exactly
// symmetric with `shift` taken off its diagonal, vt accumulating the
// eigenvectors as its rows (the transpose of V, so that a rotation updates
// two contiguous rows). Each step takes the largest off-diagonal entry: it
// rotates it away unless it is negligible, at most ε·max(r_pq, ε·norm), in
// which case every negligible entry of its row is set to zero. With s_i the
// largest magnitude a_ii has been computed from (its value now and before,
// and t·a_pq of every rotation through it), and a row cancelled where
// |a_ii| < n·ε·s_i: r_pq = √(s_p·s_q) between rows that are not;
// norm between cancelled rows; and between cancelled p and
// q not, the larger of √(s_p·s_q) and min(|a_qq|, √(|a_qq|·s_p/ε)). Stops
// when no entry is left, or at the rotation cap; the diagonal then holds the
// eigenvalues, the shift put back.
JacobiSteps rotate_to_diagonal(std::span<float> a, std::span<float> vt, std::size_t n, float shift, double norm);

}  // namespace pellam_ops::application::linalg::eigen
