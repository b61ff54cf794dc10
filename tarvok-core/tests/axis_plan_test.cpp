/*
 * Tests the axis scan and axis reduction planners, the power-of-two width rule and the wrapping of
 * layout errors. The helpers build row-major layouts with buffers just long enough for them, so
 * each case varies one thing. In the ChecksInOrder tables many cases break several rules at once,
 * and the single message expected shows which check runs first. The word tests pin the uniform
 * words by index, including two's-complement strides and the little-endian byte layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tarvok_core/domain/axis_plan.hpp"

namespace {

using namespace tarvok_core::domain::planning;
using pellam::domain::error::PellamError;
using pellam::domain::error::StorageError;

constexpr std::uint32_t kWidth = 256;

// Rows are cols elements apart, and the optional offset shifts the whole matrix.
Layout2 row_major(std::size_t rows, std::size_t cols, std::size_t offset = 0) {
    return Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, offset};
}

// Buffer length a row-major layout needs: row_major(3, 5, 2) reaches offsets 2 to 16, so it needs
// 17 elements.
std::size_t span_of(const Layout2& l) { return l.offset + l.shape[0] * l.shape[1]; }

// Returns a marker on success, so EXPECT_EQ against an expected message shows the actual text.
std::string failure(const AxisPlan& plan) { return plan.ok() ? "<ok>" : plan.error().message(); }

// Scans into a fresh zero-offset row-major output of the same shape with no aliasing. On failure
// the EXPECTs record it, and a default AxisParams lets the caller keep running.
AxisParams scan_block(const Layout2& in, std::size_t axis, bool reverse) {
    auto plan = plan_axis_scan(in, span_of(in), row_major(in.shape[0], in.shape[1]), in.shape[0] * in.shape[1], axis,
                               reverse, kWidth, false);
    EXPECT_TRUE(plan.ok()) << failure(plan);
    EXPECT_TRUE(plan->has_value());
    return plan->value_or(AxisParams{});
}

TEST(MapLayoutErr, WrapsTheArrayModelText) {
    const PellamError e = StorageError{"layout accesses negative physical offset -1"};
    const auto mapped = map_layout_err(e);
    EXPECT_EQ(mapped.kind(), tarvok_core::domain::error::TarvokError::Kind::KernelDispatchFailed);
    EXPECT_EQ(mapped.message(),
              "kernel dispatch failed: layout rejected: Storage error: layout accesses negative physical offset -1");
}

// Words 2 to 5 are the input strides then the output strides, and word 8 carries the input offset
// 2. Word 11 equals the extent of the other axis: 5 when scanning axis 0 and 3 when scanning axis
// 1, which also gives 3 workgroups.
TEST(AxisScanPlan, WordsOfAContiguousOperand) {
    const auto p = scan_block(row_major(3, 5, 2), 0, false);
    const std::uint32_t expected[13] = {3, 5, 5, 1, 5, 1, 0, 0, 2, 0, 0, 5, 5};
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(p.words()[i], expected[i]) << "word " << i;
    EXPECT_EQ(scan_block(row_major(3, 5), 1, false).words()[11], 3u);
    EXPECT_EQ(scan_block(row_major(3, 5), 1, false).workgroups, 3u);
}

// A reverse scan adds 2 to the axis, so the axis and the direction share one word.
TEST(AxisScanPlan, AxisWordCarriesTheDirection) {
    EXPECT_EQ(scan_block(row_major(2, 3), 0, false).meta.axis, 0u);
    EXPECT_EQ(scan_block(row_major(2, 3), 1, false).meta.axis, 1u);
    EXPECT_EQ(scan_block(row_major(2, 3), 0, true).meta.axis, 2u);
    EXPECT_EQ(scan_block(row_major(2, 3), 1, true).meta.axis, 3u);
}

TEST(AxisScanPlan, NegativeStridesAreTwosComplementWords) {
    // Rows walked backwards from the last row: offset 4 in a 3 x 2 buffer.
    const Layout2 flipped{{3, 2}, {-2, 1}, 4};
    // The row stride -2 is stored as its two's-complement word, and the offset 4 lands in word 8.
    const auto p = scan_block(flipped, 0, false);
    EXPECT_EQ(p.words()[2], 0xFFFFFFFEu);
    EXPECT_EQ(p.words()[8], 4u);
    const Layout2 minus_four{{2, 2}, {-4, 1}, 4};
    // The same holds for -4, here scanned along axis 1.
    EXPECT_EQ(scan_block(minus_four, 1, false).words()[2], static_cast<std::uint32_t>(-4));
}

TEST(AxisScanPlan, UniformBytesAreTheFirstTwelveWords) {
    // Only the first twelve words are uniform data; word 12 lies outside the 48 bytes.
    const auto p = scan_block(row_major(3, 5, 7), 1, true);
    const auto bytes = p.uniform_bytes();
    static_assert(sizeof bytes == 48);
    std::uint32_t words[12];
    std::memcpy(words, bytes.data(), sizeof words);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(words[i], p.words()[i]);
    // Word 8 starts at byte 32, and on a little-endian host its low byte holds the offset 7.
    EXPECT_EQ(static_cast<unsigned>(bytes[32]), 7u);  // input offset, little-endian
}

TEST(AxisScanPlan, EmptyOperandsPlanNothing) {
    for (std::size_t axis : {0u, 1u}) {
        // A 0 by 7 operand with a zero-length buffer plans nothing along either axis.
        auto plan = plan_axis_scan(row_major(0, 7), 0, row_major(0, 7), 0, axis, false, kWidth, false);
        ASSERT_TRUE(plan.ok()) << failure(plan);
        EXPECT_FALSE(plan->has_value());
    }
    // A zero extent passes the storage check whatever the strides and offset.
    const Layout2 odd{{4, 0}, {-9, 3}, 1000};
    auto plan = plan_axis_scan(odd, 0, row_major(4, 0), 0, 0, false, kWidth, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    EXPECT_FALSE(plan->has_value());
}

// One row of a check-order table: the arguments passed to the planner and the exact message
// expected.
struct Failing {
    const char* name;
    Layout2 in;
    std::size_t in_len;
    Layout2 out;
    std::size_t out_len;
    std::size_t axis;
    std::uint32_t width;
    bool same;
    const char* message;
};

TEST(AxisScanPlan, ChecksInOrder) {
    const auto a = row_major(2, 3);
    // Width errors come first even with a bad axis and aliasing, then the axis, output shape,
    // aliasing, zero-stride output, input storage, output storage, and last the narrowing of
    // strides and offsets. A 2 by 3 row-major layout reaches offsets 0 to 5, so a length of 5 is
    // one short. The stride 2147483648 is 2^31, one past the i32 maximum, and a length of
    // 2147483651 covers its offsets, so only narrowing fails.
    const Failing cases[] = {
        {"width 0 before a bad axis", a, 6, a, 6, 9, 0, true,
         "kernel dispatch failed: scan block width 0 must be a power of two"},
        {"width 3", a, 6, a, 6, 0, 3, false, "kernel dispatch failed: scan block width 3 must be a power of two"},
        {"width 100", a, 6, a, 6, 0, 100, false,
         "kernel dispatch failed: scan block width 100 must be a power of two"},
        {"axis before shape", a, 6, row_major(3, 2), 6, 2, kWidth, false,
         "kernel dispatch failed: scan axis 2 is out of bounds for rank-2 scan"},
        {"shape before alias", a, 6, row_major(3, 2), 6, 0, kWidth, true,
         "kernel dispatch failed: scan output shape mismatch: input [2, 3], out [3, 2]"},
        {"alias before zero stride", a, 6, Layout2{{2, 3}, {0, 1}, 0}, 6, 0, kWidth, true,
         "kernel dispatch failed: scan output buffer must not alias input buffer"},
        {"zero-stride output before storage", a, 1, Layout2{{2, 3}, {0, 1}, 0}, 6, 0, kWidth, false,
         "kernel dispatch failed: scan output layout must not contain zero-stride aliasing"},
        {"input storage before output storage", a, 5, a, 5, 0, kWidth, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
         "offsets 0..=5"},
        {"output storage", a, 6, a, 5, 0, kWidth, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
         "offsets 0..=5"},
        {"row stride beyond i32", Layout2{{2, 3}, {2147483648ll, 1}, 0}, 2147483651ull, a, 6, 0, kWidth, false,
         "kernel dispatch failed: input row stride 2147483648 exceeds i32 range"},
        {"input offset beyond u32", row_major(2, 3, 4294967296ull), 4294967302ull, a, 6, 0, kWidth, false,
         "kernel dispatch failed: input offset 4294967296 exceeds u32 range"},
        {"output column stride beyond i32", a, 6, Layout2{{2, 3}, {1, 2147483648ll}, 0}, 4294967298ull, 1, kWidth,
         false, "kernel dispatch failed: output column stride 2147483648 exceeds i32 range"},
    };
    for (const auto& c : cases) {
        auto plan = plan_axis_scan(c.in, c.in_len, c.out, c.out_len, c.axis, false, c.width, c.same);
        EXPECT_EQ(failure(plan), c.message) << c.name;
    }
}

TEST(AxisScanPlan, BroadcastInputIsAccepted) {
    // A row stride of 0 repeats one 3-element row four times, so the input buffer needs only 3
    // elements. A zero stride on the input is accepted, and word 2 carries it as 0.
    const Layout2 broadcast_rows{{4, 3}, {0, 1}, 0};
    auto plan = plan_axis_scan(broadcast_rows, 3, row_major(4, 3), 12, 0, false, kWidth, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ((*plan)->words()[2], 0u);
}

// Each buffer is exactly span_of long and nothing aliases, so only the layouts, axis and width
// vary.
AxisPlan reduce(const Layout2& in, const Layout2& out, std::size_t axis, std::uint32_t width = kWidth) {
    return plan_axis_reduction(in, span_of(in), out, span_of(out), axis, width, false);
}

TEST(AxisReductionPlan, WordsAndWorkgroupCount) {
    auto plan = reduce(row_major(4, 6), row_major(4, 1), 1);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    // Reducing 4 by 6 along axis 1 into 4 by 1 gives input strides 6, 1, output strides 1, 1, and
    // the 4 outputs in word 11.
    const std::uint32_t expected[13] = {4, 6, 6, 1, 1, 1, 0, 0, 0, 0, 1, 4, 1};
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ((*plan)->words()[i], expected[i]) << "word " << i;

    struct Count {
        std::size_t cols;
        std::uint32_t width;
        std::uint32_t groups;
    };
    // Reducing 3 rows along axis 0 leaves cols outputs, and the workgroup count is cols divided by
    // the width, rounded up. For example, 257 at width 256 needs 2, 9 at width 8 needs 2, and 7 at
    // width 1 needs 7.
    for (const Count c : {Count{256, 256, 1}, Count{257, 256, 2}, Count{1, 256, 1}, Count{7, 1, 7}, Count{9, 8, 2}}) {
        auto p = reduce(row_major(3, c.cols), row_major(1, c.cols), 0, c.width);
        ASSERT_TRUE(p.ok()) << failure(p);
        EXPECT_EQ((*p)->workgroups, c.groups) << c.cols << " / " << c.width;
        EXPECT_EQ((*p)->words()[11], c.cols);
        EXPECT_EQ((*p)->meta.axis, 0u);
    }
}

TEST(AxisReductionPlan, EmptyOperands) {
    // No rows means no outputs along axis 1, so nothing is planned.
    auto rows_empty = reduce(row_major(0, 7), row_major(0, 1), 1);
    ASSERT_TRUE(rows_empty.ok()) << failure(rows_empty);
    EXPECT_FALSE(rows_empty->has_value());
    // An empty reduced axis still produces outputs: the empty fold.
    auto axis_empty = reduce(row_major(0, 7), row_major(1, 7), 0);
    ASSERT_TRUE(axis_empty.ok()) << failure(axis_empty);
    ASSERT_TRUE(axis_empty->has_value());
    // Word 0 records zero input rows while word 11 still counts 7 outputs.
    EXPECT_EQ((*axis_empty)->words()[0], 0u);
    EXPECT_EQ((*axis_empty)->words()[11], 7u);
}

TEST(AxisReductionPlan, ChecksInOrder) {
    const auto a = row_major(4, 6);
    const auto col = row_major(4, 1);
    // Width is checked before the axis, then the output shape, aliasing, zero-stride output,
    // storage and narrowing. Along axis 1 a 4 by 6 input needs a 4 by 1 output, so both [1, 6] and
    // [6, 1] are refused. A row stride of -6 at offset 0 puts row 3 at -18. An input 2^32 columns
    // wide passes storage with row stride 0 and fails only when narrowed.
    const Failing cases[] = {
        {"width 0 before axis", a, 24, col, 4, 5, 0, false,
         "kernel dispatch failed: reduction block width 0 must be a power of two"},
        {"width 3", a, 24, col, 4, 1, 3, false,
         "kernel dispatch failed: reduction block width 3 must be a power of two"},
        {"axis before shape", a, 24, row_major(1, 1), 1, 2, kWidth, false,
         "kernel dispatch failed: axis 2 is out of bounds for rank-2 reduction"},
        {"shape [1, 6] along axis 1", a, 24, row_major(1, 6), 6, 1, kWidth, false,
         "kernel dispatch failed: axis reduction output shape mismatch: input [4, 6], axis 1, out [1, 6]"},
        {"shape [6, 1] along axis 1", a, 24, row_major(6, 1), 6, 1, kWidth, false,
         "kernel dispatch failed: axis reduction output shape mismatch: input [4, 6], axis 1, out [6, 1]"},
        {"alias", a, 24, col, 4, 1, kWidth, true,
         "kernel dispatch failed: axis reduction output buffer must not alias input buffer"},
        {"zero-stride output", a, 24, Layout2{{1, 6}, {6, 0}, 0}, 6, 0, kWidth, false,
         "kernel dispatch failed: axis reduction output layout must not contain zero-stride aliasing"},
        {"short output buffer", a, 24, col, 3, 1, kWidth, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 3 does not cover layout physical "
         "offsets 0..=3"},
        {"negative input offset", Layout2{{4, 6}, {-6, 1}, 0}, 24, col, 4, 1, kWidth, false,
         "kernel dispatch failed: layout rejected: Storage error: layout accesses negative physical offset -18"},
        {"columns beyond u32", Layout2{{1, 4294967296ull}, {0, 1}, 0}, 4294967296ull, row_major(1, 1), 1, 1, kWidth,
         false, "kernel dispatch failed: input columns 4294967296 exceeds u32 range"},
    };
    for (const auto& c : cases) {
        auto plan = plan_axis_reduction(c.in, c.in_len, c.out, c.out_len, c.axis, c.width, c.same);
        EXPECT_EQ(failure(plan), c.message) << c.name;
    }
}

TEST(AxisReductionPlan, WorkgroupRangeIsCheckedBeforeNarrowing) {
    // 2^32 outputs with width 1: 2^32 workgroups. The output rows are a
    // zero-stride-free column over a buffer that is never touched here.
    const std::size_t n = 4294967296ull;
    const Layout2 in{{n, 1}, {1, 1}, 0};
    const Layout2 out{{n, 1}, {1, 1}, 0};
    auto plan = plan_axis_reduction(in, n, out, n, 1, 1, false);
    EXPECT_EQ(failure(plan), "kernel dispatch failed: output length 4294967296 exceeds u32 workgroup range");
    // With width 2 the count fits, and the first word that does not is reported.
    auto wide = plan_axis_reduction(in, n, out, n, 1, 2, false);
    EXPECT_EQ(failure(wide), "kernel dispatch failed: input rows 4294967296 exceeds u32 range");
}

TEST(AxisReductionPlan, OverflowingOutputShapeIsALayoutError) {
    const std::size_t big = std::size_t{1} << 40;
    // 2^40 squared is 2^80, past a 64-bit size_t.
    const Layout2 in{{big, big}, {1, 1}, 0};
    const Layout2 out{{big, 1}, {1, 1}, 0};
    // The input's shape product overflows; the storage check reports it.
    auto plan = plan_axis_reduction(in, 1, out, big, 1, kWidth, false);
    EXPECT_EQ(failure(plan),
              "kernel dispatch failed: layout rejected: Arithmetic overflow in layout calculations: layout shape product");
    // The scan planner fails the same way for the same input.
    auto scan = plan_axis_scan(in, 1, in, 1, 0, false, kWidth, false);
    EXPECT_EQ(failure(scan),
              "kernel dispatch failed: layout rejected: Arithmetic overflow in layout calculations: layout shape product");
}

TEST(ReductionWidth, PowersOfTwoOnly) {
    // Every power of two from 1 up to 2^31 passes, while 0, 3, 100 and the all-ones value fail.
    for (std::uint32_t w : {1u, 2u, 256u, 2147483648u}) EXPECT_TRUE(validate_reduction_width(w).ok()) << w;
    for (std::uint32_t w : {0u, 3u, 100u, 4294967295u}) {
        auto s = validate_reduction_width(w);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(),
                  "kernel dispatch failed: reduction block width " + std::to_string(w) + " must be a power of two");
    }
}

}  // namespace
