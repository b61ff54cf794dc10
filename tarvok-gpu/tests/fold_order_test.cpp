// Axis reductions and scans against host replays of their exact fold order:
// lanes of a block each fold their strided share, then a halving tree; a scan
// folds chunks, turns the chunk totals into exclusive prefixes and adds them.
// The device must agree to the bit, whichever kernel a line length selects.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "fold_replay.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/scan.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application;
using namespace tarvok_core::domain::ops;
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
