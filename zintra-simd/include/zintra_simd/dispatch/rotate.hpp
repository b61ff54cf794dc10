#pragma once
// Status bytes: 0xFF done (also when there is nothing to do), 0 the lengths
// differ and nothing was written.

#include <cstddef>
#include <cstdint>

namespace zintra_simd::dispatch::rotate {

// A plane rotation of two vectors: x[i], y[i] ← c·x[i] − s·y[i], y[i]·c + x[i]·s,
// each product rounded before the sum; the same bits on every instance.
std::uint8_t dispatch_rotate(float* x, std::size_t x_len, float* y, std::size_t y_len, float c, float s);

// The rotation with c = 1 − s·τ, τ = s/(1 + c), as corrections:
// x[i], y[i] ← x[i] − s·(y[i] + τ·x[i]), y[i] + s·(x[i] − τ·y[i]), each
// operation rounded; the same bits on every instance.
std::uint8_t dispatch_rotate_tau(float* x, std::size_t x_len, float* y, std::size_t y_len, float s, float tau);

}  // namespace zintra_simd::dispatch::rotate
