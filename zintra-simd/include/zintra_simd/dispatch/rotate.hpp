#pragma once
// Status bytes: 0xFF done (also when there is nothing to do), 0 the lengths
// differ and nothing was written.

#include <cstddef>
#include <cstdint>

namespace zintra_simd::dispatch::rotate {

// A plane rotation of two vectors: x[i], y[i] ← c·x[i] − s·y[i], y[i]·c + x[i]·s,
// each product rounded before the sum; the same bits on every instance.
std::uint8_t dispatch_rotate(float* x, std::size_t x_len, float* y, std::size_t y_len, float c, float s);

}  // namespace zintra_simd::dispatch::rotate
