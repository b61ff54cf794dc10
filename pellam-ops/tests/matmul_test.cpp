/*
 * Checks matmul against a double-precision reference product for many operand and output layouts
 * built by the matrix fixture. The tests read probe::last_route() after a call to see which route,
 * transposition, temporary and parallelism that call took. Each result must lie within
 * gamma(k)·Σ|a||b| of the reference, and NaN padding around the output must come back bit for bit.
 * Further tests cover zero coefficients against infinite or NaN entries, equal bits whatever the
 * threading, refused calls writing nothing, an output placed over its own operands, and empty
 * products.
 */
#include "pellam_ops/application/linalg/matmul.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pellam_ops/application/linalg/matmul_probe.hpp"
#include "sorvan_executor/hybrid.hpp"
#include "matrix_fixture.hpp"

namespace {

using namespace pellam_ops::application::linalg::matmul;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam::domain::layout::Layout;
using pellam_ops_test::Dense;
using pellam_ops_test::StoredView;
using probe::Route;

// NaN fills both the output's logical elements and its padding, so an element that matmul fails to
// write, or writes out of place, shows in the result.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The stored view of `m` named `kind` (see stored_views).
StoredView stored(const Dense& m, const std::string& kind) {
    // stored_views builds every layout of m, and the matching one is moved out of that temporary
    // vector.
    for (StoredView& v : pellam_ops_test::stored_views(m))
        if (v.name == kind) return std::move(v);
    // An unknown kind records a failure but returns an empty view, so the rest of the test still
    // runs.
    ADD_FAILURE() << "no layout " << kind;
    return {};
}

// The logical matrix a stored view holds.
Dense read(const StoredView& v) {
    // Each element is read through the view's own accessor, so the layout's strides and offset are
    // applied by the library rather than recomputed here.
    const auto [r, c] = v.layout.shape;
    Dense d{r, c, std::vector<float>(r * c)};
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j) d(i, j) = *v.view().get(i, j).value();
    return d;
}

// Gives matmul a writable destination over the stored view's own storage, so a later read(out)
// sees what matmul wrote.
ArrayViewMut<float> writable(StoredView& v) { return ArrayViewMut<float>(v.storage, v.layout); }

// Comparing bit patterns lets NaN equal NaN and tells −0 from +0, so equality here is exact rather
// than numeric.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (float x : values) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// One routing expectation. The operand and output layouts are named by stored_views kind,
// transposed means the product is formed as outᵀ = bᵀaᵀ, and temporary means the result is built
// elsewhere and then copied into out.
struct RouteCase {
    const char* a;
    const char* b;
    const char* out;
    Route route;
    bool transposed = false;
    bool temporary = false;
};

