// Dot products, traces and norms on the device.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::linalg::map_reduction;
using tarvok_gpu::testing::download_one;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Strides may be negative: vec(4, -1, 3) reads buffer positions 3, 2, 1, 0.
Layout<1> vec(std::size_t n, std::int64_t stride = 1, std::size_t offset = 0) { return {{n}, {stride}, offset}; }

// A failed result records a test failure and yields NaN, which equals nothing, so the caller's
// EXPECT_EQ fails too instead of reading a missing buffer.
float value(const TarvokResult<GpuBuffer<float>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? download_one(*r) : NAN;
}

// Cycles through -4 to 4 (i % 9 - 4): small integers, so every partial sum and product is exact in
// float, and bit equality holds whatever order the device folds in.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 9) - 4);
    return v;
}

TEST(Dot, AroundOneWorkgroup) {
    const auto& device = shared_device();
    // Sizes straddle one workgroup: a single element, 256, one past it, and many groups.
    for (std::size_t n : {1u, 256u, 257u, 70000u}) {
        const auto a = ramp(n);
        std::vector<float> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<float>(i % 3);
        // The double total of small integer products is exact, so its float conversion is the only
        // right answer.
        double want = 0;
        for (std::size_t i = 0; i < n; ++i) want += static_cast<double>(a[i]) * b[i];
        EXPECT_EQ(value(dot(device, upload(a), vec(n), upload(b), vec(n))), static_cast<float>(want)) << n;
    }
}

TEST(Dot, ShapesAndEmptyVectors) {
    const auto& device = shared_device();
    const auto buf = upload({1, 2, 3, 4});
    auto bad = dot(device, buf, vec(3), buf, vec(4));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "kernel dispatch failed: dot product shape mismatch: lhs [3], rhs [4]");
    // Zero-length operands give the sum's identity 0 rather than an error.
    const auto empty = device.alloc_zeroed<float>(0).value();
    EXPECT_EQ(value(dot(device, empty, vec(0), empty, vec(0))), 0.0f);
    // A reversed operand reads backwards from its offset.
    EXPECT_EQ(value(dot(device, buf, vec(4), buf, vec(4, -1, 3))), 1 * 4 + 2 * 3 + 3 * 2 + 4 * 1);
}

TEST(Trace, ViewsAndShapes) {
    const auto& device = shared_device();
    std::vector<float> m(16);
    std::iota(m.begin(), m.end(), 1.0f);
    const auto buf = upload(m);
    EXPECT_EQ(value(trace(device, buf, row_major(4, 4))), 1 + 6 + 11 + 16);
    // Column-major strides {1, 4} put the diagonal at the same offsets 0, 5, 10, 15 as row-major.
    EXPECT_EQ(value(trace(device, buf, Layout<2>{{4, 4}, {1, 4}, 0})), 1 + 6 + 11 + 16);
    // A 3x3 view at offset 5 with row stride 4 walks offsets 5, 10, 15, holding 6, 11, 16.
    EXPECT_EQ(value(trace(device, buf, Layout<2>{{3, 3}, {4, 1}, 5})), 6 + 11 + 16);
    EXPECT_EQ(value(trace(device, device.alloc_zeroed<float>(0).value(), row_major(0, 0))), 0.0f);
    auto bad = trace(device, buf, row_major(3, 4));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "kernel dispatch failed: trace requires a square matrix, got shape [3, 4]");
}

TEST(Norms, VectorsMatricesAndBroadcastOperands) {
    const auto& device = shared_device();
    for (std::size_t n : {256u, 257u}) {
        const auto a = ramp(n);
        const auto buf = upload(a);
        double l1 = 0, l2 = 0, mx = 0;
        for (float x : a) {
            l1 += std::fabs(x);
            l2 += static_cast<double>(x) * x;
            mx = std::max<double>(mx, std::fabs(x));
        }
        EXPECT_EQ(value(map_reduction<NormL1Op, 1>(device, buf, vec(n), buf, vec(n))), l1) << n;
        EXPECT_EQ(value(map_reduction<NormMaxOp, 1>(device, buf, vec(n), buf, vec(n))), mx) << n;
        EXPECT_NEAR(value(norm_l2<1>(device, buf, vec(n))), std::sqrt(l2), 1e-4) << n;
        // For n = 257 the 16x16 view drops element 256, but ramp gives it 256 % 9 - 4 = 0, so the
        // expected norm still holds.
        const Layout<2> square{{n / 16, 16}, {16, 1}, 0};
        EXPECT_NEAR(value(norm_l2<2>(device, buf, square)), std::sqrt(l2), 1e-4) << n;
    }
    const auto pair = upload({-3.0f, 2.0f});
    EXPECT_EQ(value(map_reduction<NormMaxOp, 1>(device, pair, vec(2), pair, vec(2))), 3.0f);
    EXPECT_EQ(value(norm_l2<1>(device, upload({3.0f, 4.0f}), vec(2))), 5.0f);
    // A broadcast row counts once for every position it occupies.
    const Layout<2> rows{{4, 2}, {0, 1}, 0};
    EXPECT_EQ(value(map_reduction<NormL1Op, 2>(device, pair, rows, pair, rows)), 20.0f);
}

TEST(Norms, EmptyOperands) {
    const auto& device = shared_device();
    const auto empty = device.alloc_zeroed<float>(0).value();
    // An empty max norm returns the fold's starting value, the lowest finite float, not 0.
    EXPECT_EQ(value(map_reduction<NormMaxOp, 1>(device, empty, vec(0), empty, vec(0))),
              -std::numeric_limits<float>::max());
    // Shapes with a zero extent count as empty whichever dimension is zero.
    EXPECT_EQ(value(map_reduction<NormL1Op, 2>(device, empty, row_major(0, 3), empty, row_major(0, 3))), 0.0f);
    EXPECT_EQ(value(norm_l2<2>(device, empty, row_major(3, 0))), 0.0f);
}

}  // namespace
