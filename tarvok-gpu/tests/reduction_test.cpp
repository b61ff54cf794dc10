// Full reductions, axis reductions, means and scans on the device, against
// sequential host folds.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"
#include "tarvok_gpu/application/scan.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application;
using namespace tarvok_core::domain::ops;
using pellam::domain::layout::Layout;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::download_one;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Finite float bounds, used below as the min and max identities: an empty min reduces to
// kFloatMax, not to infinity.
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Uploads the host values, runs the full reduction of Op with the given block width and reads back
// its single result; a failed reduction returns NaN, so every exact comparison on it also fails.
template <class Op>
float full(const std::vector<float>& host, std::uint32_t width = 256) {
    const auto input = upload(host);
    auto result = reduction::prepared::reduction_with_width<Op>(shared_device(), input, width);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result.ok() ? download_one(*result) : NAN;
}

TEST(FullReduction, EmptyInputGivesTheIdentity) {
    EXPECT_EQ(full<SumOp>({}), 0.0f);
    EXPECT_EQ(full<MinOp>({}), kFloatMax);
    EXPECT_EQ(full<MaxOp>({}), -kFloatMax);
}

// Results are compared as bit patterns, so NaN, which never compares equal, and -0.0, which equals
// +0.0, are checked exactly; a lone -0.0 added to the sum identity 0 would come back as +0.0, so
// one element must pass through untouched.
TEST(FullReduction, OneElementIsCopiedExactly) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -0.0f, 1.5f}) {
        for (float r : {full<SumOp>({v}), full<MinOp>({v}), full<MaxOp>({v})}) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(v)) << v;
        }
    }
}

TEST(FullReduction, FiniteIdentitiesBoundInfinities) {
    // Once two elements meet, the finite identity takes part: the min of two +inf comes back as
    // kFloatMax, and the max of two -inf as -kFloatMax.
    EXPECT_EQ(full<MinOp>({kInf, kInf}), kFloatMax);
    EXPECT_EQ(full<MaxOp>({-kInf, -kInf}), -kFloatMax);
}

