#pragma once
// The matrix exponential by scaling and squaring with the (6, 6) diagonal
// Pade approximant.

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::matrix_function {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

// exp(a) as a new n x n row-major array. Fails with ShapeMismatch for a
// non-square operand, StorageError "matrix exponential requires finite
// entries", StorageError "matrix exponential scaling exponent overflow" when
// the infinity norm is infinite, or the error of the denominator's inverse.
// An exponential past the float range comes back with entries that are not
// finite; the device routines refuse such a result.
Result<Array<float, 2>> matexp(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::matrix_function
