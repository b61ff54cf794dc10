// Operands above the 128 MiB storage binding limit (and below the 256 MiB
// buffer limit): bound a window at a time, they reduce like small ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fold_replay.hpp"
#include "run_replay.hpp"
#include "support/run_sums.hpp"
#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/application/scan.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application;
using namespace tarvok_core::domain::ops;
using pellam::domain::layout::Layout;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::download_one;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Past one binding by more than a window's alignment slack.
constexpr std::size_t kLength = (std::size_t{1} << 25) + 70001;
constexpr std::size_t kMinAt = kLength - 1;
constexpr std::size_t kMaxAt = (std::size_t{1} << 25) + 5;

// -1, 0, 1 in turn (every partial sum exact), a low mark at the very end and
// a high one just past the first binding's reach.
const std::vector<float>& values() {
    static const std::vector<float> v = [] {
        std::vector<float> v(kLength);
        for (std::size_t i = 0; i < kLength; ++i) v[i] = static_cast<float>(i % 3) - 1.0f;
        v[kMinAt] = -7.0f;
        v[kMaxAt] = 9.0f;
        return v;
    }();
    return v;
}

// Uploaded once for every test of the binary.
const tarvok_gpu::infrastructure::GpuBuffer<float>& input() {
    static const auto* buffer = new tarvok_gpu::infrastructure::GpuBuffer<float>(upload(values()));
    return *buffer;
}

double exact_sum() {
    double s = 0.0;
    for (float x : values()) s += x;
    return s;
}

TEST(BeyondOneBinding, FullReductions) {
    auto reduce = [&](auto result) {
        EXPECT_TRUE(result.ok()) << result.error().message();
        return result.ok() ? download_one(*result) : NAN;
    };
    EXPECT_EQ(reduce(reduction::prepared::reduction_with_width<SumOp>(shared_device(), input(), 256)), exact_sum());
    EXPECT_EQ(reduce(reduction::prepared::reduction_with_width<MinOp>(shared_device(), input(), 256)), -7.0f);
    EXPECT_EQ(reduce(reduction::prepared::reduction_with_width<MaxOp>(shared_device(), input(), 256)), 9.0f);
}

TEST(BeyondOneBinding, DotAndNorms) {
    namespace maps = linalg::map_reduction;
    // Offset by one element: the windows start off the binding alignment.
    const auto ones = upload(std::vector<float>(kLength + 1, 1.0f));
    const Layout<1> all{{kLength}, {1}, 0};
    const Layout<2> matrix{{kLength / 7, 7}, {7, 1}, 0};
    const Layout<1> shifted{{kLength}, {1}, 1};
    auto one = [](auto result) {
        EXPECT_TRUE(result.ok()) << result.error().message();
        return result.ok() ? download_one(*result) : NAN;
    };
    double squares = 0.0;
    double absolute = 0.0;
    for (float x : values()) {
        squares += static_cast<double>(x) * x;
        absolute += std::abs(x);
    }
    EXPECT_EQ(one(maps::dot(shared_device(), input(), all, ones, shifted)), exact_sum());
    EXPECT_EQ(one(maps::map_reduction<maps::NormL1Op, 1>(shared_device(), input(), all, input(), all)), absolute);
    EXPECT_EQ(one(maps::map_reduction<maps::NormMaxOp, 2>(shared_device(), input(), matrix, input(), matrix)), 9.0f);
    EXPECT_NEAR(one(maps::norm_l2<1>(shared_device(), input(), all)), std::sqrt(squares), std::sqrt(squares) * 1e-6);
}

// Rows of seven: every line fits a binding, so the rows run in windows.
TEST(BeyondOneBinding, AlongRows) {
    constexpr std::size_t kRows = kLength / 7;
    const Layout<2> rows{{kRows, 7}, {7, 1}, 3};
    auto sums = reduction::reduce_axis<SumOp>(shared_device(), input(), rows, 1, 256);
    ASSERT_TRUE(sums.ok()) << sums.error().message();
    auto scanned = scan::scan_axis<CumSumOp>(shared_device(), input(), rows, 1, true, 256);
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    const auto got_sums = download(*sums);
    const auto got_scan = download(*scanned);
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
        float suffix = 0.0f;
        for (std::size_t c = 7; c-- > 0;) {
            suffix += values()[3 + r * 7 + c];
            wrong += got_scan[r * 7 + c] != suffix;
        }
        wrong += got_sums[r] != suffix;
    }
    EXPECT_EQ(wrong, 0u);
}