TEST(FullReduction, SizesAroundThePassBoundaries) {
    // Sizes sit on and one past 256, 65536 = 256² and 2^24 = 256³, the powers of the default width
    // of 256.
    for (std::size_t n : {2u, 256u, 257u, 65536u, 65537u, 1u << 24, (1u << 24) + 1}) {
        // Small integers keep the sums exact in any order.
        std::vector<float> host(n);
        for (std::size_t i = 0; i < n; ++i) host[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
        // The unique minimum -50 lands at n / 3 and the unique maximum 60 at the last index, so
        // the tail element must reach the result; for n = 2 the array is just {-50, 60}.
        host[n / 3] = -50.0f;
        host[n - 1] = 60.0f;
        // Accumulated in double; the integer sum is exact, so its float cast is compared with
        // EXPECT_EQ rather than with a tolerance.
        const double expected = std::accumulate(host.begin(), host.end(), 0.0);
        EXPECT_EQ(full<SumOp>(host), static_cast<float>(expected)) << n;
        EXPECT_EQ(full<MinOp>(host), -50.0f) << n;
        EXPECT_EQ(full<MaxOp>(host), 60.0f) << n;
    }
}

TEST(FullReduction, SmallerWidthsTakeMorePasses) {
    const auto host = random_values(10000, 1);
    const double expected = std::accumulate(host.begin(), host.end(), 0.0);
    // Widths 2, 8 and 64 need 14, 5 and 3 successive shrinkings by the width to bring 10000 values
    // to one; the 1e-3 tolerance absorbs the changed summation order.
    for (std::uint32_t width : {2u, 8u, 64u}) EXPECT_NEAR(full<SumOp>(host, width), expected, 1e-3) << width;
}

TEST(FullReduction, WidthsTheDeviceCannotRunAreRefused) {
    const auto input = upload({1, 2, 3});
    const struct {
        std::uint32_t width;
        const char* message;
    } cases[] = {
        {3, "kernel dispatch failed: reduction block width 3 must be a power of two"},
        {1, "kernel dispatch failed: reduction block width 1 must be at least 2"},
        {512, "kernel dispatch failed: block width 512 exceeds the device limit of 256 invocations per workgroup"},
    };
    // Each width is refused with its own message: 3 breaks the power-of-two rule, 1 the minimum of
    // 2, and 512 the 256-invocation workgroup limit of this device.
    for (const auto& c : cases) {
        auto r = reduction::prepared::reduction_with_width<SumOp>(shared_device(), input, c.width);
        ASSERT_FALSE(r.ok()) << c.width;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Host reference of a fold along one axis of a strided view.
std::vector<float> host_axis(const std::vector<float>& data, const Layout<2>& l, std::size_t axis, bool mean,
                             bool is_min = false, bool is_max = false) {
    // outer counts the results and inner the values folded into each: axis 0 folds the rows,
    // leaving one result per column, and axis 1 folds the columns, leaving one result per row.
    const std::size_t rows = l.shape[0], cols = l.shape[1];
    const std::size_t outer = axis == 0 ? cols : rows, inner = axis == 0 ? rows : cols;
    std::vector<float> out(outer);
    for (std::size_t o = 0; o < outer; ++o) {
        // Starts from the same finite identities as the device and works in double, so only the
        // device's own float rounding is measured.
        double acc = is_min ? kFloatMax : is_max ? -kFloatMax : 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            const std::size_t r = axis == 0 ? k : o, c = axis == 0 ? o : k;
            // Element (r, c) lives at offset + r·strides[0] + c·strides[1], which also covers
            // negative strides such as the reversed view below.
            const double v = data[l.offset + r * l.strides[0] + c * l.strides[1]];
            acc = is_min ? std::min(acc, v) : is_max ? std::max(acc, v) : acc + v;
        }
        // The mean divides the folded total by inner, the length of the reduced axis.
        out[o] = static_cast<float>(mean ? acc / static_cast<double>(inner) : acc);
    }
    return out;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tol, const char* what) {
    // Sizes are asserted first, so a short result stops the check before the loop indexes past its
    // end.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

TEST(AxisReduction, ViewsMatchTheHost) {
    const auto& device = shared_device();
    // 3007 values cover every view below; for example, the 40 × 70 view at offset 7 ends at index
    // 7 + 2799 = 2806.
    const auto data = random_values(3 * 1000 + 7, 2);
    const auto buffer = upload(data);
    // The reversed view starts row 0 at 989 and steps back 33 per row, so row 29 starts at 32 and
    // the highest index read is 989 + 32 = 1021.
    const Layout<2> views[] = {
        row_major(3, 5),
        row_major(40, 70, 7),
        Layout<2>{{70, 40}, {1, 70}, 7},    // transposed
        Layout<2>{{30, 33}, {-33, 1}, 989},  // rows reversed
        row_major(700, 3),
        row_major(3, 700),
    };
    for (const auto& view : views) {
        for (std::size_t axis : {0u, 1u}) {
            auto sum = reduction::reduce_axis<SumOp>(device, buffer, view, axis, 256);
            ASSERT_TRUE(sum.ok()) << sum.error().message();
            expect_near(download(*sum), host_axis(data, view, axis, false), 1e-4, "sum");
            auto mn = reduction::reduce_axis<MinOp>(device, buffer, view, axis, 256);
            ASSERT_TRUE(mn.ok());
            // Min and max only pick values and never round, so their tolerance is 0.
            expect_near(download(*mn), host_axis(data, view, axis, false, true), 0, "min");
            auto mx = reduction::reduce_axis<MaxOp>(device, buffer, view, axis, 256);
            ASSERT_TRUE(mx.ok());
            expect_near(download(*mx), host_axis(data, view, axis, false, false, true), 0, "max");

            // The mean writes into a caller-given buffer whose shape keeps the reduced axis as
            // extent 1; for example, a 40 × 70 view reduced on axis 0 writes 1 × 70 row-major
            // values.
            auto out_shape = view.shape;
            out_shape[axis] = 1;
            const auto mean_out = device.alloc_zeroed<float>(out_shape[0] * out_shape[1]).value();
            auto st = reduction::mean_axis_into(device, buffer, view, axis, mean_out,
                                                row_major(out_shape[0], out_shape[1]), 256);
            ASSERT_TRUE(st.ok()) << st.error().message();
            expect_near(download(mean_out), host_axis(data, view, axis, true), 1e-5, "mean");
        }
    }
}

TEST(AxisReduction, EmptyExtents) {
    const auto& device = shared_device();
    const auto buffer = device.alloc_zeroed<float>(0).value();
    // Folding the empty axis 0 of a 0 × 3 view still yields one identity per column: three zeros
    // for sum, kFloatMax for min.
    auto down = reduction::reduce_axis<SumOp>(device, buffer, row_major(0, 3), 0, 256);
    ASSERT_TRUE(down.ok()) << down.error().message();
    EXPECT_EQ(download(*down), (std::vector<float>{0, 0, 0}));
    auto lowest = reduction::reduce_axis<MinOp>(device, buffer, row_major(0, 2), 0, 256);
    ASSERT_TRUE(lowest.ok()) << lowest.error().message();
    EXPECT_EQ(download(*lowest), (std::vector<float>{kFloatMax, kFloatMax}));
    // Folding axis 1 instead leaves zero rows, so the result buffer has length 0.
    auto across = reduction::reduce_axis<SumOp>(device, buffer, row_major(0, 3), 1, 256);
    ASSERT_TRUE(across.ok());
    EXPECT_EQ(across->len, 0u);
    const auto out = device.alloc_zeroed<float>(3).value();
    // Unlike sum, the mean over an empty axis is refused, since it would divide by a count of
    // zero.
    auto mean = reduction::mean_axis_into(device, buffer, row_major(0, 3), 0, out, row_major(1, 3), 256);
    ASSERT_FALSE(mean.ok());
    EXPECT_EQ(mean.error().message(), "kernel dispatch failed: mean_axis is undefined for empty axis 0");
    // The axis is validated even when the view holds no elements, unlike scan_axis in the last
    // test.
    auto bad_axis = reduction::reduce_axis<SumOp>(device, buffer, row_major(0, 3), 2, 256);
    ASSERT_FALSE(bad_axis.ok());
    EXPECT_EQ(bad_axis.error().message(), "kernel dispatch failed: axis 2 is out of bounds for rank-2 reduction");
}

TEST(AxisReduction, MoreRowsThanOneGridDimension) {
    // 70,000 outputs along axis 1: one workgroup each, folded into two rows.
    const auto& device = shared_device();
    // Values i % 11 keep each three-term row sum a small integer, so the comparison is exact.
    const std::size_t rows = 70000, cols = 3;
    std::vector<float> host(rows * cols);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 11);
    const auto buffer = upload(host);
    auto sums = reduction::reduce_axis<SumOp>(device, buffer, row_major(rows, cols), 1, 256);
    ASSERT_TRUE(sums.ok()) << sums.error().message();
    expect_near(download(*sums), host_axis(host, row_major(rows, cols), 1, false), 0, "sum");
}

TEST(AxisReduction, MeanRefusesItsInputAsOutput) {
    const auto& device = shared_device();
    const auto buffer = upload({1, 2, 3, 4});
    // The input buffer is passed again as the output, which mean_axis_into refuses with an
    // aliasing error.
    auto st = reduction::mean_axis_into(device, buffer, row_major(2, 2), 1, buffer, row_major(2, 1), 256);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "kernel dispatch failed: axis reduction output buffer must not alias input buffer");
}

std::vector<float> scanned(const std::vector<float>& host, const Layout<2>& layout, std::size_t axis, bool reverse) {
    // Uploads the values, runs a cumulative sum along axis, from the far end when reverse is set,
    // and returns an empty vector on failure so the callers' comparisons fail.
    auto out = scan::scan_axis<CumSumOp>(shared_device(), upload(host), layout, axis, reverse, 256);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? download(*out) : std::vector<float>{};
}

TEST(AxisScan, Examples) {
    const std::vector<float> m{1, 2, 3, 4, 5, 6};
    // Rows [1, 2, 3] and [4, 5, 6]: along axis 1 each row accumulates left to right, giving 1, 3,
    // 6 and 4, 9, 15.
    EXPECT_EQ(scanned(m, row_major(2, 3), 1, false), (std::vector<float>{1, 3, 6, 4, 9, 15}));
    EXPECT_EQ(scanned(m, row_major(2, 3), 0, false), (std::vector<float>{1, 2, 3, 5, 7, 9}));
    // Reversed, each element holds the sum from itself to the end of its line: row 0 gives 6, 5,
    // 3, and along axis 0 the first row becomes 1 + 4, 2 + 5, 3 + 6.
    EXPECT_EQ(scanned(m, row_major(2, 3), 1, true), (std::vector<float>{6, 5, 3, 15, 11, 6}));
    EXPECT_EQ(scanned(m, row_major(2, 3), 0, true), (std::vector<float>{5, 7, 9, 4, 5, 6}));
    // The transposed view scans the columns of the stored matrix.
    EXPECT_EQ(scanned(m, Layout<2>{{3, 2}, {1, 3}, 0}, 1, false), (std::vector<float>{1, 5, 2, 7, 3, 9}));
}

TEST(AxisScan, LinesLongerThanTheWidth) {
    // Lines of 1000 exceed the block width of 256, so each running total must carry across blocks;
    // every prefix is checked against a double running sum.
    const auto host = random_values(2 * 1000, 3);
    const auto got = scanned(host, row_major(2, 1000), 1, false);
    ASSERT_EQ(got.size(), host.size());
    for (std::size_t line = 0; line < 2; ++line) {
        double acc = 0;
        for (std::size_t i = 0; i < 1000; ++i) {
            acc += host[line * 1000 + i];
            EXPECT_NEAR(got[line * 1000 + i], acc, 1e-4) << line << ", " << i;
        }
    }
}

TEST(AxisScan, ManyLines) {
    // 70,000 lines: more than one grid dimension of workgroups.
    const std::size_t lines = 70000;
    std::vector<float> host(lines * 2);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 5);
    const auto got = scanned(host, row_major(lines, 2), 1, false);
    ASSERT_EQ(got.size(), host.size());
    // Only the second element of each line is checked: it must equal the exact integer sum of the
    // line's two values.
    for (std::size_t l = 0; l < lines; ++l) EXPECT_EQ(got[2 * l + 1], host[2 * l] + host[2 * l + 1]) << l;
}

TEST(AxisScan, EmptyExtentSkipsEveryCheck) {
    // Axis 7 is out of range for rank 2, yet with an empty extent the call succeeds and returns an
    // empty output.
    auto out = scan::scan_axis<CumSumOp>(shared_device(), shared_device().alloc_zeroed<float>(0).value(),
                                         row_major(0, 4), 7, false, 256);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->len, 0u);
}

}  // namespace