TEST(Matmul, RoutesByLayout) {
    const RouteCase cases[] = {
        {"row_major", "column_major", "row_major", Route::Dot},
        {"column_major", "row_major", "row_major", Route::Outer},
        {"row_major", "row_major", "row_major", Route::Cc},
        {"offset", "offset", "offset", Route::Cc},
        {"column_major", "column_major", "row_major", Route::General},
        {"strided", "row_major", "row_major", Route::General},
        {"row_major", "strided", "offset", Route::General},
        {"reversed_rows", "column_major", "row_major", Route::General},
        // A column-major out takes out^T = b^T a^T.
        {"row_major", "row_major", "column_major", Route::General, true},
        {"column_major", "column_major", "column_major", Route::Cc, true},
        {"row_major", "column_major", "column_major", Route::Dot, true},
        {"column_major", "row_major", "column_major", Route::Outer, true},
        // Any other out receives the row-major result through a temporary.
        {"row_major", "column_major", "strided", Route::Dot, false, true},
        {"row_major", "row_major", "reversed_rows", Route::Cc, false, true},
    };
    struct Shape {
        std::size_t m, k, n;
    };
    // 4x0x3 has an empty inner extent, so every output element must be exactly zero. The unit
    // extents make several layout classes coincide.
    for (Shape s : {Shape{5, 7, 6}, Shape{1, 9, 1}, Shape{6, 1, 5}, Shape{4, 0, 3}}) {
        const Dense a = pellam_ops_test::random_dense(s.m, s.k, 11);
        const Dense b = pellam_ops_test::random_dense(s.k, s.n, 12);
        const auto ref = pellam_ops_test::reference_product(a, b);
        for (const RouteCase& c : cases) {
            SCOPED_TRACE(std::string(c.a) + " x " + c.b + " -> " + c.out + " at " + std::to_string(s.m) + "x" +
                         std::to_string(s.k) + "x" + std::to_string(s.n));
            const StoredView va = stored(a, c.a), vb = stored(b, c.b);
            // The output's logical values all start as NaN, so the NEAR check below fails unless
            // matmul overwrote every one of them.
            StoredView out = stored(Dense{s.m, s.n, std::vector<float>(s.m * s.n, kNan)}, c.out);
            // Clears the recorded route so that last_route() reflects only this call.
            probe::reset();
            ASSERT_TRUE(matmul(va.view(), vb.view(), writable(out)));
            const auto taken = probe::last_route();
            // These small shapes are expected to run serially.
            EXPECT_FALSE(taken.parallel);
            // With a unit or empty extent several layout classes coincide;
            // the full-size case pins the route.
            if (s.m > 1 && s.k > 1 && s.n > 1) {
                EXPECT_EQ(taken.route, c.route);
                EXPECT_EQ(taken.transposed, c.transposed);
                EXPECT_EQ(taken.temporary, c.temporary);
            }
            const Dense got = read(out);
            for (std::size_t e = 0; e < got.values.size(); ++e) {
                // gamma(k) bounds the rounding of a float sum of k products. For k = 7 it is
                // 7·2⁻²⁴/(1 − 7·2⁻²⁴) ≈ 4.2e-7, scaled by Σ|a||b| for that element.
                EXPECT_NEAR(got.values[e], ref.value[e], pellam_ops_test::gamma(s.k) * ref.magnitude[e]) << e;
            }
            // Padding around the out elements keeps its NaN.
            const auto touched = stored(got, c.out).storage;
            // touched holds the correct result laid out with NaN padding in the same places as
            // out. Equal bits therefore mean matmul wrote the logical elements and nothing else.
            EXPECT_EQ(bits(out.storage), bits(touched));
        }
    }
}

// Layouts that reach the forms of the general route: a column of length m
// that is row-major but not dense (only with k = 1), and a 1 x n row with a
// column stride of 2, which is neither row- nor column-major.
StoredView sparse_column(const Dense& a) { return pellam_ops_test::laid_out(a, {1, 3}); }
// A row stride of 2·cols with a column stride of 2 puts a 1 x n row's elements two apart. That
// layout is neither row-major nor column-major.
StoredView spread_row(const Dense& b) { return pellam_ops_test::laid_out(b, {std::int64_t(2 * b.cols), 2}); }
// Adds the two fixture-free layouts to the stored_views names, so case tables can name all of them
// as strings.
StoredView as_kind(const Dense& d, const char* kind) {
    if (std::string(kind) == "sparse_column") return sparse_column(d);
    if (std::string(kind) == "spread_row") return spread_row(d);
    return stored(d, kind);
}

