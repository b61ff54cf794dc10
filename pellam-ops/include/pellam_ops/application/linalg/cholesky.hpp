#pragma once
// Cholesky factorisation A = L * L^T, row by row on a private row-major copy.
// Only the lower triangle (diagonal included) of the operand is read.

#include <cstddef>
#include <utility>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::cholesky {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

// (L, n): L lower-triangular, row-major, zeros above the diagonal. Fails with
// ShapeMismatch for a non-square operand, StorageError "Cholesky input
// contains a non-finite value", or StorageError "Cholesky pivot {} is
// non-positive: matrix is not positive-definite" for a pivot that is not
// greater than zero (a NaN pivot from overflow included).
Result<std::pair<Array<float, 2>, std::size_t>> cholesky_decompose(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::cholesky
