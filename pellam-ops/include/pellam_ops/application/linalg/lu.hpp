#pragma once
// LU factorisation with partial pivoting, P * A = L * U, by right-looking
// elimination on a private row-major copy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::lu {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

struct LuDecomposition {
    // Both factors in one n x n row-major array: the multipliers of the
    // unit-lower L below the diagonal, U on and above it.
    Array<float, 2> packed;
    // Row k of P * A is row perm[k] of A.
    std::vector<std::size_t> perm;
    // +1 or -1, the sign of the permutation.
    std::int8_t parity;

    std::size_t order() const noexcept { return perm.size(); }

    // Solves L * U * x = b in place for a right-hand side that is already
    // permuted (b[k] = entry perm[k] of the original). b shorter than n is an
    // internal fault.
    void solve_in_place(std::span<float> b) const;

    // A^-1 as an n x n row-major array.
    Result<Array<float, 2>> inv() const;
};

// Fails with ShapeMismatch for a non-square operand, StorageError "LU input
// contains a non-finite value", or StorageError "LU pivot column {} is exactly
// zero: matrix is singular". The first of equal-magnitude pivots wins.
Result<LuDecomposition> lu_decompose(const ArrayView<float>& a);

// lu_decompose followed by inv().
Result<Array<float, 2>> inv(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::lu
