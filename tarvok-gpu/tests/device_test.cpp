// The device on the real stack: opening, buffers, pools, writes, read-back.

#include <gtest/gtest.h>

#include <cstdint>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

#include "lumbrel/types/complex.hpp"
#include "tarvok_gpu/infrastructure/pool.hpp"
#include "test_device.hpp"

namespace {

using corvath::MemoryTier;
using lumbrel::types::Complex;
using tarvok_core::domain::device::PlacementHint;
using tarvok_core::domain::error::TarvokError;
using tarvok_gpu::infrastructure::GpuBuffer;
using tarvok_gpu::infrastructure::GpuDevice;
using tarvok_gpu::testing::shared_device;
namespace pool = tarvok_gpu::infrastructure::pool;

// Reads a whole buffer back through read_buffer; a failed read is a non-fatal failure, and the
// vector is still returned.
template <class T>
std::vector<T> read_back(const GpuDevice& device, const GpuBuffer<T>& buffer) {
    std::vector<T> host(buffer.len);
    const auto status = device.read_buffer(buffer, std::span<T>(host));
    EXPECT_TRUE(status.ok()) << status.error().message();
    return host;
}

// The tests run on a Vulkan adapter of CPU type whose topology reports DRAM and a positive minimum
// subgroup size.
TEST(GpuDeviceOpen, LavapipeIsAVulkanCpuAdapterWithHostMemory) {
    const GpuDevice& device = shared_device();
    ASSERT_TRUE(device.adapter_description().has_value());
    EXPECT_EQ(device.adapter_description()->backend, WGPUBackendType_Vulkan);
    EXPECT_EQ(device.adapter_description()->adapter_type, WGPUAdapterType_CPU);
    ASSERT_NE(device.topology(), nullptr);
    EXPECT_EQ(device.topology()->memory_tier, MemoryTier::Dram);
    EXPECT_GT(device.topology()->min_subgroup_size, 0u);
    EXPECT_TRUE(device.adapter_limits().has_value());
}

TEST(GpuDeviceOpen, ImplicitSynchronisationIsTakenWhenOffered) {
    EXPECT_TRUE(shared_device().implicitly_synchronized());
}

TEST(GpuDeviceOpen, ClonesShareOneDevice) {
    // Copying a GpuDevice gives a handle to the same device, down to the raw WebGPU device.
    const GpuDevice clone = shared_device();
    EXPECT_TRUE(clone.same_device(shared_device()));
    EXPECT_EQ(clone.raw_device(), shared_device().raw_device());
}

// Devices opened by one request share the WebGPU device beneath (its
// pipelines, queue and driver memory) and nothing of their own.
TEST(GpuDeviceOpen, SharedOpeningsAreDevicesOfTheirOwnOnOneLayerDevice) {
    namespace device = tarvok_gpu::infrastructure::device;
    // The last argument caps how many layer devices the shared openings may spread over; at 1,
    // both openings land on one.
    auto first = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, device::requested_limits(), 1);
    auto second = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, device::requested_limits(), 1);
    ASSERT_TRUE(first.ok() && second.ok());
    // These are distinct devices, yet one raw device and one pipeline cache sit beneath them.
    EXPECT_FALSE(first->same_device(*second));
    EXPECT_TRUE(first->shares_layer_device(*second));
    EXPECT_EQ(first->raw_device(), second->raw_device());
    EXPECT_EQ(&first->pipeline_cache(), &second->pipeline_cache());
    ASSERT_TRUE(second->adapter_description().has_value());
    EXPECT_EQ(second->adapter_description()->name(), first->adapter_description()->name());
    EXPECT_EQ(second->limits().maxBufferSize, first->limits().maxBufferSize);

    // Each keeps its own pools: one device's buffer is not lent to the other.
    auto staged = first->get_staging_buffer(24);
    ASSERT_TRUE(staged.ok());
    // The 24-byte buffer recycled by the first device stays in the first's pool: the second hands
    // out another, and clearing the second's pools does not remove it.
    const WGPUBuffer raw = staged->raw();
    first->recycle_staging_buffer(std::move(*staged));
    auto other = second->get_staging_buffer(24);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->raw(), raw);
    second->clear_pools();
    auto again = first->get_staging_buffer(24);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), raw);

    // Another request, and any plain opening, get a device of their own.
    WGPULimits wider = device::requested_limits();
    // Changing one limit makes a different request, which gets its own layer device.
    wider.maxComputeWorkgroupSizeZ = 32;
    auto narrower = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, wider, 1);
    ASSERT_TRUE(narrower.ok());
    EXPECT_FALSE(narrower->shares_layer_device(*first));
    // The plainly opened shared_device shares nothing with these either.
    EXPECT_FALSE(shared_device().shares_layer_device(*first));
}

