/*
 * Exercises product planning for matrix products. The shape functions derive output shapes, and
 * map_layout narrows a 2-D layout into a MatrixLayout whose bytes() is eight 32-bit words. Each
 * plan function takes three layouts, their storage lengths and an alias flag. It returns an error,
 * an empty optional when the output has no elements, or a ProductDispatch with mapped layouts and
 * workgroup counts. Checks run in order: output shape, aliasing, storage coverage, zero-stride
 * output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarvok_core/domain/product_plan.hpp"

namespace {

using namespace tarvok_core::domain::planning;
using pellam::domain::layout::Layout;

// Row stride is the column count, so row_major(17, 5) has strides {5, 1}.
Layout<2> row_major(std::size_t rows, std::size_t cols, std::size_t offset = 0) {
    return Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, offset};
}

Layout<3> row_major3(std::size_t b, std::size_t rows, std::size_t cols) {
    // Batch stride is rows * cols: row_major3(4, 3, 5) has strides {15, 5, 1}.
    return Layout<3>{{b, rows, cols}, {static_cast<std::int64_t>(rows * cols), static_cast<std::int64_t>(cols), 1}, 0};
}

template <class T>
std::string failure(const T& r) {
    // Returns "<ok>" on success, so an unexpected success shows up as a message mismatch.
    return r.ok() ? "<ok>" : r.error().message();
}

TEST(ProductShapes, MatmulBatchedAndKron) {
    EXPECT_EQ(*matmul_output_shape({3, 0}, {0, 4}), (Shape2{3, 4}));
    EXPECT_EQ(failure(matmul_output_shape({2, 3}, {4, 5})),
              "kernel dispatch failed: matmul dimension mismatch: lhs [2, 3], rhs [4, 5]");

    // A batch of 1 on either side broadcasts to the other side's batch of 4.
    EXPECT_EQ(*batched_matmul_output_shape({1, 2, 3}, {4, 3, 5}), (Shape3{4, 2, 5}));
    EXPECT_EQ(*batched_matmul_output_shape({4, 2, 3}, {1, 3, 5}), (Shape3{4, 2, 5}));
    EXPECT_EQ(*batched_matmul_output_shape({0, 2, 3}, {0, 3, 5}), (Shape3{0, 2, 5}));
    // Refused: batch 0 against 1 (a batch of 1 does not broadcast to 0), batches 2 and 3, and
    // inner extents 3 and 4.
    for (auto [lhs, rhs] : {std::pair<Shape3, Shape3>{{0, 2, 3}, {1, 3, 5}}, {{2, 2, 3}, {3, 3, 5}},
                           {{2, 2, 3}, {2, 4, 5}}}) {
        auto r = batched_matmul_output_shape(lhs, rhs);
        EXPECT_FALSE(r.ok());
    }
    EXPECT_EQ(failure(batched_matmul_output_shape({0, 2, 3}, {1, 3, 5})),
              "kernel dispatch failed: batched matmul shape mismatch: lhs [0, 2, 3], rhs [1, 3, 5]");

    EXPECT_EQ(*kron_output_shape({2, 3}, {4, 5}), (Shape2{8, 15}));
    // 4294967296 * 4294967296 is 2^64, one past the range of a 64-bit size, so the row product is
    // refused.
    EXPECT_EQ(failure(kron_output_shape({4294967296ull, 1}, {4294967296ull, 1})),
              "kernel dispatch failed: Kronecker row count overflows usize: 4294967296 * 4294967296");
    EXPECT_EQ(failure(kron_output_shape({1, 4294967296ull}, {1, 4294967297ull})),
              "kernel dispatch failed: Kronecker column count overflows usize: 4294967296 * 4294967297");
}

TEST(MapLayout, NarrowsInOrderAndWritesThirtyTwoBytes) {
    // A row stride of -4 from offset 8 walks the rows backward: rows start at 8, 4 and 0.
    auto m = map_layout(Layout<2>{{3, 4}, {-4, 1}, 8});
    ASSERT_TRUE(m.ok()) << failure(m);
    EXPECT_EQ(*m, (MatrixLayout{3, 4, -4, 1, 8}));
    const auto bytes = m->bytes();
    std::uint32_t words[8];
    std::memcpy(words, bytes.data(), sizeof words);
    // The words are rows, cols, row stride, column stride and offset, with -4 stored as its two's
    // complement; words 5 to 7 are zero for a plain 2-D layout.
    const std::uint32_t expected[8] = {3, 4, 0xFFFFFFFCu, 1, 8, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;

    EXPECT_EQ(failure(map_layout(Layout<2>{{4294967296ull, 1}, {1, 1}, 0})),
              "kernel dispatch failed: dimension 4294967296 exceeds u32 range");
    EXPECT_EQ(failure(map_layout(Layout<2>{{1, 1}, {-2147483649ll, 1}, 0})),
              "kernel dispatch failed: stride -2147483649 exceeds i32 range");
    EXPECT_EQ(failure(map_layout(Layout<2>{{1, 1}, {1, 1}, 4294967296ull})),
              "kernel dispatch failed: offset 4294967296 exceeds u32 range");
}

TEST(MatmulPlan, GridCoversTheOutput) {
    // 17 x 5 times 5 x 17 gives 17 x 17 with 289 elements; two groups per axis cover 17 only
    // because the grid rounds the division up.
    auto plan = plan_matmul(row_major(17, 5), 85, row_major(5, 17), 85, row_major(17, 17), 289, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ((*plan)->groups_x, 2u);
    EXPECT_EQ((*plan)->groups_y, 2u);
    EXPECT_EQ((*plan)->lhs, (MatrixLayout{17, 5, 5, 1, 0}));

    // A reversed, transposed lhs: element (i, j) at 5 - i - 3 j... of a 2 x 3 buffer.
    const Layout<2> reversed{{3, 2}, {-1, -3}, 5};
    auto rev = plan_matmul(reversed, 6, row_major(2, 1), 2, row_major(3, 1), 3, false);
    ASSERT_TRUE(rev.ok()) << failure(rev);
    // Negative strides and the offset pass into the MatrixLayout unchanged; the span 0..=5 fits
    // the 6-element buffer.
    EXPECT_EQ((*rev)->lhs, (MatrixLayout{3, 2, -1, -3, 5}));
}

TEST(MatmulPlan, EmptyInnerExtentStillDispatches) {
    // lhs [3, 0] times rhs [0, 4]: the product is a 3 x 4 block of zeros,
    // which the kernel writes; the unread operands keep neutral layouts.
    auto plan = plan_matmul(Layout<2>{{3, 0}, {7, 9}, 100}, 0, row_major(0, 4), 0, row_major(3, 4), 12, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    ASSERT_TRUE(plan->has_value());
    // Offset 100 against a zero-length buffer is accepted: the lhs keeps its shape, but its
    // strides and offset become 0.
    EXPECT_EQ((*plan)->lhs, (MatrixLayout{3, 0, 0, 0, 0}));
    EXPECT_EQ((*plan)->groups_x, 1u);
    EXPECT_EQ((*plan)->groups_y, 1u);

    // With m or n zero there is nothing to write, so planning succeeds with no dispatch.
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 0}}) {
        auto none = plan_matmul(row_major(m, 5), 5 * m, row_major(5, n), 5 * n, row_major(m, n), m * n, false);
        ASSERT_TRUE(none.ok()) << failure(none);
        EXPECT_FALSE(none->has_value());
    }
}

TEST(MatmulPlan, ChecksInOrder) {
    struct Case {
        const char* name;
        Layout<2> out;
        std::size_t lhs_len;
        std::size_t out_len;
        bool alias;
        const char* message;
    };
    // Each case breaks two rules, so the expected message shows which check runs first; a 2 x 3
    // row-major lhs spans 6 elements, and out strides {0, 1} reach offset 3.
    const Case cases[] = {
        {"out shape before alias", row_major(3, 2), 6, 6, true,
         "kernel dispatch failed: matmul dimension mismatch: lhs [2, 3], rhs [3, 4], out [3, 2]"},
        {"alias before storage", row_major(2, 4), 5, 8, true,
         "kernel dispatch failed: output buffer must not alias either input buffer"},
        {"lhs storage", row_major(2, 4), 5, 8, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
         "offsets 0..=5"},
        {"out storage before zero stride", Layout<2>{{2, 4}, {0, 1}, 0}, 6, 3, false,
         "kernel dispatch failed: layout rejected: Storage error: storage length 3 does not cover layout physical "
         "offsets 0..=3"},
        {"zero-stride out", Layout<2>{{2, 4}, {0, 1}, 0}, 6, 4, false,
         "kernel dispatch failed: matmul output layout must not contain zero-stride aliasing"},
    };
    for (const auto& c : cases) {
        auto plan = plan_matmul(row_major(2, 3), c.lhs_len, row_major(3, 4), 12, c.out, c.out_len, c.alias);
        EXPECT_EQ(failure(plan), c.message) << c.name;
    }
    // With a single row, the zero row stride makes no two elements share an offset, so it is
    // accepted.
    auto unit_rows = plan_matmul(row_major(1, 3), 3, row_major(3, 4), 12, Layout<2>{{1, 4}, {0, 1}, 0}, 4, false);
    EXPECT_TRUE(unit_rows.ok()) << failure(unit_rows);
}

TEST(BatchedMatmulPlan, BroadcastBatchReusesTheSingleMatrix) {
    auto plan = plan_batched_matmul(row_major3(1, 2, 3), 6, row_major3(4, 3, 5), 60, row_major3(4, 2, 5), 40, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    ASSERT_TRUE(plan->has_value());
    const ProductDispatch& d = **plan;
    // The last two fields are batch stride and batch count: the broadcast lhs gets batch stride 0,
    // so all 4 batches read its one matrix; rhs and out step by 15 and 10.
    EXPECT_EQ(d.lhs, (MatrixLayout{2, 3, 3, 1, 0, 0, 4}));
    EXPECT_EQ(d.rhs, (MatrixLayout{3, 5, 5, 1, 0, 15, 4}));
    EXPECT_EQ(d.out, (MatrixLayout{2, 5, 5, 1, 0, 10, 4}));
    EXPECT_EQ(d.groups_x, 1u);
    EXPECT_EQ(d.groups_y, 1u);
    const auto bytes = d.rhs.bytes();
    std::uint32_t words[8];
    std::memcpy(words, bytes.data(), sizeof words);
    // In the byte image the batch stride and count occupy words 5 and 6, and word 7 stays zero.
    EXPECT_EQ(words[5], 15u);
    EXPECT_EQ(words[6], 4u);
    EXPECT_EQ(words[7], 0u);
}

TEST(BatchedMatmulPlan, ChecksAndEmptyCases) {
    EXPECT_EQ(failure(plan_batched_matmul(row_major3(2, 2, 3), 12, row_major3(2, 3, 5), 30, row_major3(2, 5, 2), 20,
                                          false)),
              "kernel dispatch failed: batched matmul shape mismatch: lhs [2, 2, 3], rhs [2, 3, 5], out [2, 5, 2]");
    EXPECT_EQ(failure(plan_batched_matmul(row_major3(2, 2, 3), 12, row_major3(2, 3, 5), 30, row_major3(2, 2, 5), 20,
                                          true)),
              "kernel dispatch failed: output buffer must not alias either input buffer");
    // An rhs length of 29 is one short of the 30 elements at offsets 0..=29.
    EXPECT_EQ(failure(plan_batched_matmul(row_major3(2, 2, 3), 12, row_major3(2, 3, 5), 29, row_major3(2, 2, 5), 20,
                                          false)),
              "kernel dispatch failed: layout rejected: Storage error: storage length 29 does not cover layout "
              "physical offsets 0..=29");
    // Row stride 0 across 2 rows puts both rows of each batch on the same elements.
    const Layout<3> zero_row_stride{{2, 2, 5}, {10, 0, 1}, 0};
    EXPECT_EQ(failure(plan_batched_matmul(row_major3(2, 2, 3), 12, row_major3(2, 3, 5), 30, zero_row_stride, 20,
                                          false)),
              "kernel dispatch failed: matmul output layout must not contain zero-stride aliasing");

    // Batches run side by side: an output whose batches share elements is refused.
    EXPECT_EQ(failure(plan_batched_matmul(row_major3(2, 2, 3), 12, row_major3(2, 3, 5), 30,
                                          Layout<3>{{2, 2, 5}, {0, 5, 1}, 0}, 10, false)),
              "kernel dispatch failed: matmul output layout must not contain zero-stride aliasing");

    auto none = plan_batched_matmul(row_major3(0, 2, 3), 0, row_major3(0, 3, 5), 0, row_major3(0, 2, 5), 0, false);
    ASSERT_TRUE(none.ok()) << failure(none);
    EXPECT_FALSE(none->has_value());
    // k = 0 still writes the zero products; the empty operands stay in place.
    auto inner_empty =
        plan_batched_matmul(row_major3(3, 2, 0), 0, row_major3(3, 0, 4), 0, row_major3(3, 2, 4), 24, false);
    ASSERT_TRUE(inner_empty.ok()) << failure(inner_empty);
    ASSERT_TRUE(inner_empty->has_value());
    // The empty lhs drops to zero strides and offset but keeps the batch count 3; out keeps its
    // real strides, with batch stride 2 * 4 = 8.
    EXPECT_EQ((*inner_empty)->lhs, (MatrixLayout{2, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ((*inner_empty)->out, (MatrixLayout{2, 4, 4, 1, 0, 8, 3}));
}

TEST(KronPlan, GridAndChecks) {
    // 2 x 3 kron 4 x 5 gives 8 x 15, which one group covers on each axis.
    auto plan = plan_kron(row_major(2, 3), 6, row_major(4, 5), 20, row_major(8, 15), 120, false);
    ASSERT_TRUE(plan.ok()) << failure(plan);
    EXPECT_EQ((*plan)->groups_x, 1u);
    EXPECT_EQ((*plan)->groups_y, 1u);
    EXPECT_EQ((*plan)->out, (MatrixLayout{8, 15, 15, 1, 0}));

    // Zero lhs rows make zero output rows, so there is no dispatch.
    auto empty = plan_kron(row_major(0, 3), 0, row_major(4, 5), 20, row_major(0, 15), 0, false);
    ASSERT_TRUE(empty.ok()) << failure(empty);
    EXPECT_FALSE(empty->has_value());

    EXPECT_EQ(failure(plan_kron(row_major(2, 3), 6, row_major(4, 5), 20, row_major(15, 8), 120, false)),
              "kernel dispatch failed: Kronecker output shape mismatch: lhs [2, 3], rhs [4, 5], out [15, 8]");
    EXPECT_EQ(failure(plan_kron(row_major(2, 3), 6, row_major(4, 5), 20, row_major(8, 15), 120, true)),
              "kernel dispatch failed: output buffer must not alias either input buffer");
    // Column stride 0 across 15 columns maps every column of a row to one element.
    EXPECT_EQ(failure(plan_kron(row_major(2, 3), 6, row_major(4, 5), 20, Layout<2>{{8, 15}, {15, 0}, 0}, 120, false)),
              "kernel dispatch failed: Kronecker output layout must not contain zero-stride aliasing");
}

}  // namespace
