// Operands above the 128 MiB storage binding limit (and below the 256 MiB
// buffer limit): bound a window at a time, they reduce like small ones.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"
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

// A column of a row-major matrix spans the whole buffer: no window holds a
// line, and the binding it would need is refused.
TEST(BeyondOneBinding, AlongColumnsOfARowMajorMatrixIsRefused) {
    const Layout<2> rows{{kLength / 7, 7}, {7, 1}, 0};
    auto sums = reduction::reduce_axis<SumOp>(shared_device(), input(), rows, 0, 256);
    ASSERT_FALSE(sums.ok());
    EXPECT_EQ(sums.error().message(), "kernel dispatch failed: storage binding of 134497732 bytes exceeds the "
                                      "device's limit of 134217728 bytes");
}

}  // namespace