TEST(GpuDeviceOpen, SharedOpeningsSpreadOverUpToTheLayerDevicesAllowed) {
    namespace device = tarvok_gpu::infrastructure::device;
    const auto open = [] {
        // Up to 2 layer devices for this request.
        auto opened = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, device::requested_limits(), 2);
        EXPECT_TRUE(opened.ok());
        return std::move(opened).value();
    };
    const GpuDevice a = open();
    const GpuDevice b = open();
    // The first two openings get one layer device each.
    EXPECT_FALSE(a.shares_layer_device(b));
    // Then the layer device the fewest devices use, in turn.
    const GpuDevice c = open();
    const GpuDevice d = open();
    // c joins exactly one of them, and d then joins the other, so c and d do not share.
    EXPECT_TRUE(c.shares_layer_device(a) != c.shares_layer_device(b));
    EXPECT_TRUE(d.shares_layer_device(a) != d.shares_layer_device(b));
    EXPECT_FALSE(c.shares_layer_device(d));
}

template <class T>
class RoundTrip : public ::testing::Test {};

template <class T>
T element(std::size_t i) {
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{static_cast<float>(i) * 0.5f - 3.0f, -static_cast<float>(i)};
    } else if constexpr (std::is_same_v<T, float>) {
        return i % 7 == 3 ? -0.0f : static_cast<float>(i) * 0.25f - 100.0f;
    } else {
        return static_cast<T>(i * 2654435761u);
    }
}

using Elements = ::testing::Types<float, Complex, std::uint32_t>;
TYPED_TEST_SUITE(RoundTrip, Elements);

TYPED_TEST(RoundTrip, UploadThenReadBackIsByteExact) {
    const GpuDevice& device = shared_device();
    // Empty, tiny, just past 1024, and 2^20 elements.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1025}, std::size_t{1} << 20}) {
        std::vector<TypeParam> host(n);
        for (std::size_t i = 0; i < n; ++i) host[i] = element<TypeParam>(i);
        auto buffer = device.upload<TypeParam>(host);
        ASSERT_TRUE(buffer.ok()) << buffer.error().message();
        EXPECT_EQ(buffer->len, n);
        EXPECT_EQ(buffer->tier, MemoryTier::Device);
        EXPECT_EQ(buffer->byte_size(), n * sizeof(TypeParam));
        const std::vector<TypeParam> back = read_back(device, *buffer);
        ASSERT_EQ(back.size(), n);
        // memcmp compares bytes, so -0.0 must come back with its sign; it is skipped for n = 0,
        // where data() may be null.
        if (n > 0) {
            EXPECT_EQ(std::memcmp(back.data(), host.data(), n * sizeof(TypeParam)), 0) << "n = " << n;
        }
    }
}

TEST(GpuBuffers, ZeroFilledAllocationReadsZeros) {
    const GpuDevice& device = shared_device();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1025}}) {
        auto floats = device.alloc_zeroed<float>(n);
        ASSERT_TRUE(floats.ok());
        EXPECT_EQ(floats->len, n);
        // Bit comparison, so a -0.0 would fail.
        for (float v : read_back(device, *floats)) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
        auto complexes = device.alloc_zeroed<Complex>(n);
        ASSERT_TRUE(complexes.ok());
        for (Complex v : read_back(device, *complexes)) ASSERT_EQ(v, Complex{});
    }
}

TEST(GpuBuffers, PlacementOtherThanDeviceIsRefusedBeforeAllocating) {
    const GpuDevice& device = shared_device();
    // Only Device placement is accepted; HostPinned and Hbm are refused for allocation and upload
    // alike.
    auto pinned = device.alloc_zeroed_with_hint<float>(4, PlacementHint::specific(MemoryTier::HostPinned));
    ASSERT_FALSE(pinned.ok());
    EXPECT_EQ(pinned.error().message(),
              "accelerator allocation failed: the GPU backend cannot guarantee memory tier HostPinned; use Device "
              "placement");
    EXPECT_TRUE(device.alloc_zeroed_with_hint<float>(4, PlacementHint::specific(MemoryTier::Device)).ok());
    const std::vector<float> host{1.0f};
    EXPECT_FALSE(device.upload_with_hint<float>(host, PlacementHint::specific(MemoryTier::Hbm)).ok());
}

TEST(GpuBuffers, BufferAboveTheDeviceLimitIsAnAllocationFailure) {
    // 256 MiB + 4 bytes: the layer would hand out an invalid buffer that reads as zeros.
    auto big = shared_device().alloc_zeroed<float>((std::size_t{268435456} / 4) + 1);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), TarvokError::Kind::AllocationFailed);
    EXPECT_EQ(big.error().message(),
              "accelerator allocation failed: buffer of 268435460 bytes exceeds the device's maximum buffer size of "
              "268435456 bytes");
}

