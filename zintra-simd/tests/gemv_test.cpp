/*
 * Tests the strided gemv kernels, plain (y += A x) and transposed (y += A^T x), against references
 * that reproduce each kernel's evaluation order for the instance's lane count, so results compare
 * bit for bit. A table pins both dimension checks. The main test sweeps column counts around the
 * lane width and strides with and without gaps, using guarded buffers so accesses past A or y
 * fault. Further tests cover masked tails at a page end, failed checks and accumulation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "test_support.hpp"
#include "zintra_simd/dispatch/gemv_strided.hpp"
#include "zintra_simd/dispatch/gemv_transpose_strided.hpp"
#include "zintra_simd_core/view.hpp"

namespace {

using namespace zintra_test;
using zintra_simd::dispatch::gemv_strided::dispatch_gemv_strided;
using zintra_simd::dispatch::gemv_transpose_strided::dispatch_gemv_transpose_strided;

struct Strided {
    std::size_t rows, cols, stride;
    // Floats spanned by A: the last row starts at stride * (rows - 1) and needs cols more. Rows 3,
    // cols 5, stride 9 gives 23, and no rows need none.
    std::size_t extent() const { return rows == 0 ? 0 : cols + stride * (rows - 1); }
};

// y + A x: lane l of a row chains the columns c = l (mod lanes) fused in
// ascending order, masked lanes add a zero product, the lanes fold by the
// instance's tree and one rounded addition lands in y.
std::vector<float> reference_gemv(const std::vector<float>& a, const std::vector<float>& x, std::vector<float> y,
                                  Strided s, std::size_t lanes) {
    // Number of lane-wide chunks, rounded up so the partial last chunk is included.
    const std::size_t chunks = (s.cols + lanes - 1) / lanes;
    for (std::size_t r = 0; r < s.rows; ++r) {
        std::vector<float> acc(lanes, 0.0f);
        for (std::size_t ch = 0; ch < chunks; ++ch) {
            for (std::size_t l = 0; l < lanes; ++l) {
                const std::size_t c = ch * lanes + l;
                // A masked lane still takes fmaf(0, 0, acc) because the kernel adds a zero product
                // there. A lane holding −0.0 becomes +0.0 after that step, so skipping it could
                // change the bits.
                acc[l] = c < s.cols ? std::fmaf(a[r * s.stride + c], x[c], acc[l]) : std::fmaf(0.0f, 0.0f, acc[l]);
            }
        }
        y[r] = y[r] + reduce_tree(acc.data(), lanes);
    }
    return y;
}

// y + A^T x: one chain per column over rows ascending, fused in whole-vector
// columns, rounded twice per step in the last cols % lanes columns.
std::vector<float> reference_gemv_t(const std::vector<float>& a, const std::vector<float>& x, std::vector<float> y,
                                    Strided s, std::size_t lanes) {
    // With 8 lanes and 13 columns, columns 0..7 use fmaf, and columns 8..12 round the product and
    // the sum separately.
    const std::size_t full = s.cols - s.cols % lanes;
    for (std::size_t j = 0; j < s.cols; ++j) {
        float t = y[j];
        for (std::size_t r = 0; r < s.rows; ++r) {
            const float av = a[r * s.stride + j];
            t = j < full ? std::fmaf(x[r], av, t) : t + (x[r] * av);
        }
        y[j] = t;
    }
    return y;
}

TEST(GemvChecks, StatusTable) {
    struct Case {
        const char* what;
        std::size_t a_len, x_len, y_len, rows, cols, stride;
        // Expected status for check_gemv_dimensions and for check_gemv_t_dimensions. x must cover
        // cols and y must cover rows for plain, and the reverse for transposed.
        std::uint8_t plain, transposed;
    };
    // rows 3, cols 5, stride 7: a needs 5 + 2 * 7 = 19.
    const Case cases[] = {
        {"exact fit", 19, 5, 3, 3, 5, 7, DONE, FAILED},
        {"transposed exact fit", 19, 3, 5, 3, 5, 7, FAILED, DONE},
        {"both vectors long", 19, 5, 5, 3, 5, 7, DONE, DONE},
        {"a one short", 18, 5, 5, 3, 5, 7, FAILED, FAILED},
        {"stride cols - 1", 100, 5, 5, 3, 5, 4, FAILED, FAILED},
        {"stride far above cols", 5 + 2 * 1000, 5, 5, 3, 5, 1000, DONE, DONE},
        {"no rows needs no a", 0, 5, 5, 0, 5, 5, DONE, DONE},
        {"stride product overflows", HUGE_SIZE, 5, 5, 3, 5, HUGE_SIZE / 2 + 1, FAILED, FAILED},
        {"extent sum overflows", HUGE_SIZE, 5, 5, 2, 5, HUGE_SIZE - 2, FAILED, FAILED},
        {"x short for plain", 19, 4, 5, 3, 5, 7, FAILED, DONE},
        {"y short for transposed", 19, 5, 4, 3, 5, 7, DONE, FAILED},
    };
    // Stride cols - 1 fails because rows would overlap. The two overflow rows make (rows - 1) *
    // stride, and then that plus cols, exceed the size type.
    for (const auto& c : cases) {
        EXPECT_EQ(zintra_simd_core::view::check_gemv_dimensions(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.stride),
                  c.plain)
            << c.what;
        EXPECT_EQ(
            zintra_simd_core::view::check_gemv_t_dimensions(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.stride),
            c.transposed)
            << c.what;
    }
}

using Gemv = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Gemv);

std::vector<Strided> shapes(std::size_t lanes) {
    std::vector<Strided> out;
    // Column counts straddle one lane width, four widths and 128. Row counts include 0 and 19,
    // which leaves rows after the multi-row blocks. Each shape runs dense (stride = cols) and with
    // a gap of 3 floats.
    for (std::size_t cols : {std::size_t{0}, std::size_t{1}, std::size_t{5}, lanes - 1, lanes, lanes + 1, 4 * lanes,
                             std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{300}}) {
        for (std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{19}}) {
            out.push_back({rows, cols, cols});
            out.push_back({rows, cols, cols + 3});
        }
    }
    return out;
}

using GemvKernel = std::uint8_t (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t,
                                   std::size_t, std::size_t, std::size_t);
using GemvReference = std::vector<float> (*)(const std::vector<float>&, const std::vector<float>&,
                                             std::vector<float>, Strided, std::size_t);

// Pairs each kernel with the reference that models its order, so one loop tests both.
struct GemvVariant {
    const char* name;
    GemvKernel kernel;
    GemvReference reference;
    bool transposed;  // x has rows elements and y cols, instead of the reverse
};

const GemvVariant GEMV_VARIANTS[] = {
    {"plain", dispatch_gemv_strided, reference_gemv, false},
    {"transposed", dispatch_gemv_transpose_strided, reference_gemv_t, true},
};

TEST_P(Gemv, MatchesTheKernelOrderAndLeavesGapsAlone) {
    for (const auto& variant : GEMV_VARIANTS) {
        for (const Strided s : shapes(lanes())) {
            // A's seed follows cols, so shapes get different matrices. Guarded A and y make any
            // access past their ends fault, and A, gaps included, must come back unchanged.
            const auto a0 = random_floats(s.extent(), 50 + s.cols);
            const auto x = random_floats(variant.transposed ? s.rows : s.cols, 51);
            const auto y0 = random_floats(variant.transposed ? s.cols : s.rows, 52);
            GuardedFloats a(a0);
            GuardedFloats y(y0);
            ASSERT_EQ(variant.kernel(a.data(), a.size(), x.data(), x.size(), y.data(), y.size(), s.rows, s.cols,
                                     s.stride),
                      DONE);
            EXPECT_TRUE(same_floats(y.values(), variant.reference(a0, x, y0, s, lanes())))
                << variant.name << " " << s.rows << "x" << s.cols << " stride " << s.stride;
            EXPECT_TRUE(same_floats(a.values(), a0));
        }
    }
}

TEST_P(Gemv, MaskedColumnsAreNotReadPastTheEnd) {
    // The last row ends at the inaccessible page, and so does x: a lane
    // beyond cols that touched memory would fault.
    const Strided s{3, 5, 9};
    const auto a0 = random_floats(s.extent(), 70);
    GuardedFloats a(a0);
    GuardedFloats x(random_floats(s.cols, 71));
    std::vector<float> y(s.rows, 0.0f);
    EXPECT_EQ(dispatch_gemv_strided(a.data(), a.size(), x.data(), x.size(), y.data(), y.size(), s.rows, s.cols,
                                    s.stride),
              DONE);
    EXPECT_TRUE(same_floats(y, reference_gemv(a0, x.values(), std::vector<float>(3, 0.0f), s, lanes())));
}

TEST_P(Gemv, FailedChecksLeaveYAlone) {
    const std::vector<float> a(64, 1.0f), x(8, 1.0f);
    std::vector<float> y(8, 2.0f);
    // Stride 4 is below cols 5, so both checks fail, and y must keep its 2.0 values.
    EXPECT_EQ(dispatch_gemv_strided(a.data(), a.size(), x.data(), x.size(), y.data(), y.size(), 3, 5, 4), FAILED);
    EXPECT_EQ(dispatch_gemv_transpose_strided(a.data(), a.size(), x.data(), x.size(), y.data(), y.size(), 3, 5, 4),
              FAILED);
    EXPECT_EQ(y, std::vector<float>(8, 2.0f));
}

TEST_P(Gemv, AccumulatesIntoY) {
    // cols = 2L + 3 with no gap gives each row two whole vectors and a masked tail of 3.
    const Strided s{6, 2 * lanes() + 3, 2 * lanes() + 3};
    const auto a = random_floats(s.extent(), 80);
    const auto x = random_floats(s.cols, 81);
    std::vector<float> y(s.rows, 0.25f);
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(dispatch_gemv_strided(a.data(), a.size(), x.data(), x.size(), y.data(), y.size(), s.rows, s.cols,
                                        s.stride),
                  DONE);
    }
    const auto once = reference_gemv(a, x, std::vector<float>(s.rows, 0.25f), s, lanes());
    // The second call must start from the first call's output, so the reference is applied twice.
    EXPECT_TRUE(same_floats(y, reference_gemv(a, x, once, s, lanes())));
}

}  // namespace
