/*
 * Exercises the F32 kernels: dot, tiled product, row-wise axpy, the two rotation forms and the
 * largest-magnitude index. Each is run under every SIMD dispatch instance that ScopedInstance can
 * force, skipping the rest. Results must match a double reference or the plain scalar loops bit
 * for bit. Mismatched lengths must throw InternalFault, and output must stay untouched when
 * extents do not fit the buffers.
 */
#include "pellam_ops/application/linalg/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "support/fault.hpp"
#include "matrix_fixture.hpp"
#include "zintra_simd/dispatch/testing.hpp"

namespace {

using pellam_ops::application::linalg::F32;
using zintra_simd::dispatch::Instance;
using zintra_simd::dispatch::testing::ScopedInstance;

constexpr Instance kInstances[] = {Instance::Avx512f, Instance::Avx2Fma, Instance::Portable};

TEST(Scalar, EveryInstanceComputesTheSameProducts) {
    const auto a = pellam_ops_test::random_dense(7, 19, 1);
    const auto b = pellam_ops_test::random_dense(19, 13, 2);
    const auto ref = pellam_ops_test::reference_product(a, b);
    for (Instance instance : kInstances) {
        ScopedInstance forced(instance);
        // Instances this machine cannot run are skipped rather than failed.
        if (!forced.forced()) continue;
        SCOPED_TRACE(static_cast<int>(instance));
        double dot = 0.0;
        for (std::size_t p = 0; p < 19; ++p) dot += double(a(0, p)) * double(a(1, p));
        // a is 7x19 row-major, so first(19) is row 0 and subspan(19, 19) is row 1, matching the
        // double loop above.
        EXPECT_NEAR(F32::dot_slice(std::span(a.values).first(19), std::span(a.values).subspan(19, 19)), dot, 1e-5);

        std::vector<float> c(7 * 13, 0.0f);
        // c = a·b with m = 7, n = 13 and k = 19.
        F32::tiled_gemm(a.values, b.values, c, 7, 13, 19);
        std::vector<float> rows(7 * 13, 0.0f);
        for (std::size_t p = 0; p < 19; ++p) {
            std::vector<float> alphas(7);
            for (std::size_t i = 0; i < 7; ++i) alphas[i] = a(i, p);
            // Adds a(i, p) times row p of b into row i for each of the 7 rows, building the same
            // product one inner index at a time.
            F32::axpy_rows(alphas, std::span(b.values).subspan(p * 13, 13), rows, 13, 7, 13);
        }
        for (std::size_t e = 0; e < c.size(); ++e) {
            // Error bound per entry: twice gamma(19) times the entry's magnitude from the
            // reference, which suits a 19-term sum.
            const double bound = 2 * pellam_ops_test::gamma(19) * ref.magnitude[e];
            EXPECT_NEAR(c[e], ref.value[e], bound);
            EXPECT_NEAR(rows[e], ref.value[e], bound);
        }
    }
}

TEST(Scalar, DifferentLengthsAreAnInternalFault) {
    std::vector<float> a(3), b(4);
    // Lengths 3 and 4 must raise the fault instead of running over the shorter span.
    EXPECT_THROW((void)F32::dot_slice(a, b), support::InternalFault);
    EXPECT_THROW(F32::axpy_slice(1.0f, a, b), support::InternalFault);
    EXPECT_THROW(F32::rotate_slices(0.6f, 0.8f, a, b), support::InternalFault);
    EXPECT_THROW(F32::rotate_slices_tau(0.6f, 0.375f, a, b), support::InternalFault);
}

TEST(Scalar, RotationsGiveThePlainLoopsBitsOnEveryInstance) {
    const auto x0 = pellam_ops_test::random_dense(1, 37, 3).values;
    const auto y0 = pellam_ops_test::random_dense(1, 37, 4).values;
    // c² + s² = 1 and tau = 0.96 / 1.28 = 0.75. In the tau form s·tau = 1 − c, so it is the same
    // rotation in exact arithmetic but rounds differently.
    const float c = 0.28f, s = 0.96f, tau = s / (1.0f + c);
    std::vector<float> want_x(37), want_y(37), want_tau_x(37), want_tau_y(37);
    for (std::size_t i = 0; i < 37; ++i) {
        want_x[i] = c * x0[i] - s * y0[i];
        want_y[i] = y0[i] * c + x0[i] * s;
        want_tau_x[i] = x0[i] - s * (y0[i] + tau * x0[i]);
        want_tau_y[i] = y0[i] + s * (x0[i] - tau * y0[i]);
    }
    for (Instance instance : kInstances) {
        ScopedInstance forced(instance);
        if (!forced.forced()) continue;
        SCOPED_TRACE(static_cast<int>(instance));
        std::vector<float> x = x0, y = y0;
        F32::rotate_slices(c, s, x, y);
        // Exact equality: each instance must use the loop's operation order and rounding, with no
        // fused or reordered arithmetic.
        EXPECT_EQ(x, want_x);
        EXPECT_EQ(y, want_y);
        x = x0, y = y0;
        F32::rotate_slices_tau(s, tau, x, y);
        EXPECT_EQ(x, want_tau_x);
        EXPECT_EQ(y, want_tau_y);
    }
}

TEST(Scalar, TheFirstLargestMagnitudeOnEveryInstance) {
    std::vector<float> x = pellam_ops_test::random_dense(1, 41, 5).values;
    x[3] = NAN;
    x[30] = -7.5f;
    x[36] = 7.5f;
    std::size_t first_part = 30;
    float best = 0.0f;
    for (std::size_t i = 0; i < 30; ++i)
        if (std::fabs(x[i]) > best) best = std::fabs(x[i]), first_part = i;
    for (Instance instance : kInstances) {
        ScopedInstance forced(instance);
        if (!forced.forced()) continue;
        SCOPED_TRACE(static_cast<int>(instance));
        // The 7.5 at 30 and 36 tie, and the earlier index wins; the NaN at 3 never counts as
        // largest.
        EXPECT_EQ(F32::max_abs_index(x), 30U);
        EXPECT_EQ(F32::max_abs_index(std::span(x).first(30)), first_part);
        // No entry exceeds zero in magnitude, so the result is the length, 3, just as the
        // reference loop starts at 30.
        EXPECT_EQ(F32::max_abs_index(std::vector<float>{0.0f, NAN, -0.0f}), 3U);
        // An empty span gives 0, which is again its length.
        EXPECT_EQ(F32::max_abs_index({}), 0U);
    }
}

TEST(Scalar, ExtentsThatDoNotFitChangeNothing) {
    // Twice kHuge wraps past the largest size_t, so any stride or row count of kHuge overflows a
    // product.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max() / 2 + 2;
    const std::vector<float> x(8, 1.0f), alphas(8, 1.0f);
    struct Case {
        const char* name;
        std::size_t y_len, row_stride, rows, cols;
    };
    const Case cases[] = {
        {"row stride below cols", 64, 3, 2, 4},
        {"y too short", 10, 8, 2, 4},
        {"rows beyond alphas", 128, 8, 9, 4},
        {"cols beyond x", 128, 9, 2, 9},
        {"row offset overflows", 64, kHuge, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> y(c.y_len, 5.0f);
        F32::axpy_rows(alphas, x, y, c.row_stride, c.rows, c.cols);
        // Each bad extent must leave every entry of y at 5, with no partial write.
        EXPECT_EQ(y, std::vector<float>(c.y_len, 5.0f));
    }

    std::vector<float> c(16, 5.0f);
    F32::tiled_gemm(x, x, c, kHuge, 2, 2);  // m * n overflows
    F32::tiled_gemm(x, x, c, 2, 2, 5);      // a holds fewer than m * k
    F32::tiled_gemm(x, x, c, 5, 4, 1);      // c holds fewer than m * n
    EXPECT_EQ(c, std::vector<float>(16, 5.0f));
}

}  // namespace
