#pragma once
// Singular value decomposition by Householder bidiagonalisation and the
// implicit-shift bidiagonal QR iteration. A wide matrix goes through its
// transpose.

#include <cstddef>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::svd {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;
using pellam::domain::error::Status;

// A ≈ u·diag(s)·vᵀ with k = min(m, n).
struct SvdDecomposition {
    Array<float, 2> u;     // m x k, orthonormal columns (the Jacobi SVD may leave some zero)
    std::vector<float> s;  // k values, non-negative, descending
    Array<float, 2> v;     // n x k: V itself, not Vᵀ
};

// The rank tolerance of svd_decompose and the tolerance both entry points validate.
inline constexpr float kSvdTolerance = 1e-12F;
// Sweeps allowed per call, over all deflation blocks together.
inline constexpr std::size_t kMaxSweeps = 4000;

// Checks, in order: a non-empty shape, a finite non-negative tolerance (−0.0
// accepted), finite elements.
Status validate_input(const ArrayView<float>& a, float tol);

// The thin SVD; fails as rank-deficient when the smallest singular value is at
// most 1e-12 once the matrix is brought by a power of two to unit scale
// (largest entry in [1, 2)).
Result<SvdDecomposition> svd_decompose(const ArrayView<float>& a);

// The thin SVD of a matrix with m ≥ n ≥ 1, without validate_input.
Result<SvdDecomposition> svd_tall(const ArrayView<float>& a);

// The min(m, n) singular values, descending, without vectors.
Result<std::vector<float>> singular_values(const ArrayView<float>& a);

// The transpose of a row-major n x n matrix.
std::vector<float> transpose_square(const std::vector<float>& values, std::size_t n);

// Aᵀ as a new row-major array of shape [cols, rows].
Result<Array<float, 2>> transpose_to_owned(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::svd