// A zero coefficient of a meets an infinite or NaN entry of b: the row-update
// routes skip the term, the dot products and the SIMD kernels do not. A NaN
// coefficient is never skipped.
TEST(Matmul, ZeroCoefficientsAreSkippedOnTheRowUpdateRoutes) {
    struct Case {
        const char* name;
        std::size_t m, k;
        const char* a;
        const char* b;
        // Whether out(0,1) is expected to stay finite when the zero coefficient meets the poisoned
        // entry.
        bool finite;
    };
    const Case cases[] = {
        {"dot", 3, 4, "row_major", "column_major", false},
        {"outer", 3, 4, "column_major", "row_major", true},
        {"cc", 3, 4, "row_major", "row_major", true},
        {"general row body", 1, 4, "strided", "row_major", true},
        {"general tiled kernel", 3, 4, "column_major", "column_major", false},
        {"general row-update kernel", 3, 1, "sparse_column", "spread_row", false},
        {"general packed kernel", 130, 1, "sparse_column", "spread_row", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last inner index p is poisoned. a(0,p) = 0 meets b(p,1) = poison, so only
        // out(0,1) sees 0·inf or 0·NaN, which gives NaN unless that term is skipped.
        const std::size_t p = c.k - 1;
        for (float poison : {kInf, kNan}) {
            Dense a = pellam_ops_test::random_dense(c.m, c.k, 3);
            Dense b = pellam_ops_test::random_dense(c.k, 5, 4);
            a(0, p) = 0.0f;
            b(p, 1) = poison;
            const StoredView va = as_kind(a, c.a), vb = as_kind(b, c.b);
            std::vector<float> out(c.m * 5);
            ASSERT_TRUE(matmul(va.view(), vb.view(), ArrayViewMut<float>(out, Layout<2>{{c.m, 5}, {5, 1}, 0})));
            EXPECT_EQ(std::isfinite(out[1]), c.finite);
            // out(0,0) uses b(p,0), which is finite, so it must stay finite on every route.
            EXPECT_TRUE(std::isfinite(out[0]));
        }
        Dense a = pellam_ops_test::random_dense(c.m, c.k, 5);
        // A NaN coefficient multiplies the whole of row p of b, which is finite. Every element of
        // out's row 0 must be NaN, skipped or not.
        a(0, p) = kNan;
        const StoredView va = as_kind(a, c.a), vb = as_kind(pellam_ops_test::random_dense(c.k, 5, 6), c.b);
        std::vector<float> out(c.m * 5);
        ASSERT_TRUE(matmul(va.view(), vb.view(), ArrayViewMut<float>(out, Layout<2>{{c.m, 5}, {5, 1}, 0})));
        for (std::size_t j = 0; j < 5; ++j) EXPECT_TRUE(std::isnan(out[j]));
    }
}

// Every route, and every form of the general route, large enough to run in
// parallel: the same bits serially, in parallel and from a worker thread.
TEST(Matmul, ResultsDoNotDependOnTheThreads) {
    struct Case {
        const char* name;
        std::size_t m, k, n;
        const char* a;
        const char* b;
    };
    // Each size is large enough that matmul is expected to take its parallel path. The test
    // asserts this below.
    const Case cases[] = {
        {"dot", 100, 70, 90, "row_major", "column_major"},
        {"outer", 100, 70, 90, "column_major", "row_major"},
        {"cc", 100, 70, 90, "row_major", "row_major"},
        {"general tiled", 100, 70, 90, "column_major", "column_major"},
        {"general row updates", 100, 1, 2700, "sparse_column", "spread_row"},
        {"general packed", 256, 1, 1100, "sparse_column", "spread_row"},
        {"general rows", 150, 2100, 1, "strided", "row_major"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dense a = pellam_ops_test::random_dense(c.m, c.k, 21), b = pellam_ops_test::random_dense(c.k, c.n, 22);
        // A k x 1 b with column stride 7 stays row-major, so it is not
        // copied and the rows run one by one.
        const StoredView va = as_kind(a, c.a);
        // For "general rows" n = 1, and a column stride of 7 on a single column leaves b
        // row-major.
        const StoredView vb = c.n == 1 ? pellam_ops_test::laid_out(b, {1, 7}) : as_kind(b, c.b);
        // A dense row-major m x n output, shared by all three runs so their bits can be compared
        // element by element.
        const Layout<2> layout{{c.m, c.n}, {std::int64_t(c.n), 1}, 0};
        std::vector<float> parallel(c.m * c.n), serial(c.m * c.n);
        ASSERT_TRUE(matmul(va.view(), vb.view(), ArrayViewMut<float>(parallel, layout)));
        EXPECT_TRUE(probe::last_route().parallel);
        {
            // While keep is alive the call is expected to run serially. The scope ends it before
            // the comparisons.
            probe::ScopedSerial keep;
            ASSERT_TRUE(matmul(va.view(), vb.view(), ArrayViewMut<float>(serial, layout)));
            EXPECT_FALSE(probe::last_route().parallel);
        }
        // The split across threads must not change any element's order of summation, or the bits
        // would differ.
        EXPECT_EQ(bits(parallel), bits(serial));
        const auto ref = pellam_ops_test::reference_product(a, b);
        for (std::size_t e = 0; e < parallel.size(); ++e) {
            ASSERT_NEAR(parallel[e], ref.value[e], pellam_ops_test::gamma(c.k) * ref.magnitude[e]) << e;
        }

        // Inside a loop body every call runs inline, whichever thread it is on.
        constexpr std::size_t kCalls = 6;
        std::vector<std::vector<float>> inside(kCalls, std::vector<float>(c.m * c.n));
        // Runs kCalls matmul calls as the body of a loop on the global scheduler. A failed call
        // clears its vector, so the bits comparison then fails instead of passing on stale data.
        auto status = sorvan_executor::global().scheduler().for_each_indexed(
            sorvan_core::Priority::Normal, std::nullopt, kCalls, [&](std::size_t i) {
                if (!matmul(va.view(), vb.view(), ArrayViewMut<float>(inside[i], layout))) inside[i].clear();
            });
        ASSERT_TRUE(status);
        for (const auto& result : inside) EXPECT_EQ(bits(result), bits(parallel));
    }
}

// Each refused call returns its error and leaves every element of out's slice
// as it was.
TEST(Matmul, RefusedCallsWriteNothing) {
    const Dense a34 = pellam_ops_test::random_dense(3, 4, 1), b52 = pellam_ops_test::random_dense(5, 2, 2);
    const Dense b42 = pellam_ops_test::random_dense(4, 2, 3);
    // Builds a view over d.values with any layout, including ones that reach outside the values,
    // to provoke the storage errors below.
    const auto view = [](const Dense& d, Layout<2> layout) {
        return pellam::application::view::ArrayView<float>(d.values, layout);
    };
    const PellamError shape34x52 = ShapeMismatch{{3, 4}, {5, 2}};
    const PellamError shape34x42 = ShapeMismatch{{3, 4}, {4, 2}};
    const PellamError aliasing = StorageError{"matmul output layout must not contain zero-stride aliasing"};
    struct Case {
        const char* name;
        pellam::application::view::ArrayView<float> a, b;
        Layout<2> out;
        std::size_t out_len;
        PellamError error;
    };
    // Worked reaches for these cases. A 3x4 layout with row stride 5 reaches offset 2·5 + 3 = 13
    // over 12 values. Row stride −2 puts b's last row at −6. Offset 1 with strides {2,1} ends at 1
    // + 4 + 1 = 6. Strides {1,3} end at 2 + 3 = 5, and {4,2} at 8 + 2 = 10.
    const Case cases[] = {
        {"inner extents differ", a34.view(), b52.view(), {{3, 2}, {2, 1}, 0}, 6, shape34x52},
        {"out of the wrong shape", a34.view(), b42.view(), {{2, 3}, {3, 1}, 0}, 6, shape34x42},
        {"out of the wrong shape, column-major", a34.view(), b42.view(), {{3, 3}, {1, 3}, 0}, 9, shape34x42},
        {"a beyond its slice", view(a34, {{3, 4}, {5, 1}, 0}), b42.view(), {{3, 2}, {2, 1}, 0}, 6,
         StorageError{"storage length 12 does not cover layout physical offsets 0..=13"}},
        {"b below its slice", a34.view(), view(b42, {{4, 2}, {-2, 1}, 0}), {{3, 2}, {2, 1}, 0}, 6,
         StorageError{"layout accesses negative physical offset -6"}},
        {"row-major out beyond its slice", a34.view(), b42.view(), {{3, 2}, {2, 1}, 1}, 6,
         StorageError{"storage length 6 does not cover layout physical offsets 1..=6"}},
        {"column-major out beyond its slice", a34.view(), b42.view(), {{3, 2}, {1, 3}, 0}, 5,
         StorageError{"storage length 5 does not cover layout physical offsets 0..=5"}},
        {"strided out beyond its slice", a34.view(), b42.view(), {{3, 2}, {4, 2}, 0}, 8,
         StorageError{"storage length 8 does not cover layout physical offsets 0..=10"}},
        {"out rows on one another", a34.view(), b42.view(), {{3, 2}, {0, 1}, 0}, 6, aliasing},
        {"out columns on one another", a34.view(), b42.view(), {{3, 2}, {2, 0}, 0}, 6, aliasing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fill of 7 lets any write, even a partial one before the error, show in the comparison.
        std::vector<float> out(c.out_len, 7.0f);
        auto status = matmul(c.a, c.b, ArrayViewMut<float>(out, c.out));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error) << status.error().message();
        EXPECT_EQ(out, std::vector<float>(c.out_len, 7.0f));
    }
}

// a and b live in one buffer and out is placed over part of it: an out that
// reaches an operand's elements still receives a * b of the operands as they
// were; one that only shares the buffer takes its route directly.
TEST(Matmul, OutOverAnOperandGetsTheProductOfTheOriginal) {
    struct Case {
        const char* name;
        std::size_t n;
        const char* a;
        const char* b;
        bool out_over_b;  // else over a
        // With the operand's first element at offset O, out starts at O + shift in the shared
        // buffer.
        std::int64_t shift;  // out's first element relative to that operand's
        bool column_major_out;
        bool overlaps;
    };
    // For n = 6, shift 18 starts out halfway through a's 36 elements and runs on into b. For n =
    // 4, shift −15 makes out's 16 elements end on a's first element. Shift −16 ends one element
    // before a, so it overlaps nothing.
    const Case cases[] = {
        {"out is a, cc", 5, "row_major", "row_major", false, 0, false, true},
        {"out is a, dot, in parallel", 70, "row_major", "column_major", false, 0, false, true},
        {"out is b, outer", 5, "column_major", "row_major", true, 0, false, true},
        {"out is b, transposed", 5, "row_major", "column_major", true, 0, true, true},
        {"out half over a", 6, "row_major", "row_major", false, 18, false, true},
        {"out ends on a's first element", 4, "row_major", "row_major", false, -15, false, true},
        {"out just before a", 4, "row_major", "row_major", false, -16, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n, nn = n * n;
        const Dense a = pellam_ops_test::random_dense(n, n, 31), b = pellam_ops_test::random_dense(n, n, 32);
        const auto ref = pellam_ops_test::reference_product(a, b);
        // One buffer: n * n padding, then a, then b, then n * n padding.
        const StoredView va = stored(a, c.a), vb = stored(b, c.b);
        // The row- and column-major stored views used here hold exactly n·n values. a therefore
        // starts at nn and b at 2·nn, with NaN padding on either side.
        std::vector<float> buffer(nn, kNan);
        buffer.insert(buffer.end(), va.storage.begin(), va.storage.end());
        buffer.insert(buffer.end(), vb.storage.begin(), vb.storage.end());
        buffer.resize(buffer.size() + nn, kNan);
        const Layout<2> la{va.layout.shape, va.layout.strides, nn};
        const Layout<2> lb{vb.layout.shape, vb.layout.strides, 2 * nn};
        // The shift is negative in two cases. Converting it to size_t wraps, and the unsigned
        // addition wraps back to the intended offset.
        const std::size_t base = (c.out_over_b ? 2 * nn : nn) + std::size_t(c.shift);
        const auto s = std::int64_t(n);
        const Layout<2> lo = c.column_major_out ? Layout<2>{{n, n}, {1, s}, base} : Layout<2>{{n, n}, {s, 1}, base};
        const pellam::application::view::ArrayView<float> in_a(buffer, la), in_b(buffer, lb);
        ASSERT_TRUE(matmul(in_a, in_b, ArrayViewMut<float>(buffer, lo)));
        // A temporary is expected exactly when out reaches an operand's elements. Sharing only the
        // buffer must not force one.
        EXPECT_EQ(probe::last_route().temporary, c.overlaps);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // Reads each result element through out's own strides, because out may be
                // column-major.
                const float got = buffer[base + i * std::size_t(lo.strides[0]) + j * std::size_t(lo.strides[1])];
                ASSERT_NEAR(got, ref.value[i * n + j], pellam_ops_test::gamma(n) * ref.magnitude[i * n + j])
                    << i << ", " << j;
            }
    }
}

TEST(Matmul, EmptyProductsAndSingleAliasedRows) {
    const Dense a = pellam_ops_test::random_dense(1, 3, 1), b = pellam_ops_test::random_dense(3, 4, 2);
    const auto ref = pellam_ops_test::reference_product(a, b);
    // A zero row stride over one row aliases nothing.
    std::vector<float> out(4, kNan);
    // With a single row, a row stride of 0 never places two elements on one address, so this
    // output is accepted.
    ASSERT_TRUE(matmul(a.view(), b.view(), ArrayViewMut<float>(out, Layout<2>{{1, 4}, {0, 1}, 0})));
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(out[j], ref.value[j], 1e-6);

    // Products with zero rows or zero columns have no elements to write. The two 7s must survive.
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{0, 4}, {3, 0}}) {
        const Dense left = pellam_ops_test::random_dense(m, 3, 3), right = pellam_ops_test::random_dense(3, n, 4);
        std::vector<float> untouched(2, 7.0f);
        ASSERT_TRUE(matmul(left.view(), right.view(),
                           ArrayViewMut<float>(untouched, Layout<2>{{m, n}, {std::int64_t(n), 1}, 0})));
        EXPECT_EQ(untouched, std::vector<float>(2, 7.0f));
    }
}

}  // namespace
