/*
 * Tests the CSR matrix type in three directions: from_parts checks raw arrays and reports the
 * first failed check as an error, from_dense builds the arrays from any strided 2-D view, and
 * to_dense expands them back to a row-major array. The failure helper reduces a from_parts result
 * to either "<ok>" or its error text, so cases compare plain strings. Round trips and comparisons
 * against a row-major copy tie the two directions together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pellam/application/constructors.hpp"
#include "pellam/application/view.hpp"
#include "pellam_ops/application/sparse/csr.hpp"
#include "support/fault.hpp"

namespace {

using pellam::application::view::ArrayView;
using pellam::domain::layout::Layout;
using pellam_ops::application::sparse::CsrMatrix;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Makes nrows + 1 wrap in the first case; as ncols it shows that no column count is checked
// against storage when nothing is stored.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Arrays in the order from_parts takes them, held by value so failure can move them in.
struct Parts {
    std::vector<float> values;
    std::vector<std::size_t> cols;
    std::vector<std::size_t> row_ptr;
    std::size_t nrows;
    std::size_t ncols;
};

// Gives "<ok>" on success, otherwise the error message, so accepted and refused inputs compare
// alike.
std::string failure(Parts p) {
    auto m = CsrMatrix::from_parts(std::move(p.values), std::move(p.cols), std::move(p.row_ptr), p.nrows, p.ncols);
    return m ? "<ok>" : m.error().message();
}

// Each case also breaks every later check, so the order of the checks shows.
TEST(CsrFromParts, ChecksRunInOrder) {
    const std::string prefix = "Storage error: invalid CSR: ";
    struct Case {
        Parts parts;
        std::string reason;
    };
    // For example the second case: nrows 2 needs three row_ptr entries but has two, and its cols
    // and values lengths also differ, so the length check must run before the cols/values check to
    // give this message.
    const std::vector<Case> cases = {
        {{{1}, {0, 0}, {5}, kMax, 1}, "nrows + 1 overflows usize"},
        {{{1}, {0, 0}, {0, 1}, 2, 1}, "row_ptr length must be nrows + 1"},
        {{{1}, {0, 0}, {1, 0, 2}, 2, 1}, "col_indices and values lengths differ"},
        {{{1, 2, 3}, {0, 0, 9}, {1, 0, 3}, 2, 1}, "row_ptr must start at 0 and end at nnz"},
        {{{1, 2, 3}, {0, 0, 9}, {0, 1, 4}, 2, 1}, "row_ptr must start at 0 and end at nnz"},
        {{{1, 2, 3}, {0, 0, 3}, {0, 2, 1, 3}, 3, 3}, "row_ptr must be non-decreasing"},
        {{{1, 2, 3}, {1, 1, 3}, {0, 2, 2, 3}, 3, 3}, "column index out of range"},
        {{{1, 2, 3}, {1, 1, 2}, {0, 2, 2, 3}, 3, 3}, "column indices in each row must be strictly increasing"},
        {{{1, 2, 3}, {2, 1, 0}, {0, 2, 2, 3}, 3, 3}, "column indices in each row must be strictly increasing"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.parts), prefix + c.reason);
}

TEST(CsrFromParts, AcceptsEmptyRowsAndNoRows) {
    // No rows needs only row_ptr {0}, whatever ncols is; two rows of no columns need {0, 0, 0}.
    EXPECT_EQ(failure({{}, {}, {0}, 0, kMax}), "<ok>");
    EXPECT_EQ(failure({{}, {}, {0, 0, 0}, 2, 0}), "<ok>");
    // A row ending where the next begins is no repeat across rows.
    auto m = CsrMatrix::from_parts({1, 2, 3}, {2, 0, 2}, {0, 1, 1, 3}, 3, 3);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->nnz(), 3u);
    // Row 0 holds column 2, giving index 2; row 1 is empty; row 2 holds columns 0 and 2, giving
    // indices 6 and 8.
    EXPECT_EQ(m->to_dense().storage().vec(), (std::vector<float>{0, 0, 1, 0, 0, 0, 2, 0, 3}));
}

TEST(CsrFromDense, DropsBothZerosKeepsNaN) {
    const std::vector<float> data{0, -0.0f, 1, kNaN, 0, 0};
    // Row-major 2 x 3. The -0.0 at (0, 1) compares equal to zero and is dropped; the NaN at (1, 0)
    // compares unequal to zero and is kept.
    const auto m = CsrMatrix::from_dense(ArrayView<float>(data, Layout<2>{{2, 3}, {3, 1}, 0}));
    ASSERT_EQ(m.nnz(), 2u);
    EXPECT_EQ(m.values()[0], 1.0f);
    EXPECT_TRUE(std::isnan(m.values()[1]));
    EXPECT_EQ(std::vector<std::size_t>(m.col_indices().begin(), m.col_indices().end()),
              (std::vector<std::size_t>{2, 0}));
    // One stored entry in each row.
    EXPECT_EQ(std::vector<std::size_t>(m.row_ptr().begin(), m.row_ptr().end()), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(m.nrows(), 2u);
    EXPECT_EQ(m.ncols(), 3u);

    // Round trip: stored values come back, -0.0 as +0.0.
    const auto dense = m.to_dense().storage().vec();
    // The dropped -0.0 is not stored, so to_dense fills its place with +0.0.
    EXPECT_FALSE(std::signbit(dense[1]));
    EXPECT_EQ(dense[2], 1.0f);
    EXPECT_TRUE(std::isnan(dense[3]));
}

TEST(CsrFromDense, EmptyExtents) {
    const std::vector<float> none;
    // 3 x 0 view: no entries, so row_ptr is nrows + 1 zeros.
    const auto no_cols = CsrMatrix::from_dense(ArrayView<float>(none, Layout<2>{{3, 0}, {0, 1}, 0}));
    EXPECT_EQ(std::vector<std::size_t>(no_cols.row_ptr().begin(), no_cols.row_ptr().end()),
              (std::vector<std::size_t>{0, 0, 0, 0}));
    EXPECT_EQ(no_cols.to_dense().shape(), (std::array<std::size_t, 2>{3, 0}));
    const auto no_rows = CsrMatrix::from_dense(ArrayView<float>(none, Layout<2>{{0, 4}, {4, 1}, 0}));
    EXPECT_EQ(no_rows.row_ptr().size(), 1u);
    EXPECT_EQ(no_rows.ncols(), 4u);
}

// Every view of a sparse 5 x 7 matrix stored in a larger span gives the
// matrix of its row-major copy.
TEST(CsrFromDense, AnyLayoutEqualsItsRowMajorCopy) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> value(-1, 1);
    // About a quarter of the 80 entries are nonzero; every layout below must fit inside the span,
    // which validate_storage confirms first.
    std::vector<float> span(80, 0.0f);
    for (float& x : span)
        if (gen() % 4 == 0) x = value(gen);
    const std::vector<Layout<2>> views = {
        {{5, 7}, {7, 1}, 3},    // row-major at an offset
        {{7, 5}, {1, 7}, 0},    // transposed
        {{5, 7}, {14, 2}, 1},   // every other column of every other row
        {{5, 7}, {7, -1}, 6},   // columns reversed
        {{5, 7}, {-7, 1}, 28},  // rows reversed
        {{1, 7}, {99, 1}, 2},   // a row of any row stride
        {{5, 1}, {3, 50}, 0},   // a column of any column stride
    };
    for (const Layout<2>& layout : views) {
        ASSERT_TRUE(layout.validate_storage(span.size()).ok());
        const ArrayView<float> view(span, layout);
        // The row-major copy is the reference each direct conversion must match exactly, values,
        // indices and row pointers alike.
        const auto copy = view.to_contiguous();
        const auto direct = CsrMatrix::from_dense(view);
        const auto from_copy = CsrMatrix::from_dense(ArrayView<float>(copy));
        EXPECT_TRUE(std::ranges::equal(direct.values(), from_copy.values()));
        EXPECT_TRUE(std::ranges::equal(direct.col_indices(), from_copy.col_indices()));
        EXPECT_TRUE(std::ranges::equal(direct.row_ptr(), from_copy.row_ptr()));
        EXPECT_EQ(direct.to_dense().storage().vec(), copy.storage().vec());
    }
}

TEST(CsrToDense, NoEntriesGiveZeros) {
    auto m = CsrMatrix::from_parts({}, {}, {0, 0, 0}, 2, 3);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->to_dense().storage().vec(), std::vector<float>(6, 0.0f));
}

// 4 x 2^62 elements wrap to 0 in a plain product: refused before any write.
TEST(CsrToDense, ElementCountBeyondAddressSpaceIsAFault) {
    // One entry at column 5 of row 0; 4 · 2^62 is 2^64, which a 64-bit product wraps to 0.
    auto m = CsrMatrix::from_parts({1}, {5}, {0, 1, 1, 1, 1}, 4, std::size_t{1} << 62);
    ASSERT_TRUE(m.ok());
    std::string fault = "<no fault>";
    try {
        (void)m->to_dense();
    } catch (const support::InternalFault& f) {
        fault = f.message;
    }
    // The fault's message starts with the name of the internal check that failed.
    EXPECT_TRUE(fault.starts_with("CSR dense shape is valid: ")) << fault;
}

}  // namespace
