#include "tarvok_gpu/application/random.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "pellam/application/constructors.hpp"
#include "pellam_ops/application/random/xorshift.hpp"
#include "pellam_ops/application/random/ziggurat.hpp"
#include "support/checked.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::random {

namespace xorshift = pellam_ops::application::random;
using pellam_ops::application::random::ZigguratNormal;
using tarvok_core::domain::error::TarvokError;

namespace {

// The shape's element count, checked against the device's buffer limit
// before the host array exists: a shape the device cannot hold must not cost
// a host allocation of its size first.
template <std::size_t N>
TarvokResult<std::size_t> element_count(const GpuDevice& device, const std::array<std::size_t, N>& shape) {
    std::optional<std::size_t> count = 1;
    for (std::size_t extent : shape) count = count ? support::checked_mul(*count, extent) : std::nullopt;
    const auto bytes = count ? support::checked_mul(*count, sizeof(float)) : std::nullopt;
    if (!bytes) {
        return support::err(TarvokError::allocation_failed(support::format(
            "random array of shape {} overflows the byte size of 4-byte elements",
            support::display_list(std::span<const std::size_t>(shape)))));
    }
    SUPPORT_TRY_VOID(device.check_buffer_size(*bytes));
    return *count;
}

// Fills a row-major array of `shape` with draw(state), element by element,
// and uploads it.
template <std::size_t N, class Draw>
TarvokResult<GpuBuffer<float>> generate(const GpuDevice& device, const std::array<std::size_t, N>& shape,
                                        std::uint64_t seed, Draw&& draw) {
    SUPPORT_TRY(const std::size_t count, element_count(device, shape));
    // No host array for an empty shape: an extent the array model cannot
    // lay out would fault there, yet there is nothing to draw.
    if (count == 0) return device.upload(std::span<const float>());
    auto host = pellam::application::constructors::from_elem<float, N>(shape, 0.0f);
    std::uint64_t state = seed == 0 ? kZeroSeedState : seed;
    for (float& value : host.as_mut_slice()) value = draw(state);
    return device.upload(std::span<const float>(host.as_slice()));
}

}  // namespace

template <std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<GpuBuffer<float>> uniform_with_seed(const GpuDevice& device, const std::array<std::size_t, N>& shape,
                                                 std::uint64_t seed, float low, float high) {
    const float width = high - low;
    if (std::isfinite(width) || !std::isfinite(low) || !std::isfinite(high)) {
        return generate(device, shape, seed, [&](std::uint64_t& state) {
            const auto u = static_cast<float>(xorshift::uniform(state));
            return u * width + low;
        });
    }
    // Finite bounds further apart than the largest float: the span is taken
    // in halves, each step added twice, and the roundings kept within the bounds.
    const float half = high * 0.5f - low * 0.5f;
    const float least = std::min(low, high);
    const float most = std::max(low, high);
    return generate(device, shape, seed, [&](std::uint64_t& state) {
        const auto u = static_cast<float>(xorshift::uniform(state));
        const float step = u * half;
        return std::clamp((low + step) + step, least, most);
    });
}

template <std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<GpuBuffer<float>> normal_with_seed(const GpuDevice& device, const std::array<std::size_t, N>& shape,
                                                std::uint64_t seed, float mean, float std_dev) {
    const ZigguratNormal& zig = ZigguratNormal::shared();
    return generate(device, shape, seed, [&](std::uint64_t& state) {
        const auto z = static_cast<float>(zig.sample(state));
        return z * std_dev + mean;
    });
}

template TarvokResult<GpuBuffer<float>> uniform_with_seed<1>(const GpuDevice&, const std::array<std::size_t, 1>&,
                                                             std::uint64_t, float, float);
template TarvokResult<GpuBuffer<float>> uniform_with_seed<2>(const GpuDevice&, const std::array<std::size_t, 2>&,
                                                             std::uint64_t, float, float);
template TarvokResult<GpuBuffer<float>> normal_with_seed<1>(const GpuDevice&, const std::array<std::size_t, 1>&,
                                                            std::uint64_t, float, float);
template TarvokResult<GpuBuffer<float>> normal_with_seed<2>(const GpuDevice&, const std::array<std::size_t, 2>&,
                                                            std::uint64_t, float, float);

}  // namespace tarvok_gpu::application::random
