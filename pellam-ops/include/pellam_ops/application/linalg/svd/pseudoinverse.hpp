#pragma once
// The Moore–Penrose pseudo-inverse through the one-sided Jacobi SVD.

#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd::pseudoinverse {

// The SVD's tolerance.
inline constexpr float kPinvTolerance = 1e-12F;

// V·diag(1/s)·Uᵀ, shape [cols, rows]. Singular values at or below
// max(s)·max(rows, cols)·ε (ε the 32-bit machine epsilon) count as zero.
Result<Array<float, 2>> pinv(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::svd::pseudoinverse
