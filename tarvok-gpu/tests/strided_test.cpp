// The strided copy on the device: broadcast, transposed and offset views,
// and the refusals that must come before anything is recorded.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tarvok_gpu/application/strided.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::strided;
using tarvok_core::domain::ops::IdentityOp;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// The input layout has shape {1, 3}, and the size-1 first axis is stretched to the output's 4
// rows. So output (i, j) reads input element j for every i; for example, output (2, 1) reads 2.0.
TEST(StridedCopy, BroadcastRowRepeats) {
    const auto& device = shared_device();
    const auto input = upload({1.0f, 2.0f, 3.0f});
    const auto out = device.alloc_zeroed<float>(12).value();
    auto status = unary_elementwise_strided_into<IdentityOp, 2>(device, input, Layout<2>{{1, 3}, {3, 1}, 0}, out,
                                                                row_major(4, 3), 256);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(download(out), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(StridedCopy, TransposedOffsetViewComesOutRowMajor) {
    const auto& device = shared_device();
    // a b c / d e f stored after two leading elements.
    const auto input = upload({-1.0f, -2.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    const auto out = device.alloc_zeroed<float>(6).value();
    auto status = unary_elementwise_strided_into<IdentityOp, 2>(device, input, Layout<2>{{3, 2}, {1, 3}, 2}, out,
                                                                row_major(3, 2), 256);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(download(out), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(StridedCopy, ReversedIntoStridedOutputLeavesTheGapsAlone) {
    const auto& device = shared_device();
    const auto input = upload({1.0f, 2.0f, 3.0f, 4.0f});
    const auto out = upload({9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f});
    // Both axes reversed, written into every other element of the output.
    auto status = unary_elementwise_strided_into<IdentityOp, 2>(device, input, Layout<2>{{2, 2}, {-2, -1}, 3}, out,
                                                                Layout<2>{{2, 2}, {4, 2}, 0}, 64);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(download(out), (std::vector<float>{4, 9, 3, 9, 2, 9, 1, 9}));
}

TEST(StridedCopy, LongerThanOneGrid) {
    // More workgroups than one dimension allows: the grid folds into rows.
    const auto& device = shared_device();
    // 16,810,000 / 256 rounds up to 65,665 workgroups, one per 256 elements, so this needs more
    // groups than fit in one grid dimension.
    const std::size_t rows = 4100, cols = 4100;  // 16,810,000 elements, 65,665 groups of 256
    std::vector<float> host(rows * cols);
    std::iota(host.begin(), host.end(), 0.0f);
    const auto input = upload(host);
    const auto out = device.alloc_zeroed<float>(host.size()).value();
    auto status = unary_elementwise_strided_into<IdentityOp, 2>(device, input, row_major(rows, cols), out,
                                                                row_major(rows, cols), 256);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(download(out), host);
}

// Each case must fail with exactly its message, and the last check shows that no refused call
// wrote anything to `out`.
TEST(StridedCopy, Refusals) {
    const auto& device = shared_device();
    const auto input = upload({1, 2, 3, 4, 5, 6});
    const auto out = device.alloc_zeroed<float>(12).value();
    struct Case {
        const char* name;
        // A pointer rather than a buffer, so the alias case can name the input buffer itself as
        // the output.
        const GpuBuffer<float>* out;
        Layout<2> in_layout;
        Layout<2> out_layout;
        std::uint32_t workgroup;
        const char* message;
    };
    const Case cases[] = {
        {"alias", &input, row_major(2, 3), row_major(2, 3), 256,
         "kernel dispatch failed: output buffer must not alias strided input"},
        {"broadcast", &out, row_major(2, 3), row_major(4, 3), 256,
         "kernel dispatch failed: layout rejected: Incompatible broadcast: from [2, 3] to [4, 3]"},
        {"zero-stride output", &out, Layout<2>{{1, 3}, {3, 1}, 0}, Layout<2>{{4, 3}, {0, 1}, 0}, 256,
         "kernel dispatch failed: output layout must not contain zero-stride aliasing"},
        {"workgroup size", &out, row_major(2, 3), row_major(2, 3), 512,
         "kernel dispatch failed: workgroup size 512 is outside the device's range of 1 to 256 invocations"},
    };
    for (const auto& c : cases) {
        auto status = unary_elementwise_strided_into<IdentityOp, 2>(device, input, c.in_layout, *c.out,
                                                                    c.out_layout, c.workgroup);
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(download(out), std::vector<float>(12, 0.0f));
}

TEST(StridedCopy, EmptyOutputDispatchesNothing) {
    const auto& device = shared_device();
    const auto input = upload({1.0f});
    // row_major(0, 5) has no elements: the 1x1 input broadcasts to it, and the call must still
    // succeed with a zero-length output buffer.
    const auto out = device.alloc_zeroed<float>(0).value();
    EXPECT_TRUE((unary_elementwise_strided_into<IdentityOp, 2>(device, input, row_major(1, 1), out, row_major(0, 5),
                                                               256))
                    .ok());
}

}  // namespace