// Columns of a column-major matrix are whole runs of storage: the tiled
// kernel takes them a window of columns at a time.
TEST(BeyondOneBinding, AlongColumnsOfAColumnMajorMatrix) {
    constexpr std::size_t kRows = kLength / 7;
    const Layout<2> columns{{kRows, 7}, {1, static_cast<std::int64_t>(kRows)}, 3};
    auto sums = reduction::reduce_axis<SumOp>(shared_device(), input(), columns, 0, 256);
    ASSERT_TRUE(sums.ok()) << sums.error().message();
    const auto got = download(*sums);
    for (std::size_t c = 0; c < 7; ++c) {
        float sum = 0.0f;
        for (std::size_t r = 0; r < kRows; ++r) sum += values()[3 + c * kRows + r];
        EXPECT_EQ(got[c], sum) << "column " << c;
    }
}

// Lines no window holds run a segment of every line at a time, each lane
// carrying its fold from one segment to the next: the results are the
// one-pass fold's to the bit. Rows and columns longer than one binding, a row
// under it that its window's alignment slack pushes over, and columns of two
// elements a binding apart.
TEST(BeyondOneBinding, LinesLongerThanAWindowFoldAsInOnePass) {
    namespace replay = tarvok_gpu::testing::replay;
    static const std::vector<float> host = replay::awkward_values(kLength);
    const auto input = upload(host);
    const std::size_t under = (std::size_t{1} << 25) - 10;
    const std::int64_t apart = kLength - 1000;
    const struct {
        const char* what;
        Layout<2> layout;
        std::size_t axis;
    } cases[] = {
        {"a row longer than one binding", {{1, kLength}, {static_cast<std::int64_t>(kLength), 1}, 0}, 1},
        {"a row under one binding, off its alignment", {{1, under}, {static_cast<std::int64_t>(under), 1}, 49}, 1},
        {"columns of a row-major matrix", {{kLength / 7, 7}, {7, 1}, 0}, 0},
        {"columns of two elements a binding apart", {{2, 1000}, {apart, 1}, 0}, 0},
    };
    for (const auto& c : cases) {
        const Layout<2>& l = c.layout;
        const std::size_t len = l.shape[c.axis];
        const std::size_t lines = l.shape[1 - c.axis];
        auto at = [&](std::size_t line, std::size_t pos) {
            const std::int64_t row = static_cast<std::int64_t>(c.axis == 0 ? pos : line);
            const std::int64_t col = static_cast<std::int64_t>(c.axis == 0 ? line : pos);
            return static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + row * l.strides[0] +
                                            col * l.strides[1]);
        };
        // The tiled kernel of axis 0 folds each column over 8 row lanes, and
        // sums it in runs.
        const std::uint32_t lanes = c.axis == 0 ? reduction::axis0_tile_shape(256).second : 256;
        std::vector<float> want_sum(lines), want_min(lines), want_max(lines);
        std::vector<float> want_scan(lines * len), want_reversed(lines * len);
        for (std::size_t line = 0; line < lines; ++line) {
            std::vector<float> values(len), backwards(len);
            for (std::size_t pos = 0; pos < len; ++pos) values[pos] = backwards[len - 1 - pos] = host[at(line, pos)];
            want_sum[line] = c.axis == 0 ? replay::tiled_sum(values.data(), len, lanes)
                                         : replay::tree_fold(replay::kSum, values.data(), len, lanes);
            want_min[line] = replay::tree_fold(replay::kMin, values.data(), len, lanes);
            want_max[line] = replay::tree_fold(replay::kMax, values.data(), len, lanes);
            const auto forward = replay::chunked_scan(values.data(), len, 256);
            const auto reversed = replay::chunked_scan(backwards.data(), len, 256);
            // The scan's output is row-major in the input's shape.
            for (std::size_t pos = 0; pos < len; ++pos) {
                const std::size_t out = c.axis == 0 ? pos * lines + line : line * len + pos;
                want_scan[out] = forward[pos];
                want_reversed[out] = reversed[len - 1 - pos];
            }
        }
        auto check = [&](auto result, const std::vector<float>& want, const char* name) {
            ASSERT_TRUE(result.ok()) << c.what << ", " << name << ": " << result.error().message();
            replay::expect_bits(download(*result), want, std::string(c.what) + ", " + name);
        };
        check(reduction::reduce_axis<SumOp>(shared_device(), input, l, c.axis, 256), want_sum, "sum");
        check(reduction::reduce_axis<MinOp>(shared_device(), input, l, c.axis, 256), want_min, "min");
        check(reduction::reduce_axis<MaxOp>(shared_device(), input, l, c.axis, 256), want_max, "max");
        check(scan::scan_axis<CumSumOp>(shared_device(), input, l, c.axis, false, 256), want_scan, "scan");
        check(scan::scan_axis<CumSumOp>(shared_device(), input, l, c.axis, true, 256), want_reversed,
              "reversed scan");

        auto means = shared_device().alloc_zeroed<float>(lines).value();
        const Layout<2> out_layout = c.axis == 0 ? Layout<2>{{1, lines}, {static_cast<std::int64_t>(lines), 1}, 0}
                                                 : Layout<2>{{lines, 1}, {1, 1}, 0};
        auto status = reduction::mean_axis_into(shared_device(), input, l, c.axis, means, out_layout, 256);
        ASSERT_TRUE(status.ok()) << c.what << ", mean: " << status.error().message();
        const auto got = download(means);
        for (std::size_t line = 0; line < lines; ++line) {
            // Division may be a reciprocal multiply: within a few units in the last place.
            const float mean = want_sum[line] / static_cast<float>(len);
            EXPECT_NEAR(got[line], mean, std::abs(mean) * 4e-7f) << c.what << ", mean of line " << line;
        }
    }
}

