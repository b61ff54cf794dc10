// The device's pure parts: adapter acceptance, sizes, tiers, limits table.

#include <gtest/gtest.h>

#include "tarvok_gpu/infrastructure/device.hpp"

namespace {

using corvath::MemoryTier;
using tarvok_core::domain::device::PlacementHint;
using tarvok_gpu::infrastructure::GpuDevice;
using tarvok_gpu::infrastructure::device::adapter_usable;
using tarvok_gpu::infrastructure::device::AdapterDescription;

// Each row sets only the backend on an otherwise default AdapterDescription, so the backend alone
// decides the verdict. Undefined and Null must be rejected and the four real backends accepted.
// backend_name labels any failing row so the message shows which backend broke.
TEST(AdapterUsable, OnlyAdaptersWithARealBackendCompute) {
    const struct {
        WGPUBackendType backend;
        bool usable;
    } cases[] = {
        {WGPUBackendType_Undefined, false}, {WGPUBackendType_Null, false},   {WGPUBackendType_Vulkan, true},
        {WGPUBackendType_Metal, true},      {WGPUBackendType_D3D12, true},   {WGPUBackendType_OpenGLES, true},
    };
    for (const auto& c : cases) {
        AdapterDescription adapter;
        adapter.backend = c.backend;
        EXPECT_EQ(adapter_usable(adapter), c.usable) << tarvok_gpu::infrastructure::device::backend_name(c.backend);
    }
}

// Fields are filled from least to most preferred, so each step checks that the newly set field
// takes over. Vendor alone gives "mesa", adding device overrides it, and adding description
// overrides both.
TEST(AdapterDescription, NameFallsBackFromDescriptionToDeviceToVendor) {
    AdapterDescription a;
    a.vendor = "mesa";
    EXPECT_EQ(a.name(), "mesa");
    a.device = "llvmpipe";
    EXPECT_EQ(a.name(), "llvmpipe");
    a.description = "llvmpipe: Mesa";
    EXPECT_EQ(a.name(), "llvmpipe: Mesa");
}

// Worked cases: 10 rounds up to 12, an exact multiple stays, zero stays zero, and a
// non-power-of-two alignment of 3 takes 13 to 15. UINT64_MAX plus any padding would wrap, so an
// error is expected whose text names both the size and the alignment.
TEST(AlignedSize, RoundsUpAndRefusesOverflow) {
    EXPECT_EQ(GpuDevice::aligned_size(10, 4).value(), 12u);
    EXPECT_EQ(GpuDevice::aligned_size(12, 4).value(), 12u);
    EXPECT_EQ(GpuDevice::aligned_size(0, 4).value(), 0u);
    EXPECT_EQ(GpuDevice::aligned_size(13, 3).value(), 15u);
    const auto wrapped = GpuDevice::aligned_size(UINT64_MAX, 4);
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().message(),
              "accelerator allocation failed: buffer byte size 18446744073709551615 cannot be aligned to 4 bytes");
}

// 5 floats of 4 bytes give 20. 2^61 doubles would need 2^64 bytes, one past the largest uint64, so
// the product overflows and the error quotes both the length and the 8-byte element size.
TEST(ByteSize, OverflowNamesCountAndElementSize) {
    EXPECT_EQ(GpuDevice::byte_size<float>(5).value(), 20u);
    const auto over = GpuDevice::byte_size<double>(std::uint64_t{1} << 61);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(),
              "accelerator allocation failed: buffer length 2305843009213693952 overflows byte size for 8-byte "
              "elements");
}

// A default-constructed hint must resolve to Device, like an explicit Device hint. Every other
// tier in the list is refused, and the message embeds that tier's debug_text.
TEST(DeviceTier, DefaultAndDeviceResolveToDeviceOthersAreRefused) {
    EXPECT_EQ(GpuDevice::device_tier(PlacementHint()).value(), MemoryTier::Device);
    EXPECT_EQ(GpuDevice::device_tier(PlacementHint::specific(MemoryTier::Device)).value(), MemoryTier::Device);
    for (MemoryTier t : {MemoryTier::Dram, MemoryTier::Hbm, MemoryTier::Gddr, MemoryTier::HostPinned,
                         MemoryTier::Persistent, MemoryTier::Registers, MemoryTier::SharedMem}) {
        const auto refused = GpuDevice::device_tier(PlacementHint::specific(t));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(),
                  "accelerator allocation failed: the GPU backend cannot guarantee memory tier " +
                      std::string(corvath::law::memory::debug_text(t)) + "; use Device placement");
    }
}

}  // namespace
