// Work submitted without any read-back is retired all the same: the memory
// the layer holds for finished submissions stays bounded.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "test_device.hpp"

namespace {

namespace ops = tarvok_core::domain::ops;
namespace binary = tarvok_gpu::application::elementwise::binary;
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

}  // namespace
