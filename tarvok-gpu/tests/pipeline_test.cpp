// The per-device pipeline cache on the real stack.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tarvok_gpu/application/pipeline.hpp"
#include "test_device.hpp"

namespace {

namespace pipeline = tarvok_gpu::application::pipeline;
using tarvok_gpu::infrastructure::GpuDevice;
using tarvok_gpu::testing::shared_device;

// WGSL kernel in which {0} becomes the element type and {1} the workgroup size; each invocation
// adds 1.0 to its own element, and the length check stops invocations past the end of the array
// from writing.
constexpr std::string_view kCopyTemplate = R"(@group(0) @binding(0) var<storage, read_write> out: array<{0}>;
@compute @workgroup_size({1})
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x < arrayLength(&out)) {
        out[gid.x] = out[gid.x] + 1.0;
    }
}
)";

// Forms the test kernel and counts how often it was asked to.
struct CountingBuilder {
    // Points at a counter owned by the test so the count survives the builder being copied into
    // the cache call; atomic because the race test builds from sixteen threads.
    std::atomic<int>* count;
    std::uint32_t width;
    // Every call bumps the count before forming the source, so the count says exactly how many
    // times the cache asked for the kernel.
    std::string operator()() const {
        count->fetch_add(1);
        return pipeline::form_wgsl(kCopyTemplate, {pipeline::kF32Wgsl, width});
    }
};

// Name and width both go into the key, so repeating them must reach the same cache entry, while a
// new width must not.
pipeline::ComputePipeline launch(const GpuDevice& device, std::string_view builder, std::atomic<int>& count,
                                 std::uint32_t width = 64) {
    return pipeline::cached_pipeline(device, pipeline::f32_kernel_key(builder, width), "tarvok-test",
                                     CountingBuilder{&count, width});
}

// A builder count of 1 after two launches shows the second launch was served from the cache.
TEST(PipelineCache, BuildsOncePerDeviceAndKey) {
    std::atomic<int> count{0};
    const auto first = launch(shared_device(), "test/once", count);
    const auto second = launch(shared_device(), "test/once", count);
    EXPECT_EQ(count.load(), 1);
    EXPECT_TRUE(first);
    EXPECT_EQ(first, second);
    // A clone shares the cache.
    const GpuDevice clone = shared_device();
    EXPECT_EQ(launch(clone, "test/once", count), first);
    EXPECT_EQ(count.load(), 1);
}

// The freshly opened device builds its own pipeline, and its second launch hits its cache, for two
// builds in all.
TEST(PipelineCache, AnotherDeviceBuildsAgain) {
    std::atomic<int> count{0};
    (void)launch(shared_device(), "test/two-devices", count);
    const GpuDevice other = tarvok_gpu::testing::open_test_device();
    (void)launch(other, "test/two-devices", count);
    (void)launch(other, "test/two-devices", count);
    EXPECT_EQ(count.load(), 2);
}

TEST(PipelineCache, DevicesSharingALayerDeviceBuildOnce) {
    namespace device = tarvok_gpu::infrastructure::device;
    std::atomic<int> count{0};
    // The test expects two open_shared calls with the same label and limits to yield handles over
    // one layer device, whose single cache entry both launches return.
    auto first = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, device::requested_limits(), 1);
    auto second = GpuDevice::open_shared(device::kPythonDeviceLabel, {}, device::requested_limits(), 1);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(launch(*first, "test/shared", count), launch(*second, "test/shared", count));
    EXPECT_EQ(count.load(), 1);
}

// Width 64 is launched twice but built once; 128 is a separate key and a separate pipeline.
TEST(PipelineCache, TwoWidthsAreTwoEntries) {
    std::atomic<int> count{0};
    const auto narrow = launch(shared_device(), "test/widths", count, 64);
    const auto wide = launch(shared_device(), "test/widths", count, 128);
    (void)launch(shared_device(), "test/widths", count, 64);
    EXPECT_EQ(count.load(), 2);
    EXPECT_FALSE(narrow == wide);
}

TEST(PipelineCache, RacingFirstLaunchesBuildOnce) {
    constexpr int kThreads = 16;
    std::atomic<int> count{0};
    // The latch holds all sixteen threads until each has arrived, so their first launches of one
    // key overlap; one build and equal results show that only one thread built.
    std::latch start(kThreads);
    std::vector<pipeline::ComputePipeline> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = launch(shared_device(), "test/race", count);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count.load(), 1);
    for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

// The builder returns source the WebGPU layer rejects; the cache must raise an InternalFault
// instead of storing a broken pipeline.
TEST(PipelineCache, ARejectedKernelFaultsAndLeavesTheEntryEmpty) {
    const auto key = pipeline::f32_kernel_key("test/rejected", 64);
    int broken_builds = 0;
    try {
        (void)pipeline::cached_pipeline(shared_device(), key, "tarvok-test", [&] {
            ++broken_builds;
            return std::string("fn main( { this is not WGSL");
        });
        ADD_FAILURE() << "a rejected kernel must raise the internal fault";
    } catch (const support::InternalFault& fault) {
        // rfind at position 0 returns 0 only when the message begins with the given prefix.
        EXPECT_EQ(fault.message.rfind("invariant: WebGPU layer accepts the kernel: tarvok-test: Validation error:", 0), 0u)
            << fault.message;
    }
    EXPECT_EQ(broken_builds, 1);
    // Nothing was left behind: not in the cache, not on the device.
    std::atomic<int> count{0};
    // Building the same key again calls the new builder once, so the failed attempt cached
    // nothing, and raise_if_layer_failed must not throw, so no layer error was left on the device.
    const auto built = pipeline::cached_pipeline(shared_device(), key, "tarvok-test", CountingBuilder{&count, 64});
    EXPECT_TRUE(built);
    EXPECT_EQ(count.load(), 1);
    EXPECT_NO_THROW(shared_device().raise_if_layer_failed());
}

}  // namespace
