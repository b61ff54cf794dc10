#pragma once
// Small dense routines of the matrix functions. Each returns a new row-major
// array of the first operand's shape; operands are read in row-major order
// whatever their layout.

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::matrix_function::dense {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

// a + b and a - b element by element, paired in row-major order.
Array<float, 2> add(const ArrayView<float>& a, const ArrayView<float>& b);
Array<float, 2> sub(const ArrayView<float>& a, const ArrayView<float>& b);
// a * factor element by element.
Array<float, 2> scale(const ArrayView<float>& a, float factor);
// The matrix product a * b, through the host matmul.
Result<Array<float, 2>> mul(const ArrayView<float>& a, const ArrayView<float>& b);

}  // namespace pellam_ops::application::linalg::matrix_function::dense
