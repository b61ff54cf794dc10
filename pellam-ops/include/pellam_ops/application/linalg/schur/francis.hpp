#pragma once
// Francis double-shift QR iteration on an upper Hessenberg matrix (n x n,
// row-major), deflating on exact floating-point absorption. A block that has
// not split for ten sweeps also deflates a subdiagonal entry within a
// rounding of its neighbours whose coupling is negligible, and takes
// exceptional shifts from its top and its bottom in turn and a real
// window's eigenvalue nearer the corner as a double shift.

#include <array>
#include <cstddef>
#include <span>

#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::schur::francis {

using pellam::domain::error::Status;

// Rows k .. k + len - 1 of h, columns first .. last (inclusive), times
// I − tau·v·vᵀ from the left; len is 2 or 3. Nothing when last < first.
// Scratch holds at least last − first + 1 floats.
void apply_left(std::span<float> h, const std::array<float, 3>& v, std::size_t len, std::size_t k,
                std::size_t n, float tau, std::size_t first, std::size_t last, std::span<float> scratch);

// When a subdiagonal entry may be set to zero: once it is absorbed by its
// two diagonal neighbours, or, for a graded matrix, only once the coupling
// through it is negligible against the smaller eigenvalue of that window too.
enum class Deflation : bool { absorbed, decoupled };

// Eigenvalues only: every transformation stays inside the active block.
Status run(std::span<float> h, std::size_t n, Deflation deflation = Deflation::absorbed);

// The Schur form: whole rows and columns of h transform, and z accumulates.
Status run(std::span<float> h, std::span<float> z, std::size_t n);

}  // namespace pellam_ops::application::linalg::schur::francis
