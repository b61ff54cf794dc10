#pragma once
// Householder bidiagonalisation of a matrix with at least as many rows as
// columns: A = U·B·Vᵀ with B upper bidiagonal.

#include <utility>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::bidiagonal {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

struct BidiagonalDecomposition {
    Array<float, 2> u;  // m x m, orthogonal
    Array<float, 2> b;  // m x n; only (i, i) and (i, i + 1) may be non-zero
    Array<float, 2> v;  // n x n, orthogonal
};

// The full factorisation (row-major reflections, accumulated factors).
Result<BidiagonalDecomposition> bidiagonalize(const ArrayView<float>& a);

// The diagonal and superdiagonal alone (n each, the last superdiagonal entry
// 0), reduced column-major on the strided matrix-vector kernels. Its reflector
// convention differs from bidiagonalize's: entries agree up to sign and
// rounding. Does not check the input for non-finite values.
Result<std::pair<std::vector<float>, std::vector<float>>> bidiagonal_diag_colmajor(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::bidiagonal
