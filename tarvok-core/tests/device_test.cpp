/*
 * Checks the PlacementHint value type and the ComputeDevice and DeviceElement concepts against
 * small host-memory devices. HostDevice keeps data in a std::vector and records the tier each
 * buffer was placed in. Both of its creating methods pass the hint through tier_for first, so a
 * refused hint fails before any copy is made. A helper templated on ComputeDevice drives
 * HostDevice through upload_with_hint. A device without zeroed allocation is expected to fail the
 * concept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tarvok_core/domain/device.hpp"

namespace {

using lumbrel::types::Complex;
using namespace tarvok_core::domain::device;

// A device over host memory, enough to exercise code written against the
// interface; it refuses specific tiers other than Dram, as a real device
// refuses tiers it cannot serve.
struct HostDevice {
    template <class T>
    struct Buffer {
        std::vector<T> data;
        MemoryTier tier;
    };

    // A default hint resolves to the Dram fallback, so only a specific tier other than Dram
    // reaches the error; PlacementHint::specific(MemoryTier::Dram) is accepted.
    static TarvokResult<MemoryTier> tier_for(PlacementHint hint) {
        if (hint.resolve(MemoryTier::Dram) != MemoryTier::Dram) {
            return support::err(TarvokError::allocation_failed("unsupported tier"));
        }
        return MemoryTier::Dram;
    }

    template <DeviceElement T>
    TarvokResult<Buffer<T>> upload_with_hint(std::span<const T> host, PlacementHint hint) const {
        SUPPORT_TRY(auto tier, tier_for(hint));
        return Buffer<T>{std::vector<T>(host.begin(), host.end()), tier};
    }

    template <DeviceElement T>
    TarvokResult<Buffer<T>> alloc_zeroed_with_hint(std::size_t n, PlacementHint hint) const {
        SUPPORT_TRY(auto tier, tier_for(hint));
        // std::vector<T>(n) value-initialises its elements, which is why the Complex buffer below
        // compares equal to {0, 0} pairs.
        return Buffer<T>{std::vector<T>(n), tier};
    }
};

// Has upload_with_hint but no alloc_zeroed_with_hint; the assertion below expects the concept to
// reject it.
struct UploadOnlyDevice {
    template <class T>
    using Buffer = std::vector<T>;
    template <class T>
    TarvokResult<Buffer<T>> upload_with_hint(std::span<const T> host, PlacementHint) const {
        return Buffer<T>(host.begin(), host.end());
    }
};

static_assert(ComputeDevice<HostDevice>);
static_assert(!ComputeDevice<UploadOnlyDevice>);
static_assert(!DeviceElement<float*>);

// Code written once against the interface, as the kernels and the Python
// layer are.
template <ComputeDevice D>
TarvokResult<typename D::template Buffer<float>> upload_floats(const D& device, std::span<const float> values) {
    return device.upload_with_hint(values, PlacementHint{});
}

TEST(PlacementHint, DefaultAndSpecific) {
    constexpr PlacementHint any;
    static_assert(any.is_default());
    static_assert(!any.tier().has_value());
    static_assert(any.resolve(MemoryTier::Device) == MemoryTier::Device);
    constexpr auto hbm = PlacementHint::specific(MemoryTier::Hbm);
    static_assert(!hbm.is_default());
    static_assert(hbm.tier() == MemoryTier::Hbm);
    static_assert(hbm.resolve(MemoryTier::Device) == MemoryTier::Hbm);
    static_assert(hbm != any);
    static_assert(PlacementHint::specific(MemoryTier::Device) != PlacementHint{});
    static_assert(sizeof(PlacementHint) <= 2);
}

TEST(ComputeDevice, GenericCallersReachTheDevice) {
    HostDevice device;
    const float values[] = {1.0f, -2.5f, 3.0f};
    auto buffer = upload_floats(device, values);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(buffer->data, (std::vector<float>{1.0f, -2.5f, 3.0f}));
    EXPECT_EQ(buffer->tier, MemoryTier::Dram);

    auto zeros = device.alloc_zeroed_with_hint<Complex>(2, PlacementHint{});
    ASSERT_TRUE(zeros.ok());
    EXPECT_EQ(zeros->data, (std::vector<Complex>{{0, 0}, {0, 0}}));

    // Gddr is specific and not Dram, so tier_for fails and the message is the allocation_failed
    // prefix followed by the payload text.
    auto refused = device.alloc_zeroed_with_hint<float>(1, PlacementHint::specific(MemoryTier::Gddr));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "accelerator allocation failed: unsupported tier");
}

}  // namespace
