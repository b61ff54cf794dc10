/*
 * Tests the host array path: from_vec and from_elem build row-major arrays, Array::create checks a
 * layout against its storage, and ArrayView::get reads one element. ElementIter walks a view in
 * row-major logical order, and to_contiguous copies a view into a fresh row-major array. Most
 * cases read kSix through different layouts, so each expected value can be traced by hand as
 * offset plus index times stride. Views whose layout reaches outside their slice are checked by
 * catching support::InternalFault and comparing its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/constructors.hpp"
#include "pellam/application/iter/element.hpp"
#include "pellam/application/view.hpp"
#include "support/fault.hpp"

namespace {

using pellam::application::array::Array;
using pellam::application::constructors::from_elem;
using pellam::application::constructors::from_vec;
using pellam::application::iter::element::ElementIter;
using pellam::application::view::ArrayView;
using pellam::domain::error::OutOfBounds;
using pellam::domain::error::PellamError;
using pellam::domain::layout::Layout;
using pellam::infrastructure::storage::vec::VecStorage;

// a..f as 1..6: the row-major 2 x 3 matrix [[1, 2, 3], [4, 5, 6]].
const std::vector<float> kSix{1, 2, 3, 4, 5, 6};

// Drains a view through ElementIter's range-for interface, so the tests compare logical order and
// not storage order.
std::vector<float> collect(const ArrayView<float>& view) {
    std::vector<float> out;
    for (float x : ElementIter(view)) out.push_back(x);
    return out;
}

// Runs f and returns the text of the internal fault it raises, or the marker text when it returns
// normally; exceptions of other types pass through.
template <class F>
std::string fault_message(F&& f) {
    try {
        f();
    } catch (const support::InternalFault& fault) {
        return fault.message;
    }
    return "<no fault>";
}

TEST(FromVecTest, RowMajorOrLengthMismatch) {
    auto a = from_vec<float, 2>({2, 3}, kSix);
    ASSERT_TRUE(a.ok());
    // For shape {2, 3} the last axis steps by 1 and the first by the row length 3.
    EXPECT_EQ(a->layout(), (Layout<2>{{2, 3}, {3, 1}, 0}));
    EXPECT_EQ(a->storage().vec(), kSix);

    auto short_vec = from_vec<float, 2>({2, 3}, {1, 2, 3, 4, 5});
    EXPECT_EQ(short_vec.error().message(),
              "Storage error: Vector length 5 does not match layout size 6");

    // Strides come from the extents alone, so an empty shape {0, 3} still gets {3, 1}.
    auto empty = from_vec<float, 2>({0, 3}, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->layout().strides, (std::array<std::int64_t, 2>{3, 1}));

    // 2^63 does not fit int64_t, so c_contiguous fails while converting that extent, before any
    // multiplication.
    EXPECT_EQ((from_vec<float, 1>({std::size_t{1} << 63}, {}).error().message()),
              "Arithmetic overflow in layout calculations: C-contiguous dimension conversion");
}

TEST(FromElemTest, FillsAndKeepsTheSignOfZero) {
    // Values are compared bit for bit because NaN never equals itself and -0.0 equals +0.0; only
    // bit_cast shows that the fill keeps the sign of zero and the NaN bits. -0.0 has its sign bit
    // set, so it cannot take the zero-filled path.
    for (float value : {-0.0f, 0.0f, 2.5f, std::nanf("")}) {
        auto a = from_elem<float, 2>({2, 2}, value);
        EXPECT_EQ(a.layout(), (Layout<2>{{2, 2}, {2, 1}, 0}));
        ASSERT_EQ(a.as_slice().size(), 4u);
        for (float x : a.as_slice()) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(value));
        }
    }
    EXPECT_TRUE((from_elem<float, 1>({0}, 1.0f).as_slice().empty()));
}

TEST(FromElemTest, UnservableShapeIsAFault) {
    // Strides are built from the last axis: run becomes 4, then 4 times 2^62 is 2^64, which
    // overflows int64_t, and from_elem turns that error into a fault.
    EXPECT_EQ(fault_message([] { (void)from_elem<float, 2>({std::size_t{1} << 62, 4}, 0.0f); }),
              "C-contiguous layout must construct: Overflow { reason: \"C-contiguous stride "
              "multiplication\" }");
}

TEST(CreateTest, AcceptsLongerStorageAndAnyValidLayout) {
    // Strides {1, 3} on shape {3, 2} reach offsets 0..=5, since 2*1 + 1*3 = 5, which is exactly
    // the six stored elements.
    auto transposed = Array<float, 2>::create({{3, 2}, {1, 3}, 0}, VecStorage<float>(kSix));
    ASSERT_TRUE(transposed.ok());
    EXPECT_EQ(transposed->shape(), (std::array<std::size_t, 2>{3, 2}));
    std::vector<float> longer(10, 1.0f);
    // Offset 1 with strides {2, 1} reaches 1..=4, inside ten elements; storage beyond the reach is
    // allowed.
    EXPECT_TRUE((Array<float, 2>::create({{2, 2}, {2, 1}, 1}, VecStorage<float>(longer))).ok());
    // Row-major {2, 3} reaches 3 + 2 = 5, past the last offset 2 of three elements.
    auto too_short = Array<float, 2>::create({{2, 3}, {3, 1}, 0}, VecStorage<float>({1, 2, 3}));
    EXPECT_EQ(too_short.error().message(),
              "Storage error: storage length 3 does not cover layout physical offsets 0..=5");
}

TEST(GetTest, ReadsThroughTheLayoutAndChecksTheSlice) {
    const ArrayView<float> transposed(kSix, {{3, 2}, {1, 3}, 0});
    // Index (0, 1) maps to 0*1 + 1*3 = 3, which holds 4, and (2, 0) maps to offset 2, which holds
    // 3.
    EXPECT_EQ(**transposed.get(0, 1), 4.0f);
    EXPECT_EQ(**transposed.get(2, 0), 3.0f);
    EXPECT_EQ(transposed.get(3, 0).error(), PellamError(OutOfBounds{{3, 0}, {3, 2}}));

    const std::vector<float> five{1, 2, 3, 4, 5};
    // The view is built over five elements although its layout reaches offset 5; get compares each
    // offset with the slice length, so (1, 1) at offset 4 is read while (1, 2) at offset 5 fails.
    const ArrayView<float> past_end(five, {{2, 3}, {3, 1}, 0});
    EXPECT_EQ(past_end.get(1, 2).error().message(),
              "Storage error: physical offset 5 exceeds backing slice length 5");
    EXPECT_EQ(**past_end.get(1, 1), 5.0f);
}

TEST(ElementIterTest, RowMajorOrderForEveryLayout) {
    const std::vector<float> seven{0, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        ArrayView<float> view;
        std::vector<float> expected;
    };
    // Each expected list follows offset plus index times stride. "Both reversed" starts at 5 and
    // steps -3 per row and -1 per column, visiting offsets 5, 4, 3, 2, 1, 0, while "zero column
    // stride" repeats offsets 1 and 4 three times each. The empty cases pass even with an offset
    // past empty storage, because an empty layout reaches nothing.
    const Case cases[] = {
        {"row-major", {kSix, {{2, 3}, {3, 1}, 0}}, {1, 2, 3, 4, 5, 6}},
        {"transposed", {kSix, {{3, 2}, {1, 3}, 0}}, {1, 4, 2, 5, 3, 6}},
        {"offset row", {seven, {{1, 3}, {3, 1}, 4}}, {4, 5, 6}},
        {"offset column", {seven, {{3, 1}, {2, 0}, 2}}, {2, 4, 6}},
        {"zero row stride", {kSix, {{2, 3}, {0, 1}, 0}}, {1, 2, 3, 1, 2, 3}},
        {"zero column stride", {kSix, {{2, 3}, {3, 0}, 1}}, {2, 2, 2, 5, 5, 5}},
        {"both reversed", {kSix, {{2, 3}, {-3, -1}, 5}}, {6, 5, 4, 3, 2, 1}},
        {"rows reversed", {kSix, {{2, 3}, {-3, 1}, 3}}, {4, 5, 6, 1, 2, 3}},
        {"single column", {kSix, {{6, 1}, {1, 1}, 0}}, {1, 2, 3, 4, 5, 6}},
        {"empty rows", {kSix, {{0, 3}, {3, 1}, 0}}, {}},
        {"empty strided", {kSix, {{2, 0}, {1, 2}, 0}}, {}},
        {"empty past the end", {{}, {{0, 4}, {4, 1}, 9}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(c.view), c.expected) << c.name;
        // The copy must hold the elements in the same logical order as the walk.
        EXPECT_EQ(c.view.to_contiguous().storage().vec(), c.expected) << c.name;
        // The walk is restartable: a second pass over a copy sees the same.
        ElementIter it(c.view);
        std::vector<float> via_next;
        while (const float* x = it.next()) via_next.push_back(*x);
        EXPECT_EQ(via_next, c.expected) << c.name;
        // An exhausted iterator keeps returning null on further calls.
        EXPECT_EQ(it.next(), nullptr);
    }
}

TEST(ElementIterTest, WorksWithStandardAlgorithms) {
    const ArrayView<float> a(kSix, {{3, 2}, {1, 3}, 0});
    const ArrayView<float> b(kSix, {{3, 2}, {2, 1}, 0});
    ElementIter ia(a);
    ElementIter ib(b);
    float dot = 0;
    // a walks the transposed order 1, 4, 2, 5, 3, 6 and b walks 1..6 row-major over the same
    // shape, so the loop pairs them position by position.
    for (auto x = ia.begin(), y = ib.begin(); x != ia.end(); ++x, ++y) dot += *x * *y;
    EXPECT_EQ(dot, 1 * 1 + 4 * 2 + 2 * 3 + 5 * 4 + 3 * 5 + 6 * 6);
    EXPECT_EQ(std::ranges::distance(ia), 6);
    EXPECT_EQ(*std::ranges::max_element(ia), 6.0f);
    std::vector<float> doubled(ia.begin(), ia.end());
    std::ranges::transform(doubled, doubled.begin(), [](float x) { return 2 * x; });
    EXPECT_EQ(doubled, (std::vector<float>{2, 8, 4, 10, 6, 12}));
}

TEST(ToContiguousTest, CopiesExactlyTheViewedElements) {
    const std::vector<float> data{9, 9, 1, 2, 3, 4, 9, 9};
    // Offset 2 skips the two leading 9s, and shape {2, 2} stops before the trailing ones; the copy
    // gets a row-major layout at offset 0.
    const ArrayView<float> view(data, {{2, 2}, {2, 1}, 2});
    auto a = view.to_contiguous();
    EXPECT_EQ(a.layout(), (Layout<2>{{2, 2}, {2, 1}, 0}));
    EXPECT_EQ(a.storage().vec(), (std::vector<float>{1, 2, 3, 4}));

    auto t = ArrayView<float>(kSix, {{3, 2}, {1, 3}, 0}).to_contiguous();
    EXPECT_EQ(t.layout(), (Layout<2>{{3, 2}, {2, 1}, 0}));

    const std::vector<float> signs{-0.0f, 0.0f};
    // Stride -1 with offset 1 reads +0.0 first and -0.0 second, so the copy must keep both the
    // order and the sign of zero.
    auto s = ArrayView<float>(signs, {{2, 1}, {-1, 1}, 1}).to_contiguous();
    EXPECT_TRUE(std::signbit(s.as_slice()[1]));
    EXPECT_FALSE(std::signbit(s.as_slice()[0]));
}

TEST(InvalidViewTest, ReadsOutsideTheSliceAreFaults) {
    const std::vector<float> three{1, 2, 3};
    struct Case {
        ArrayView<float> view;
        const char* fault;
    };
    // Each layout reaches past three elements in its own way: the row-major one needs four
    // elements, the column-strided one reaches offset 3 at (1, 1), the negative stride gives -4 at
    // (1, 1), and 2^62 times 8 overflows the element count. Walking and copying must raise the
    // same fault for each.
    const Case cases[] = {
        {{three, {{2, 2}, {2, 1}, 0}}, "element range 0..4 out of range for slice of length 3"},
        {{three, {{2, 2}, {1, 2}, 0}}, "index out of bounds: the len is 3 but the index is 3"},
        {{three, {{2, 2}, {1, -5}, 0}},
         "invariant: last index is valid: StorageError { reason: \"layout index accesses negative "
         "physical offset -4\" }"},
        {{three, {{std::size_t{1} << 62, 8}, {0, 1}, 0}},
         "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fault_message([&] { (void)collect(c.view); }), c.fault);
        EXPECT_EQ(fault_message([&] { (void)c.view.to_contiguous(); }), c.fault);
    }
}

}  // namespace
