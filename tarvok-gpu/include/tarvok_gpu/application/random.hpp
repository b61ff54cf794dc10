#pragma once
// Reproducible random arrays: every value is drawn on the host from a 64-bit
// xorshift state seeded by the caller, in row-major order, and the array is
// uploaded in one transfer. A [rows, cols] shape yields exactly the values of
// [rows * cols] with the same seed.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::random {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A seed of 0 starts from this state instead: 0 would never change.
inline constexpr std::uint64_t kZeroSeedState = 0x9E3779B97F4A7C15ULL;

// Values u * (high - low) + low, u uniform in [0, 1) rounded to a float, so
// a value may equal high. Bounds are used as given, in either order.
template <std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<GpuBuffer<float>> uniform_with_seed(const GpuDevice& device, const std::array<std::size_t, N>& shape,
                                                 std::uint64_t seed, float low, float high);

// Values z * std_dev + mean, z standard normal (Ziggurat).
template <std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<GpuBuffer<float>> normal_with_seed(const GpuDevice& device, const std::array<std::size_t, N>& shape,
                                                std::uint64_t seed, float mean, float std_dev);

}  // namespace tarvok_gpu::application::random
