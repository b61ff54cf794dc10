/*
 * Tests the overflow, bounds and storage checks of the strided layout helpers. Each case builds a
 * Layout from extents, strides and a base offset, or calls c_contiguous, broadcast or transpose,
 * and compares the result or the returned error with an exact value or message. Errors are
 * compared as whole PellamError values, so the kind and its carried reason or indices must both
 * match. Overflow cases use extents and strides near 2^62, 2^63 and the int64 limits, so that one
 * chosen product, sum or conversion is the first to leave its range.
 */
#include "pellam/domain/layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "support/fault.hpp"

namespace {

using namespace pellam::domain::layout;
using pellam::domain::error::OutOfBounds;
using pellam::domain::error::Overflow;
using pellam::domain::error::OverflowReason;
using pellam::domain::error::PellamError;

// 2^62 times 4 is 2^64, past the 64-bit size range, and 2^63 is one more than the largest int64,
// so it cannot be converted to a signed value.
constexpr std::size_t kTwo62 = std::size_t{1} << 62;
constexpr std::size_t kTwo63 = std::size_t{1} << 63;
// One more step beyond either limit overflows, so these serve as strides and offsets that fail on
// their first addition.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

template <class R>
std::string message_of(const R& r) {
    // A success yields "<ok>", so a call expected to fail can be checked against its exact message
    // in one comparison and still print something readable if it succeeds.
    return r ? std::string("<ok>") : r.error().message();
}

// One crafted input per reason; each must fail with exactly that reason.
TEST(LayoutOverflowTest, EveryReasonFromItsOwnComputation) {
    using Fails = std::function<PellamError()>;
    // Uses a storage of 2^20 elements, far more than any case needs, so only the overflow can
    // fail; every case is meant to fail, so its error is read directly.
    auto storage = [](Layout<2> l) { return l.validate_storage(1u << 20).error(); };
    auto offset_of = [](Layout<1> l, std::size_t i) {
        return l.physical_offset(std::array{i}).error();
    };
    // Each case pushes one step just past the int64 or size_t range. Extent 3 with stride 2^62
    // gives (3 - 1) * 2^62 = 2^63 for the bound product. The offset accumulations fail on kMin +
    // -1 and kMax + 1, and the offset product on index 2 * 2^62. kMax + 1 covers the base plus one
    // index. 2^63 as an extent, base offset or index fails its conversion. The shape product fails
    // on 2^62 * 4 even though the last extent is 0.
    const std::pair<OverflowReason, Fails> cases[] = {
        {OverflowReason::ShapeProduct,
         [] { return kernels::shape_size(std::array<std::size_t, 3>{kTwo62, 4, 0}).error(); }},
        {OverflowReason::DimensionBoundConversion,
         [] { return Layout<1>{{kTwo63 + 1}, {1}, 0}.validate_storage(10).error(); }},
        {OverflowReason::DimensionBoundMultiplication,
         [&] { return storage({{3, 1}, {std::int64_t{1} << 62, 1}, 0}); }},
        {OverflowReason::MinimumOffsetAccumulation,
         [&] { return storage({{2, 2}, {kMin, -1}, 0}); }},
        {OverflowReason::MaximumOffsetAccumulation,
         [&] { return storage({{2, 2}, {kMax, 1}, 0}); }},
        {OverflowReason::BaseOffsetConversion, [&] { return storage({{1, 1}, {1, 1}, kTwo63}); }},
        {OverflowReason::IndexConversion,
         [&] { return offset_of({{kTwo63 + 1}, {0}, 0}, kTwo63); }},
        {OverflowReason::OffsetMultiplication,
         [&] { return offset_of({{3}, {std::int64_t{1} << 62}, 0}, 2); }},
        {OverflowReason::OffsetAccumulation,
         [&] { return offset_of({{2}, {1}, std::size_t(kMax)}, 1); }},
        {OverflowReason::ContiguousDimensionConversion,
         [] { return c_contiguous({kTwo63}).error(); }},
        {OverflowReason::ContiguousStrideMultiplication,
         [] { return c_contiguous({kTwo62, 2}).error(); }},
    };
    for (const auto& [reason, fails] : cases) {
        // The reason text is streamed so that a failed iteration names the case that broke.
        EXPECT_EQ(fails(), PellamError(Overflow{reason})) << reason_text(reason);
    }
}

TEST(LayoutOverflowTest, BaseOffsetReasonAlsoFromPhysicalOffset) {
    // Index 0 adds nothing, so only the 2^63 base offset can fail, and physical_offset must report
    // the same reason that validate_storage does.
    Layout<1> l{{2}, {1}, kTwo63};
    EXPECT_EQ(l.physical_offset(std::array<std::size_t, 1>{0}).error(),
              PellamError(Overflow{OverflowReason::BaseOffsetConversion}));
}

TEST(ValidateStorageTest, EmptyLayoutPassesWhateverItsStridesAndOffset) {
    // A layout with a zero extent has no elements to reach, so even a zero-length storage must
    // pass, whatever its strides, its maximal base offset or extents whose product would overflow.
    const Layout<3> layouts[] = {
        {{0, 3, 4}, {kMax, kMin, 7}, std::numeric_limits<std::size_t>::max()},
        {{5, 0}, {0, 0, 0}, 100},
        {{kTwo62, kTwo62, 0}, {1, 1, 1}, 0},  // not even counted
    };
    for (const auto& l : layouts) EXPECT_TRUE(l.validate_storage(0).ok());
}

TEST(ValidateStorageTest, ReportsUncoveredAndNegativeOffsets) {
    struct Case {
        Layout<2> layout;
        std::size_t len;
        const char* message;  // empty: passes
    };
    // Extents {2, 3} with strides {3, 1} reach offsets 0 to 1*3 + 2*1 = 5, so length 6 passes and
    // 5 fails. With base 2 and stride -1 the columns reach 2, 1, 0, while base 1 reaches -1. Base
    // 4 with strides {3, 1} reaches 4 to 8 and needs length 9. A single element at offset 0 still
    // needs length 1.
    const Case cases[] = {
        {{{2, 3}, {3, 1}, 0}, 6, ""},
        {{{2, 3}, {3, 1}, 0}, 5,
         "Storage error: storage length 5 does not cover layout physical offsets 0..=5"},
        {{{1, 3}, {0, -1}, 2}, 3, ""},
        {{{1, 3}, {0, -1}, 1}, 3, "Storage error: layout accesses negative physical offset -1"},
        {{{4, 3}, {0, 1}, 0}, 3, ""},                  // broadcast rows
        {{{2, 2}, {1, 1}, 0}, 3, ""},                  // overlapping
        {{{2, 2}, {-2, 1}, 2}, 4, ""},                 // rows reversed
        {{{2, 2}, {3, 1}, 4}, 8,
         "Storage error: storage length 8 does not cover layout physical offsets 4..=8"},
        {{{1, 1}, {5, 5}, 0}, 0,
         "Storage error: storage length 0 does not cover layout physical offsets 0..=0"},
    };
    for (const auto& c : cases) {
        auto status = c.layout.validate_storage(c.len);
        EXPECT_EQ(status ? std::string() : status.error().message(), c.message);
    }
}

TEST(PhysicalOffsetTest, OffsetsAndErrors) {
    const Layout<2> l{{2, 5}, {5, 1}, 0};
    // 1 * 5 + 4 * 1 = 9.
    EXPECT_EQ(*l.physical_offset(std::array<std::size_t, 2>{1, 4}), 9u);
    // Index 5 equals extent 5, so it is out of bounds; the error carries both the index and the
    // shape.
    EXPECT_EQ(l.physical_offset(std::array<std::size_t, 2>{1, 5}).error(),
              PellamError(OutOfBounds{{1, 5}, {2, 5}}));
    // A three-coordinate index against a two-axis layout is also OutOfBounds, and the full index
    // is kept in the error.
    EXPECT_EQ(l.physical_offset(std::array<std::size_t, 3>{0, 0, 0}).error(),
              PellamError(OutOfBounds{{0, 0, 0}, {2, 5}}));
    const Layout<2> reversed{{2, 3}, {-3, -1}, 5};
    // 5 + 1 * -3 + 2 * -1 = 0, the lowest element of the reversed layout.
    EXPECT_EQ(*reversed.physical_offset(std::array<std::size_t, 2>{1, 2}), 0u);
    // 2 + 1 * -3 + 0 * 1 = -1, which is reported as a negative offset instead of being returned.
    const Layout<2> negative{{2, 3}, {-3, 1}, 2};
    EXPECT_EQ(message_of(negative.physical_offset(std::array<std::size_t, 2>{1, 0})),
              "Storage error: layout index accesses negative physical offset -1");
}

TEST(CContiguousTest, RowMajorStrides) {
    // Row-major strides are suffix products of the extents: for {2, 3, 4} they are 3 * 4 = 12,
    // then 4, then 1.
    EXPECT_EQ(*c_contiguous({2, 3, 4}), (Layout<3>{{2, 3, 4}, {12, 4, 1}, 0}));
    // The zero extent only enters strides to its left: 0 * 5 = 0 for axis 0, while axis 1 keeps 5.
    EXPECT_EQ(*c_contiguous({4, 0, 5}), (Layout<3>{{4, 0, 5}, {0, 5, 1}, 0}));
    EXPECT_EQ(*c_contiguous({7}), (Layout<1>{{7}, {1}, 0}));
    // A leading zero extent enters no stride, so the strides stay {3, 1}.
    EXPECT_EQ(*c_contiguous({0, 3}), (Layout<2>{{0, 3}, {3, 1}, 0}));
    // A product that overflows to the right of a zero extent still fails.
    EXPECT_EQ(c_contiguous({0, kTwo62, 4}).error(),
              PellamError(Overflow{OverflowReason::ContiguousStrideMultiplication}));
    // More than 2^63 - 1 elements fails on the last, stride-less product.
    EXPECT_TRUE(c_contiguous({kTwo62, 1}).ok());
    // Here the strides would be 2^62 and 1, both in range; only the element count 2 * 2^62 = 2^63
    // overflows.
    EXPECT_FALSE(c_contiguous({2, kTwo62}).ok());
}

TEST(BroadcastTest, StretchesExtentOneAxes) {
    const Layout<2> row{{1, 3}, {3, 1}, 4};
    // The extent-1 axis stretched to 4 gets stride 0, so every row reads the same three elements;
    // the base offset 4 and the other axis are unchanged.
    EXPECT_EQ(*broadcast(row, {4, 3}), (Layout<2>{{4, 3}, {0, 1}, 4}));
    // Stretching an extent-1 axis to 0 is accepted and still zeroes its stride.
    EXPECT_EQ(*broadcast(row, {0, 3}), (Layout<2>{{0, 3}, {0, 1}, 4}));
    // Only extent-1 axes may change, so extent 2 cannot become 4.
    EXPECT_EQ(message_of(broadcast(Layout<2>{{2, 3}, {3, 1}, 0}, {4, 3})),
              "Incompatible broadcast: from [2, 3] to [4, 3]");
    // Extent 0 is not extent 1, so it cannot grow to 1.
    EXPECT_EQ(message_of(broadcast(Layout<1>{{0}, {1}, 0}, {1})),
              "Incompatible broadcast: from [0] to [1]");
    EXPECT_EQ(*broadcast(Layout<1>{{1}, {1}, 0}, {6}), (Layout<1>{{6}, {0}, 0}));
}

TEST(TransposeTest, SwapsOrRefusesAxes) {
    const Layout<2> l{{2, 3}, {3, 1}, 7};
    // Extents and strides are permuted together, and the base offset 7 is kept.
    EXPECT_EQ(*transpose(l, {1, 0}), (Layout<2>{{3, 2}, {1, 3}, 7}));
    EXPECT_EQ(*transpose(l, {0, 1}), l);
    // A permutation must name each axis once, and every axis must be below the rank 2, in
    // whichever position it appears.
    EXPECT_EQ(message_of(transpose(l, {0, 0})),
              "Storage error: Duplicate axis 0 in transposition");
    EXPECT_EQ(message_of(transpose(l, {2, 0})),
              "Storage error: Axis 2 out of range for transposition");
    EXPECT_EQ(message_of(transpose(l, {1, 5})),
              "Storage error: Axis 5 out of range for transposition");
}

TEST(ZeroStrideAliasingTest, OnlyRepeatedElementsAlias) {
    struct Case {
        Layout<2> layout;
        bool aliases;
    };
    // Aliasing is expected only where a zero-stride axis has an extent above 1 in a layout that
    // has elements. A zero stride on an extent-1 axis, or in a zero-size layout, does not alias.
    const Case cases[] = {
        {{{4, 3}, {0, 1}, 0}, true},
        {{{3, 4}, {1, 0}, 0}, true},
        {{{1, 3}, {0, 1}, 0}, false},
        {{{0, 3}, {0, 0}, 0}, false},
        {{{2, 3}, {3, 1}, 0}, false},
        {{{2, 2}, {1, 1}, 0}, false},  // overlap without a zero stride is not this test's concern
    };
    for (const auto& c : cases) EXPECT_EQ(has_zero_stride_aliasing(c.layout), c.aliases);
}

TEST(ZeroStrideAliasingTest, UncountableShapeIsAFault) {
    try {
        (void)has_zero_stride_aliasing(Layout<2>{{kTwo62, 8}, {0, 1}, 0});
        FAIL() << "expected an internal fault";
    } catch (const support::InternalFault& f) {
        EXPECT_EQ(f.message,
                  "layout shape product must fit in usize: Overflow { reason: \"layout shape "
                  "product\" }");
    }
}

TEST(RowMajorTest, ExtentOneAxesIgnoreTheirStride) {
    // Extent-1 axes are skipped, so their strides (99 here, -4 below) never matter, and a nonzero
    // base offset is allowed.
    EXPECT_TRUE((Layout<2>{{1, 3}, {99, 1}, 5}).is_row_major());
    EXPECT_TRUE((Layout<3>{{2, 1, 3}, {3, -4, 1}, 0}).is_row_major());
    // The remaining strides must be the row-major suffix products: {3, 2} needs {2, 1} and {2, 3}
    // needs {3, 1}, so {1, 3} and {4, 1} fail.
    EXPECT_FALSE((Layout<2>{{3, 2}, {1, 3}, 0}).is_row_major());
    EXPECT_FALSE((Layout<2>{{2, 3}, {4, 1}, 0}).is_row_major());
}

}  // namespace