TEST(GpuBuffers, ZeroFilledByteSizeOverflow) {
    // 2^61 complex values of 8 bytes need 2^64 bytes, one past what size_t holds.
    auto huge = shared_device().alloc_zeroed<Complex>(std::size_t{1} << 61);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(),
              "accelerator allocation failed: Buffer byte size calculation overflows (elements: 2305843009213693952, "
              "element size: 8)");
}

TEST(GpuBuffers, WriteSubBuffer) {
    const GpuDevice& device = shared_device();
    const std::vector<float> base{1.0f, 2.0f, 3.0f, 4.0f};
    auto target = device.upload<float>(base);
    ASSERT_TRUE(target.ok());

    const std::vector<float> two{8.0f, 9.0f};
    // Offset 3 plus two values ends at 5, past the 4-element buffer; the message reports that end
    // against the length.
    auto past_end = device.write_sub_buffer<float>(*target, 3, two);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message(), "host length 5 does not match device buffer length 4");

    const std::vector<float> one{7.0f};
    // Writes land in order: 7 at index 3, then 8 and 9 at 1 and 2; an empty write at offset 4, the
    // end, is accepted.
    ASSERT_TRUE(device.write_sub_buffer<float>(*target, 3, one).ok());
    ASSERT_TRUE(device.write_sub_buffer<float>(*target, 1, two).ok());
    ASSERT_TRUE(device.write_sub_buffer<float>(*target, 4, std::span<const float>()).ok());
    EXPECT_EQ(read_back(device, *target), (std::vector<float>{1.0f, 8.0f, 9.0f, 7.0f}));

    // UINT64_MAX + 1 wraps, and the wrap is reported as an overflow rather than as a length
    // mismatch.
    auto wraps = device.write_sub_buffer<float>(*target, UINT64_MAX, one);
    ASSERT_FALSE(wraps.ok());
    EXPECT_EQ(wraps.error().message(),
              "accelerator allocation failed: offset 18446744073709551615 + host.len() 1 overflows usize");
}

TEST(GpuBuffers, ReadBackIntoAWrongSizedDestinationIsALengthMismatch) {
    const GpuDevice& device = shared_device();
    auto buffer = device.alloc_zeroed<float>(4);
    ASSERT_TRUE(buffer.ok());
    std::vector<float> three(3);
    auto status = device.read_buffer(*buffer, std::span<float>(three));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "host length 3 does not match device buffer length 4");
}

TEST(GpuBuffers, ReadBackOfPartOfABufferCopiesOnlyTheBytesAsked) {
    const GpuDevice& device = shared_device();
    const std::vector<float> host{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    auto buffer = device.upload<float>(host);
    ASSERT_TRUE(buffer.ok());
    std::vector<float> first(3);
    // Both byte counts are 12, three floats of the 20-byte buffer, and only those three values
    // arrive.
    ASSERT_TRUE(device.stage_and_read(buffer->raw(), 12, 12, std::span<float>(first)).ok());
    EXPECT_EQ(first, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// Pools are tested on a device of their own, so that nothing else has
// stocked them.
class Pools : public ::testing::Test {
protected:
    static GpuDevice& device() {
        // Opened on first use and never deleted, so it stays alive for the whole program, apart
        // from shared_device.
        static GpuDevice* d = new GpuDevice(tarvok_gpu::testing::open_test_device());
        return *d;
    }
    // Emptying the pools before each test keeps buffers recycled by earlier tests out of the reuse
    // checks.
    void SetUp() override { device().clear_pools(); }
};

TEST_F(Pools, StagingRequestsRoundUpToEightAndReuseLargerBuffers) {
    // A request for 1 byte rounds up to 8.
    auto fresh = device().get_staging_buffer(1);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->size, 8u);
    auto sixteen = device().get_staging_buffer(16);
    ASSERT_TRUE(sixteen.ok());
    const WGPUBuffer raw16 = sixteen->raw();
    device().recycle_staging_buffer(std::move(*sixteen));
    // 9 rounds up to 16, and the pooled 16-byte buffer is handed out rather than a new one.
    auto reused = device().get_staging_buffer(9);
    ASSERT_TRUE(reused.ok());
    EXPECT_EQ(reused->raw(), raw16);
    EXPECT_EQ(reused->size, 16u);
}

TEST_F(Pools, UniformRequestsRoundUpToFour) {
    // 5 rounds up to the next multiple of 4, which is 8, and the raw buffer has that size.
    auto u = device().get_uniform_buffer(5);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->size, 8u);
    EXPECT_EQ(wgpuBufferGetSize(u->raw()), 8u);
}

TEST_F(Pools, RoundingOverflowIsAnAllocationFailure) {
    // UINT64_MAX - 3 = 18446744073709551612, and rounding it up to a multiple of 8 would pass
    // UINT64_MAX.
    auto s = device().get_staging_buffer(UINT64_MAX - 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "accelerator allocation failed: buffer byte size 18446744073709551612 cannot be aligned to 8 bytes");
}

TEST_F(Pools, GuardReturnsItsBufferOnEveryPath) {
    WGPUBuffer raw = nullptr;
    {
        auto taken = device().get_staging_buffer(64);
        ASSERT_TRUE(taken.ok());
        raw = taken->raw();
        // The guard takes the buffer and gives it back to the pool when it goes out of scope at
        // the closing brace.
        const pool::PoolBufferGuard guard = pool::staging_guard(device(), std::move(*taken));
        EXPECT_EQ(guard.buffer().raw(), raw);
    }
    auto again = device().get_staging_buffer(64);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), raw);
}

