// Axis reductions and scans against host replays of their exact fold order:
// lanes of a block each fold their strided share, then a halving tree (sums
// along axis 0 in runs, joined compensated); a scan folds chunks, turns the
// chunk totals into exclusive prefixes and adds them.
// The device must agree to the bit, whichever kernel a line length selects.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "fold_replay.hpp"
#include "support/run_sums.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/scan.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application;
using namespace tarvok_core::domain::ops;
using pellam::domain::layout::Layout;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;
using namespace tarvok_gpu::testing::replay;

constexpr std::size_t kLines = 37;

TEST(FoldOrder, AxisOneReductionsOfEveryLineLength) {
    for (const std::uint32_t width : {256u, 8u}) {
        for (const std::size_t len : {1u, 2u, 3u, 5u, 8u, 9u, 31u, 32u, 33u, 300u}) {
            auto host = awkward_values(kLines * len);
            if (len == 1) host[4] = std::numeric_limits<float>::infinity();  // a line of one infinity
            const auto input = upload(host);
            const auto layout = row_major(kLines, len);
            const std::string what = "width " + std::to_string(width) + ", length " + std::to_string(len);
            auto check = [&](const Fold& f, auto result, const char* name) {
                ASSERT_TRUE(result.ok()) << result.error().message();
                std::vector<float> want(kLines);
                for (std::size_t r = 0; r < kLines; ++r) want[r] = tree_fold(f, &host[r * len], len, width);
                expect_bits(download(*result), want, what + ", " + name);
            };
            check(kSum, reduction::reduce_axis<SumOp>(shared_device(), input, layout, 1, width), "sum");
            check(kMin, reduction::reduce_axis<MinOp>(shared_device(), input, layout, 1, width), "min");
            check(kMax, reduction::reduce_axis<MaxOp>(shared_device(), input, layout, 1, width), "max");
        }
    }
}

TEST(FoldOrder, AxisOneMeansDivideTheTreeSum) {
    for (const std::size_t len : {1u, 3u, 32u, 33u}) {
        const auto host = awkward_values(kLines * len);
        const auto input = upload(host);
        auto output = shared_device().alloc_zeroed<float>(kLines).value();
        ASSERT_TRUE(reduction::mean_axis_into(shared_device(), input, row_major(kLines, len), 1, output,
                                              row_major(kLines, 1), 256)
                        .ok());
        const auto got = download(output);
        for (std::size_t r = 0; r < kLines; ++r) {
            const float sum = tree_fold(kSum, &host[r * len], len, 256);
            // Division may be a reciprocal multiply: within a few units in the last place.
            EXPECT_NEAR(got[r], sum / static_cast<float>(len), std::abs(sum) * 4e-7f) << len << " at " << r;
        }
    }
}

// Columns along axis 0: each of the tiled kernel's row lanes sums its share
// in runs and the tree joins the lanes compensated (columns within one run
// per lane keep the plain float tree); minimum and maximum fold as before.
// Row-major and column-major storage, one column and more than one
// workgroup's.
TEST(FoldOrder, AxisZeroReductionsOfEveryColumnLength) {
    for (const std::uint32_t width : {256u, 8u}) {
        const std::uint32_t lanes = reduction::axis0_tile_shape(width).second;
        for (const std::size_t len : {1u, 7u, 8u, 9u, 255u, 256u, 257u, 300u, 2047u, 2048u, 2049u, 6145u, 100003u}) {
            for (const std::size_t cols : {1u, 3u, 33u}) {
                for (const bool column_major : {false, true}) {
                    if (len * cols > 1000000) continue;
                    auto host = awkward_values(len * cols);
                    const auto input = upload(host);
                    const auto layout = column_major ? Layout<2>{{len, cols}, {1, static_cast<std::int64_t>(len)}, 0}
                                                     : row_major(len, cols);
                    const std::string what = "width " + std::to_string(width) + ", " + std::to_string(len) + " x " +
                                             std::to_string(cols) + (column_major ? ", column-major" : "");
                    std::vector<float> sum(cols), low(cols), high(cols);
                    for (std::size_t c = 0; c < cols; ++c) {
                        std::vector<float> column(len);
                        for (std::size_t r = 0; r < len; ++r) {
                            column[r] = host[column_major ? c * len + r : r * cols + c];
                        }
                        sum[c] = tiled_sum(column.data(), len, lanes);
                        low[c] = tree_fold(kMin, column.data(), len, lanes);
                        high[c] = tree_fold(kMax, column.data(), len, lanes);
                    }
                    auto check = [&](auto result, const std::vector<float>& want, const char* name) {
                        ASSERT_TRUE(result.ok()) << result.error().message();
                        expect_bits(download(*result), want, what + ", " + name);
                    };
                    check(reduction::reduce_axis<SumOp>(shared_device(), input, layout, 0, width), sum, "sum");
                    check(reduction::reduce_axis<MinOp>(shared_device(), input, layout, 0, width), low, "min");
                    check(reduction::reduce_axis<MaxOp>(shared_device(), input, layout, 0, width), high, "max");
                    auto means = shared_device().alloc_zeroed<float>(cols).value();
                    ASSERT_TRUE(reduction::mean_axis_into(shared_device(), input, layout, 0, means, row_major(1, cols),
                                                          width)
                                    .ok());
                    const auto got = download(means);
                    for (std::size_t c = 0; c < cols; ++c) {
                        // Division may be a reciprocal multiply: within a few units in the last place.
                        const float mean = sum[c] / static_cast<float>(len);
                        EXPECT_NEAR(got[c], mean, std::abs(mean) * 4e-7f) << what << ", mean of column " << c;
                    }
                }
            }
        }
    }
}

