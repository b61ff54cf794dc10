#pragma once
// The implicit-shift QR iteration on an upper bidiagonal matrix (diagonal d,
// superdiagonal e). Each block is chased from its larger end with a Wilkinson
// shift from the 2 x 2 block of BᵀB at the far end, or with a zero shift
// where a shift would cost the smallest singular value its relative
// accuracy; couplings are dropped by tests relative to that value. It leaves
// d holding the singular values up to sign and order.

#include <cstddef>
#include <span>

#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::svd::bidiagonal_qr {

// Rows of the transposed factors that the rotations update: left rotations
// act on rows of Uᵀ (m entries each), right rotations on rows of Vᵀ (n each).
// Either may be empty (values only).
struct Factors {
    std::span<float> ut;
    std::size_t ut_cols = 0;
    std::span<float> vt;
    std::size_t vt_cols = 0;
};

// Drives e to zero. sweeps counts the sweeps made so far and is shared by all
// blocks; the kMaxSweeps-th fails with "bidiagonal SVD QR failed to converge".
pellam::domain::error::Status diagonalize(std::span<float> d, std::span<float> e, std::size_t& sweeps,
                                          const Factors& factors = {});

// The shift for the unreduced block d[lo..hi], e[lo..hi−1], lo < hi.
float wilkinson_shift(std::span<const float> d, std::span<const float> e, std::size_t lo, std::size_t hi);

}  // namespace pellam_ops::application::linalg::svd::bidiagonal_qr
