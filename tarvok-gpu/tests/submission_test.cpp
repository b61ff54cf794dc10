// Work submitted without any read-back is retired all the same: the memory
// the layer holds for finished submissions, for queue writes and for
// released buffers stays bounded. A request the layer refuses is raised by
// the call that made it.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fault.hpp"
#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "tarvok_gpu/infrastructure/recording.hpp"
#include "test_device.hpp"

namespace {

namespace ops = tarvok_core::domain::ops;
namespace binary = tarvok_gpu::application::elementwise::binary;
using tarvok_gpu::infrastructure::GpuDevice;
using tarvok_gpu::testing::shared_device;

// Resident set size in KiB, from /proc/self/status.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    ADD_FAILURE() << "no VmRSS line in /proc/self/status";
    return 0;
}

TEST(Submission, MemoryStaysFlatWithoutReadBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    const auto& device = shared_device();
    const auto a = device.upload<float>(std::vector<float>(1024, 1.0f)).value();
    const auto b = device.upload<float>(std::vector<float>(1024, 2.0f)).value();
    auto add = [&] {
        auto sum = binary::binary_elementwise<ops::AddOp>(device, a, b);
        ASSERT_TRUE(sum.ok()) << sum.error().message();
    };
    // The layer's own pools fill first.
    for (int i = 0; i < 2000; ++i) add();
    const long before = resident_kib();
    for (int i = 0; i < 20000; ++i) add();
    const long grown = resident_kib() - before;
    // Retaining each submission's buffers and commands would grow by tens of MiB.
    EXPECT_LT(grown, 8 * 1024) << grown << " KiB";
}

struct WriteLoop {
    const char* name;
    int iterations;
    std::function<void(const GpuDevice&)> step;
};

// Without a read-back or a kernel, nothing but the writes themselves can
// retire them.
TEST(Submission, WritesAndReleasedBuffersStayFlatWithoutReadBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    const auto& device = shared_device();
    const std::vector<float> large(1 << 20, 1.0f);
    const std::vector<float> small(256, 2.0f);
    const std::vector<WriteLoop> loops{
        {"uploads of 4 MiB", 100, [&](const GpuDevice& d) { ASSERT_TRUE(d.upload<float>(large).ok()); }},
        {"uploads of 1 KiB", 20000, [&](const GpuDevice& d) { ASSERT_TRUE(d.upload<float>(small).ok()); }},
        {"zero-filled allocations of 8 bytes", 40000,
         [&](const GpuDevice& d) { ASSERT_TRUE(d.alloc_zeroed<float>(2).ok()); }},
    };
    for (const WriteLoop& loop : loops) {
        loop.step(device);
        const long before = resident_kib();
        for (int i = 1; i < loop.iterations; ++i) loop.step(device);
        const long grown = resident_kib() - before;
        // Without a bound on work in flight these grow by about 400, 37 and 49 MiB.
        EXPECT_LT(grown, 16 * 1024) << loop.name << ": " << grown << " KiB";
    }
}

TEST(Submission, ALayerErrorIsRaisedByTheRecordingThatCausedIt) {
    const GpuDevice& device = shared_device();
    const GpuDevice other = tarvok_gpu::testing::open_test_device();
    const auto foreign = other.upload<float>(std::vector<float>{1.0f, 2.0f}).value();
    const auto target = device.alloc_zeroed<float>(2).value();
    {
        tarvok_gpu::infrastructure::recording::Recording rec(device, "tarvok-test-foreign-copy");
        rec.copy(foreign.raw(), target.raw(), 8);
        EXPECT_THROW(rec.submit(), support::InternalFault);
    }
    // The device's next user is not blamed for it.
    const std::vector<float> values{3.0f, 4.0f};
    const auto fresh = device.upload<float>(values).value();
    std::vector<float> back(2);
    ASSERT_TRUE(device.read_buffer(fresh, std::span<float>(back)).ok());
    EXPECT_EQ(back, values);
}

}  // namespace