// What the runs' joins carry survives the shader compiler: a column whose
// one nonzero lane holds 1 and then, at the start of each of 1,024 further
// runs, 2^-25, a half unit of 1 or less at every join. Its sum is exactly
// 1 + 2^-15; a plain float chain, or joins whose error the compiler folded
// away, give 1.
TEST(FoldOrder, AxisZeroSumsKeepWhatTheirRunJoinsCarry) {
    const std::uint32_t lanes = reduction::axis0_tile_shape(256).second;
    constexpr std::size_t kRuns = 1024;
    const std::size_t run = support::run_sums::kChainTerms;
    const std::size_t rows = lanes * (kRuns * run + 1);
    std::vector<float> host(rows, 0.0f);
    host[0] = 1.0f;
    for (std::size_t k = 1; k <= kRuns; ++k) host[k * run * lanes] = std::ldexp(1.0f, -25);
    const auto input = upload(host);
    const float want = 1.0f + std::ldexp(1.0f, -15);
    auto sum = reduction::reduce_axis<SumOp>(shared_device(), input, row_major(rows, 1), 0, 256);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    EXPECT_EQ(download(*sum)[0], want);
    EXPECT_EQ(tiled_sum(host.data(), rows, lanes), want);
    auto mean = shared_device().alloc_zeroed<float>(1).value();
    ASSERT_TRUE(reduction::mean_axis_into(shared_device(), input, row_major(rows, 1), 0, mean, row_major(1, 1), 256)
                    .ok());
    EXPECT_NEAR(download(mean)[0], want / static_cast<float>(rows), want / static_cast<float>(rows) * 4e-7f);
}

TEST(FoldOrder, ScansOfEveryLineLengthBothAxesAndDirections) {
    for (const std::uint32_t width : {256u, 8u}) {
        for (const std::size_t len : {1u, 2u, 7u, 8u, 9u, 256u, 300u}) {
            const auto host = awkward_values(kLines * len);
            const auto input = upload(host);
            for (const bool reverse : {false, true}) {
                for (const std::size_t axis : {0u, 1u}) {
                    // Lines along `axis`: (len, kLines) for axis 0, (kLines, len) for axis 1.
                    const auto layout = axis == 0 ? row_major(len, kLines) : row_major(kLines, len);
                    auto result = scan::scan_axis<CumSumOp>(shared_device(), input, layout, axis, reverse, width);
                    ASSERT_TRUE(result.ok()) << result.error().message();
                    std::vector<float> want(host.size());
                    for (std::size_t line = 0; line < kLines; ++line) {
                        auto at = [&](std::size_t s) {
                            const std::size_t idx = reverse ? len - 1 - s : s;
                            return axis == 0 ? idx * kLines + line : line * len + idx;
                        };
                        std::vector<float> values(len);
                        for (std::size_t s = 0; s < len; ++s) values[s] = host[at(s)];
                        const auto sums = chunked_scan(values.data(), len, width);
                        for (std::size_t s = 0; s < len; ++s) want[at(s)] = sums[s];
                    }
                    expect_bits(download(*result), want,
                                "width " + std::to_string(width) + ", length " + std::to_string(len) + ", axis " +
                                    std::to_string(axis) + (reverse ? ", reversed" : ""));
                }
            }
        }
    }
}

}  // namespace