// A column whose rows lie so far apart that one window holds fewer rows than
// its lanes' first run: the segment boundary falls inside that run, and the
// run must go on across it and close where it would in one pass. Column j
// holds, in its lane j, 1 at the top, 2^-24 just past the boundary and two
// more 2^-24 just past the run's end: the runs as counted from the column's
// first row sum to 1 + 2^-23, one run across the whole column to 1, and runs
// restarted at the boundary to 1 + 2^-22.
TEST(BeyondOneBinding, ColumnRunsCountFromTheColumnsFirstRowAcrossSegments) {
    namespace replay = tarvok_gpu::testing::replay;
    namespace runs = tarvok_gpu::testing::runs;
    const std::uint32_t lanes = reduction::axis0_tile_shape(256).second;
    const std::size_t run_rows = lanes * support::run_sums::kChainTerms;
    // A window holds rows [0, kSegment) of a column; the next one the rest.
    constexpr std::size_t kSegment = 2000;
    const std::size_t rows = run_rows + 52;
    ASSERT_GT(run_rows, kSegment + 2 * lanes);
    const std::uint64_t room = recording::window_elements(shared_device(), 1);
    const std::size_t apart = (room - 1) / (kSegment - 1);
    ASSERT_EQ((room - 1) / apart + 1, kSegment) << "rows per window";
    const Layout<2> layout{{rows, lanes}, {static_cast<std::int64_t>(apart), 1}, 0};

    const float tiny = std::ldexp(1.0f, -24);
    const float want_sum = 1.0f + 2.0f * tiny;
    // The lane's sum with its runs closed elsewhere: one float chain, or a
    // run closed at the boundary.
    ASSERT_NE(((1.0f + tiny) + tiny) + tiny, want_sum);
    ASSERT_NE(runs::total(runs::join(runs::join({}, 1.0f), (tiny + tiny) + tiny)), want_sum);
    std::vector<float> host((rows - 1) * apart + lanes, 0.0f);
    std::vector<float> want(lanes);
    for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t past_boundary = kSegment + (lanes + j - kSegment % lanes) % lanes;
        for (const std::size_t row : {j, past_boundary, run_rows + j, run_rows + lanes + j}) {
            host[row * apart + j] = row == j ? 1.0f : tiny;
        }
        std::vector<float> column(rows);
        for (std::size_t r = 0; r < rows; ++r) column[r] = host[r * apart + j];
        want[j] = replay::tiled_sum(column.data(), rows, lanes);
        ASSERT_EQ(want[j], want_sum) << "column " << j;
    }
    const auto input = upload(host);
    auto sum = reduction::reduce_axis<SumOp>(shared_device(), input, layout, 0, 256);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    replay::expect_bits(download(*sum), want, "columns of rows a window apart");
}

}  // namespace