// Starts mapping the first 64 bytes of a staging buffer for reading.
WGPUFuture map_for_reading(WGPUBuffer raw, WGPUCallbackMode mode) {
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = mode;
    cb.callback = [](WGPUMapAsyncStatus, WGPUStringView, void*, void*) {};
    // A no-op callback: the caller learns the outcome by waiting on the returned future or by
    // checking the map state.
    return wgpuBufferMapAsync(raw, WGPUMapMode_Read, 0, 64, cb);
}

// The state a failed read-back can leave behind: the buffer still mapped.
TEST_F(Pools, AMappedStagingBufferIsUnmappedBeforeReuse) {
    auto taken = device().get_staging_buffer(64);
    ASSERT_TRUE(taken.ok());
    const WGPUBuffer raw = taken->raw();
    // Waiting on the future completes the mapping.
    ASSERT_EQ(device().wait(map_for_reading(raw, WGPUCallbackMode_WaitAnyOnly)), WGPUWaitStatus_Success);
    ASSERT_EQ(wgpuBufferGetMapState(raw), WGPUBufferMapState_Mapped);
    { const pool::PoolBufferGuard guard = pool::staging_guard(device(), std::move(*taken)); }

    auto again = device().get_staging_buffer(64);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), raw);
    // The same buffer comes back, unmapped by the pool.
    EXPECT_EQ(wgpuBufferGetMapState(raw), WGPUBufferMapState_Unmapped);
    device().recycle_staging_buffer(std::move(*again));

    // And a read-back through it works.
    const std::vector<float> host{5.0f, 6.0f};
    auto buffer = device().upload<float>(host);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(read_back(device(), *buffer), host);
}

// A real failed read-back: the layer rejects the copy out of a destroyed
// buffer, the read-back raises instead of returning stale bytes, and its
// staging buffer goes back to the pool mapped, to be unmapped there.
TEST_F(Pools, AReadBackTheLayerRejectedFaultsAndRecyclesItsStagingBuffer) {
    auto source = device().upload<float>(std::vector<float>{1.0f, 2.0f});
    ASSERT_TRUE(source.ok());
    // Destroying the source makes the copy out of it invalid at the layer.
    wgpuBufferDestroy(source->raw());
    std::vector<float> host(2, -1.0f);
    // The read throws InternalFault and leaves the host vector at its -1 values.
    EXPECT_THROW((void)device().read_buffer(*source, std::span<float>(host)), support::InternalFault);
    EXPECT_EQ(host, (std::vector<float>{-1.0f, -1.0f}));

    // The next 8-byte staging buffer is unmapped, and a fresh read-back succeeds.
    auto staging = device().get_staging_buffer(8);
    ASSERT_TRUE(staging.ok());
    EXPECT_EQ(wgpuBufferGetMapState(staging->raw()), WGPUBufferMapState_Unmapped);
    device().recycle_staging_buffer(std::move(*staging));
    const std::vector<float> fresh{3.0f, 4.0f};
    auto other = device().upload<float>(fresh);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(read_back(device(), *other), fresh);
}

TEST_F(Pools, AStagingBufferWithAPendingMappingIsDropped) {
    auto taken = device().get_staging_buffer(64);
    ASSERT_TRUE(taken.ok());
    const WGPUBuffer raw = taken->raw();
    (void)map_for_reading(raw, WGPUCallbackMode_AllowSpontaneous);
    // Whether the mapping is still pending depends on when the layer completes it, hence the two
    // branches below.
    const bool pending = wgpuBufferGetMapState(raw) == WGPUBufferMapState_Pending;
    { const pool::PoolBufferGuard guard = pool::staging_guard(device(), std::move(*taken)); }
    auto again = device().get_staging_buffer(64);
    ASSERT_TRUE(again.ok());
    if (pending) {
        // A buffer that was still pending when returned is not reused.
        EXPECT_NE(again->raw(), raw);
    } else {
        // The mapping finished before the guard went: then it is unmapped and reused.
        EXPECT_EQ(wgpuBufferGetMapState(again->raw()), WGPUBufferMapState_Unmapped);
    }
}

}  // namespace
