/*
 * Checks the strided-copy planner and the helpers that pack up to two dimensions into four-slot
 * u32 shapes and i32 strides for a kernel uniform. Shapes and strides are right-aligned, with
 * unused leading slots holding shape 1 and stride 0, and a value that does not narrow fails with
 * its number in the message. Meta::bytes is checked word by word, and plan_strided_copy is checked
 * for broadcast, offsets, empty outputs and the order in which it reports failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarvok_core/domain/strided_plan.hpp"

namespace {

using namespace tarvok_core::domain::planning;
using pellam::domain::layout::Layout;

// Contiguous rows x cols layout: row stride cols, column stride 1, starting at offset.
Layout<2> row_major(std::size_t rows, std::size_t cols, std::size_t offset = 0) {
    return Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, offset};
}

// Returns the error message of a result, or "<ok>" on success, so a mismatch prints readably.
template <class T>
std::string failure(const T& r) {
    return r.ok() ? "<ok>" : r.error().message();
}

TEST(PadShapeAndStrides, RightAlignedWithNarrowing) {
    EXPECT_EQ(*pad_shape<1>({7}), (std::array<std::uint32_t, 4>{1, 1, 1, 7}));
    EXPECT_EQ(*pad_shape<2>({2, 3}), (std::array<std::uint32_t, 4>{1, 1, 2, 3}));
    EXPECT_EQ(*pad_strides<1>({-2}), (std::array<std::int32_t, 4>{0, 0, 0, -2}));
    EXPECT_EQ(*pad_strides<2>({3, 1}), (std::array<std::int32_t, 4>{0, 0, 3, 1}));
    // 4294967296 is 2^32, one past the u32 maximum; -2147483649 is one below the i32 minimum.
    EXPECT_EQ(failure(pad_shape<2>({4294967296ull, 1})),
              "kernel dispatch failed: dimension 4294967296 exceeds u32 range");
    EXPECT_EQ(failure(pad_strides<2>({1, -2147483649ll})),
              "kernel dispatch failed: stride -2147483649 exceeds i32 range");
}

TEST(Meta, BytesFollowTheUniformLayout) {
    Meta m;
    m.shape = {1, 1, 2, 3};
    m.a_strides = {0, 0, 3, -1};
    m.b_strides = {0, 0, 0, 5};
    m.out_strides = {0, 0, 1, 2};
    m.offsets = {4, 0, 9, 6};
    const auto bytes = m.bytes();
    // Five groups of four 32-bit words, in the order shape, a strides, b strides, output strides,
    // offsets.
    static_assert(sizeof bytes == 80);
    std::uint32_t words[20];
    std::memcpy(words, bytes.data(), sizeof words);
    // Stride -1 appears as its two's-complement bit pattern 0xFFFFFFFF.
    const std::uint32_t expected[20] = {1, 1, 2, 3, 0, 0, 3, 0xFFFFFFFFu, 0, 0, 0, 5, 0, 0, 1, 2, 4, 0, 9, 6};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

TEST(StridedCopyPlan, BroadcastRowRepeats) {
    // One row broadcast to four rows gets stride 0 on the row axis, so every output row reads the
    // same three elements; the copy has no second operand, so b strides stay zero.
    const Layout<2> row{{1, 3}, {3, 1}, 0};
    auto plan = plan_strided_copy(row, 3, row_major(4, 3), 12, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    ASSERT_TRUE(plan->has_value());
    const Meta& m = **plan;
    EXPECT_EQ(m.shape, (std::array<std::uint32_t, 4>{1, 1, 4, 3}));
    EXPECT_EQ(m.a_strides, (std::array<std::int32_t, 4>{0, 0, 0, 1}));
    EXPECT_EQ(m.b_strides, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(m.out_strides, (std::array<std::int32_t, 4>{0, 0, 3, 1}));
    // The last offset is the output element count, 4 * 3 = 12.
    EXPECT_EQ(m.offsets, (std::array<std::uint32_t, 4>{0, 0, 0, 12}));
}

TEST(StridedCopyPlan, TransposedAndOffsetViews) {
    // The transpose of a row-major 2 x 3 matrix that starts at element 5.
    const Layout<2> transposed{{3, 2}, {1, 3}, 5};
    // Input starts at 5 in storage of 11, output at 1 in storage of 7; offsets carry 5 and 1, and
    // the last slot holds the 3 * 2 = 6 elements.
    auto plan = plan_strided_copy(transposed, 11, row_major(3, 2, 1), 7, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    EXPECT_EQ((*plan)->a_strides, (std::array<std::int32_t, 4>{0, 0, 1, 3}));
    EXPECT_EQ((*plan)->offsets, (std::array<std::uint32_t, 4>{5, 0, 1, 6}));
}

TEST(StridedCopyPlan, EmptyOutputPlansNothing) {
    for (auto out : {row_major(0, 3), row_major(4, 0)}) {
        // An output with any zero extent yields an empty optional, whatever the input.
        auto plan = plan_strided_copy(Layout<2>{{1, 1}, {0, 0}, 0}, 1, out, 0, false);
        ASSERT_TRUE(plan.ok()) << failure(plan);
        EXPECT_FALSE(plan->has_value());
    }
}

TEST(StridedCopyPlan, ChecksInOrder) {
    struct Case {
        const char* name;
        Layout<2> in;
        std::size_t in_len;
        Layout<2> out;
        std::size_t out_len;
        bool same;
        const char* message;
    };
    // Each case passes every earlier check, so the order is pinned: aliasing before broadcast,
    // input storage before the zero-stride output check, then output storage, offset narrowing and
    // stride narrowing.
    const Case cases[] = {
        {"alias first", row_major(2, 3), 6, row_major(4, 3), 12, true,
         "kernel dispatch failed: output buffer must not alias strided input"},
        {"broadcast", row_major(2, 3), 6, row_major(4, 3), 12, false,
         "kernel dispatch failed: layout rejected: Incompatible broadcast: from [2, 3] to [4, 3]"},
        {"input storage before zero-stride output", row_major(4, 3), 11, Layout<2>{{4, 3}, {0, 1}, 0}, 12, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 11 does not cover layout physical "
         "offsets 0..=11"},
        {"zero-stride output", row_major(4, 3), 12, Layout<2>{{4, 3}, {0, 1}, 0}, 12, false,
         "kernel dispatch failed: output layout must not contain zero-stride aliasing"},
        {"output storage", row_major(4, 3), 12, row_major(4, 3, 1), 12, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 12 does not cover layout physical "
         "offsets 1..=12"},
        {"input offset", row_major(1, 1, 4294967296ull), 4294967297ull, row_major(1, 1), 1, false,
         "kernel dispatch failed: input offset 4294967296 exceeds u32 range"},
        {"output offset", row_major(1, 1), 1, row_major(1, 1, 4294967296ull), 4294967297ull, false,
         "kernel dispatch failed: output offset 4294967296 exceeds u32 range"},
        {"stride", Layout<2>{{2, 1}, {2147483648ll, 1}, 0}, 2147483649ull, row_major(2, 1), 2, false,
         "kernel dispatch failed: stride 2147483648 exceeds i32 range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(plan_strided_copy(c.in, c.in_len, c.out, c.out_len, c.same)), c.message) << c.name;
    }
}

TEST(StridedCopyPlan, ExtentOneOutputMayHaveZeroStride) {
    const Layout<2> out{{1, 3}, {0, 1}, 0};
    // Stride 0 is accepted on an axis of extent 1, where only one output element lies along it.
    auto plan = plan_strided_copy(row_major(1, 3), 3, out, 3, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    EXPECT_TRUE(plan->has_value());
}

}  // namespace
