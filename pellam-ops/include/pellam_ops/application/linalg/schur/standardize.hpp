#pragma once
// Splits every 2 x 2 diagonal block of a quasi-triangular T whose
// eigenvalues are real by one plane rotation, applied to T and to the Schur
// vectors Z; blocks of complex pairs stay.

#include <cstddef>
#include <span>

namespace pellam_ops::application::linalg::schur::standardize {

void standardize(std::span<float> t, std::span<float> z, std::size_t n);

}  // namespace pellam_ops::application::linalg::schur::standardize
