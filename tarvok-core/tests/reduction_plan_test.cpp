/*
 * Checks the planning helpers that turn element counts and layouts into dispatch parameters:
 * workgroup counts, block-width checks, multi-pass reduction plans, map-pass metadata and diagonal
 * views. Each test compares against exact values or an exact error message, so any change in
 * arithmetic or wording shows up here. Failures come back as failed results carrying a message,
 * except a zero group size, which throws an internal fault.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"

namespace {

using namespace tarvok_core::domain::planning;
using pellam::domain::layout::Layout;

// Returns the error message of a result, or "<ok>" on success, so a test that expects a message
// still prints something readable when the call unexpectedly succeeds.
template <class T>
std::string failure(const T& r) {
    return r.ok() ? "<ok>" : r.error().message();
}

TEST(WorkgroupCount, CeilingWithinThirtyTwoBits) {
    struct Case {
        std::uint64_t len;
        std::uint32_t groups;
    };
    // Counts are the ceiling of len / 256: 257 needs 2 groups, and 65535 * 256 + 1 needs 65536, so
    // nothing caps the count at 65535 here; the last case is the largest count that still fits in
    // u32.
    for (const Case c : {Case{0, 0}, {1, 1}, {256, 1}, {257, 2}, {65535ull * 256, 65535},
                         {65535ull * 256 + 1, 65536}, {4294967295ull * 256, 4294967295u}}) {
        auto r = workgroup_count(c.len, 256);
        ASSERT_TRUE(r.ok()) << c.len;
        EXPECT_EQ(*r, c.groups) << c.len;
    }
    // One element past 4294967295 * 256 needs 4294967296 groups, one more than u32 holds, so
    // planning fails and reports the length.
    EXPECT_EQ(failure(workgroup_count(4294967295ull * 256 + 1, 256)),
              "kernel dispatch failed: dispatch size 1099511627521 exceeds u32 workgroup range");
    // A zero workgroup size throws instead of returning a failed result.
    EXPECT_THROW((void)workgroup_count(1, 0), support::InternalFault);
}

TEST(BlockWidth, DeviceLimitAndShrinkingWidth) {
    EXPECT_TRUE(validate_kernel_width(1, 256).ok());
    EXPECT_TRUE(validate_kernel_width(256, 256).ok());
    EXPECT_TRUE(validate_full_reduction_width(2, 256).ok());
    EXPECT_EQ(failure(validate_kernel_width(100, 256)),
              "kernel dispatch failed: reduction block width 100 must be a power of two");
    EXPECT_EQ(failure(validate_full_reduction_width(0, 256)),
              "kernel dispatch failed: reduction block width 0 must be a power of two");
    EXPECT_EQ(failure(validate_kernel_width(512, 256)),
              "kernel dispatch failed: block width 512 exceeds the device limit of 256 invocations per workgroup");
    // Width 1 passes validate_kernel_width but not the full-reduction check, because a pass that
    // folds one element per group would never shrink the count.
    EXPECT_EQ(failure(validate_full_reduction_width(1, 256)),
              "kernel dispatch failed: reduction block width 1 must be at least 2");
    // plan_reduction_passes runs the same width check before planning anything.
    EXPECT_EQ(failure(plan_reduction_passes(10, 1)), "kernel dispatch failed: reduction block width 1 must be at least 2");
}

TEST(ReductionPasses, TreePassesThenOneFinal) {
    const ReductionPass final_pass{1, 1, true};
    struct Case {
        std::uint64_t n;
        std::uint32_t width;
        std::vector<ReductionPass> passes;
    };
    // Each pass leaves ceil(n / width) partials, and one final pass finishes once at most width *
    // width remain: 16777217 / 256 rounds up to 65537, still above 65536, so a second pass leaves
    // 257 before the final; with width 2, 5 becomes 3, which fits under 4. A single element needs
    // no pass.
    const Case cases[] = {
        {2, 256, {final_pass}},
        {256, 256, {final_pass}},
        {65536, 256, {final_pass}},
        {65537, 256, {{257, 257, false}, final_pass}},
        {16777216, 256, {{65536, 65536, false}, final_pass}},
        {16777217, 256, {{65537, 65537, false}, {257, 257, false}, final_pass}},
        {5, 2, {{3, 3, false}, final_pass}},
        {1, 256, {}},
    };
    for (const auto& c : cases) {
        auto r = plan_reduction_passes(c.n, c.width);
        ASSERT_TRUE(r.ok()) << failure(r);
        EXPECT_EQ(*r, c.passes) << c.n << " / " << c.width;
    }
}

TEST(MapPass, VectorsAndMatrices) {
    // The second operand walks backwards from offset 256 with stride -1. One dimension is
    // right-aligned into four slots, padding shape with 1 and b strides with 0, and offsets hold
    // a's start, b's start, the output start and the element count 257.
    auto dot = plan_map_pass<1>(Layout<1>{{257}, {1}, 0}, 257, Layout<1>{{257}, {-1}, 256}, 257);
    ASSERT_TRUE(dot.ok()) << failure(dot);
    ASSERT_TRUE(dot->has_value());
    EXPECT_EQ((*dot)->shape, (std::array<std::uint32_t, 4>{1, 1, 1, 257}));
    EXPECT_EQ((*dot)->b_strides, (std::array<std::int32_t, 4>{0, 0, 0, -1}));
    EXPECT_EQ((*dot)->out_strides, (std::array<std::int32_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ((*dot)->offsets, (std::array<std::uint32_t, 4>{0, 256, 0, 257}));

    // A broadcast operand: every row reads the same three elements.
    const Layout<2> rows{{4, 3}, {0, 1}, 2};
    // Stride 0 on the row axis makes every row read the three elements from offset 2; the padded a
    // strides keep that zero, and count() is 4 * 3 = 12.
    auto norm = plan_map_pass<2>(rows, 5, rows, 5);
    ASSERT_TRUE(norm.ok()) << failure(norm);
    EXPECT_EQ((*norm)->shape, (std::array<std::uint32_t, 4>{1, 1, 4, 3}));
    EXPECT_EQ((*norm)->a_strides, (std::array<std::int32_t, 4>{0, 0, 0, 1}));
    EXPECT_EQ((*norm)->count(), 12u);
}

TEST(MapPass, EmptyOperandChecksNothingElse) {
    // The first operand has zero rows, so the plan is empty even though its offset 99 lies outside
    // storage of length 0 and the second shape does not match.
    auto r = plan_map_pass<2>(Layout<2>{{0, 3}, {1, 1}, 99}, 0, Layout<2>{{5, 5}, {1, 1}, 0}, 0);
    ASSERT_TRUE(r.ok()) << failure(r);
    EXPECT_FALSE(r->has_value());
}

TEST(MapPass, Failures) {
    // The second shape [4] is broadcast to the first shape [3] and cannot be.
    EXPECT_EQ(failure(plan_map_pass<1>(Layout<1>{{3}, {1}, 0}, 3, Layout<1>{{4}, {1}, 0}, 4)),
              "kernel dispatch failed: layout rejected: Incompatible broadcast: from [4] to [3]");
    // Storage of 2 elements cannot hold offsets 0 to 2 of a three-element view.
    EXPECT_EQ(failure(plan_map_pass<1>(Layout<1>{{3}, {1}, 0}, 2, Layout<1>{{3}, {1}, 0}, 3)),
              "kernel dispatch failed: layout rejected: Storage error: storage length 2 does not cover layout physical "
              "offsets 0..=2");
    // 2^40 * 2^40 overflows 64 bits, so the shape product fails before storage length 1 is
    // compared.
    const std::size_t big = std::size_t{1} << 40;
    EXPECT_EQ(failure(plan_map_pass<2>(Layout<2>{{big, big}, {1, 1}, 0}, 1, Layout<2>{{big, big}, {1, 1}, 0}, 1)),
              "kernel dispatch failed: layout rejected: Arithmetic overflow in layout calculations: layout shape "
              "product");
    // The layout is valid in 64 bits, but its offset 2^32 does not fit the u32 offset slot.
    EXPECT_EQ(failure(plan_map_pass<1>(Layout<1>{{2}, {1}, 4294967296ull}, 4294967298ull, Layout<1>{{2}, {1}, 0}, 2)),
              "kernel dispatch failed: input offset 4294967296 exceeds u32 range");
}

TEST(DiagonalView, StrideIsRowPlusColumn) {
    // For a 3 x 3 view with strides {1, 3} the diagonal step is 1 + 3 = 4, and the start offset 2
    // carries over.
    auto transposed = diagonal_view(Layout<2>{{3, 3}, {1, 3}, 2});
    ASSERT_TRUE(transposed.ok());
    EXPECT_EQ(*transposed, (Layout<1>{{3}, {4}, 2}));
    // The stride sum INT64_MAX + 1 overflows, so the view is rejected.
    EXPECT_FALSE(diagonal_view(Layout<2>{{1, 1}, {INT64_MAX, 1}, 0}).ok());
}

}  // namespace
