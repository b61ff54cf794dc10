#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix_fixture.hpp"

namespace {

using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::matrix_function::matexp;
using pellam_ops_test::Dense;
using pellam_ops_test::dense;

std::vector<float> values(const pellam::application::array::Array<float, 2>& a) {
    return {a.as_slice().begin(), a.as_slice().end()};
}

std::vector<float> exp_of(const Dense& a) {
    auto result = matexp(a.view());
    EXPECT_TRUE(result) << result.error().message();
    return result ? values(*result) : std::vector<float>{};
}

// exp in double precision: Taylor series on a / 2^s with ||a / 2^s|| <= 1/8,
// then s squarings.
std::vector<double> reference_exp(const Dense& a) {
    const std::size_t n = a.rows;
    double norm = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(a(i, j));
        norm = std::max(norm, row);
    }
    int s = 0;
    while (norm > 0.125) norm /= 2, ++s;
    auto multiply = [n](const std::vector<double>& x, const std::vector<double>& y) {
        std::vector<double> z(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t j = 0; j < n; ++j) z[i * n + j] += x[i * n + p] * y[p * n + j];
        return z;
    };
    std::vector<double> scaled(n * n), term(n * n), sum(n * n);
    for (std::size_t e = 0; e < n * n; ++e) scaled[e] = std::ldexp(double(a.values[e]), -s);
    for (std::size_t i = 0; i < n; ++i) term[i * n + i] = sum[i * n + i] = 1.0;
    for (int k = 1; k <= 20; ++k) {
        term = multiply(term, scaled);
        for (std::size_t e = 0; e < n * n; ++e) sum[e] += term[e] /= k;
    }
    for (int step = 0; step < s; ++step) sum = multiply(sum, sum);
    return sum;
}

// ||got - want|| / ||want|| in the Frobenius norm.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
    double diff = 0, size = 0;
    for (std::size_t e = 0; e < want.size(); ++e) {
        diff += (got[e] - want[e]) * (got[e] - want[e]);
        size += want[e] * want[e];
    }
    return std::sqrt(diff / size);
}

TEST(Matexp, ZeroGivesTheIdentityExactly) {
    const std::vector<float> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(exp_of(dense(3, 3, std::vector<float>(9, 0.0f))), identity);
    auto empty = matexp(dense(0, 0, {}).view());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->shape(), (std::array<std::size_t, 2>{0, 0}));
}

// The 1 x 1 case in plain float arithmetic, the operations in the order the
// algorithm fixes: the approximant at x / 2^s, squared s times.
float scalar_exp(float x, int s) {
    const float c[7] = {1.0f, 0.5f, float(5.0 / 44), float(1.0 / 66), float(1.0 / 792), float(1.0 / 15840),
                        float(1.0 / 665280)};
    const float a = x * float(std::ldexp(1.0, -s));
    const float a2 = a * a, a4 = a2 * a2, a6 = a2 * a4;
    const float v = ((c[0] + c[2] * a2) + c[4] * a4) + c[6] * a6;
    const float u = a * ((c[1] + c[3] * a2) + c[5] * a4);
    float r = (1.0f / (v - u)) * (v + u);
    for (int step = 0; step < s; ++step) r = r * r;
    return r;
}

TEST(Matexp, ScalesOnlyANormAboveOneHalf) {
    struct Case {
        float x;
        int s;
    };
    for (Case c : {Case{0.5f, 0}, Case{-0.5f, 0}, Case{0.5000001f, 1}, Case{1.0f, 1}, Case{-3.0f, 3}}) {
        SCOPED_TRACE(c.x);
        const auto got = exp_of(dense(1, 1, {c.x}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(scalar_exp(c.x, c.s)));
        EXPECT_NEAR(got[0], std::exp(double(c.x)), 2e-6 * std::exp(double(c.x)));
    }
    // Row sums of exactly 0.5 in a larger matrix.
    const auto got = exp_of(dense(2, 2, {0.25f, 0.25f, 0.25f, 0.25f}));
    // exp([[t, t], [t, t]]) = I + (e^{2t} - 1) / 2 * ones.
    const double off = (std::exp(0.5) - 1) / 2;
    EXPECT_NEAR(got[0], 1 + off, 2e-7);
    EXPECT_NEAR(got[1], off, 2e-7);
}

TEST(Matexp, Failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const PellamError non_finite = StorageError{"matrix exponential requires finite entries"};
    const PellamError overflow = StorageError{"matrix exponential scaling exponent overflow"};
    struct Case {
        const char* name;
        Dense a;
        PellamError error;
    };
    const Case cases[] = {
        {"not square", dense(2, 3, {nan, 0, 0, 0, 0, 0}), ShapeMismatch{{2, 3}, {2, 2}}},
        {"NaN", dense(2, 2, {0, 0, 0, nan}), non_finite},
        {"infinity", dense(2, 2, {-inf, 0, 0, 0}), non_finite},
        {"row sum overflows", dense(2, 2, {3e38f, 3e38f, 0, 0}), overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stored : pellam_ops_test::stored_views(c.a)) {
            auto result = matexp(stored.view());
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// An exponential past the float range is handed back as computed, with
// entries that are not finite (the device routine refuses it), never as a
// finite value that describes nothing.
// The last four grow like e^(4e8), e^(4e8), e^100 and e^300 beside a norm of
// 1e21 or more, which scaled by that norm fall below the rounding of 1.
TEST(Matexp, PastTheFloatRange) {
    const Dense cases[] = {dense(1, 1, {100}),
                           dense(3, 3, {0, 1e30f, 0, 0, 0, 1e30f, 0, 0, 0}),
                           dense(2, 2, {-1.70093e21f, 4.3776e-16f, 0.0036196f, 4.45968e8f}),
                           dense(2, 2, {-1e21f, 0, 0, 4e8f}),
                           dense(2, 2, {-1e30f, 1, 1, 100}),
                           dense(2, 2, {-1e21f, 1, 1, 300})};
    for (const Dense& a : cases) {
        for (const auto& stored : pellam_ops_test::stored_views(a)) {
            auto result = matexp(stored.view());
            ASSERT_TRUE(result);
            const auto values = result->as_slice();
            EXPECT_FALSE(std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); }));
        }
    }
}

TEST(Matexp, ClosedForms) {
    // Nilpotent: exp(tN) = I + tN + t^2 N^2 / 2 for the 3 x 3 shift N.
    for (float t : {0.3f, 3.0f, 40.0f}) {
        SCOPED_TRACE(t);
        const auto got = exp_of(dense(3, 3, {0, t, 0, 0, 0, t, 0, 0, 0}));
        const std::vector<double> want{1, t, t * double(t) / 2, 0, 1, t, 0, 0, 1};
        EXPECT_LE(relative_error(got, want), 2e-6);
    }
    // Rotation generator: exp([[0, -th], [th, 0]]) = [[cos, -sin], [sin, cos]].
    for (float th : {0.5f, 1.0f, 2.5f, 10.0f}) {
        SCOPED_TRACE(th);
        const auto got = exp_of(dense(2, 2, {0, -th, th, 0}));
        const double c = std::cos(double(th)), s = std::sin(double(th));
        const std::vector<double> want{c, -s, s, c};
        for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR(got[e], want[e], 2e-6 * (1 + th));
    }
}

// exp([[a, b], [0, d]]) = [[e^a, b·(e^a − e^d) / (a − d)], [0, e^d]], the
// coupling b·e^a when a = d. With b far above a and d the norm alone asks
// for dozens of squarings, which wash e^a and e^d out below the rounding of
// b; balanced, the diagonal keeps its relative accuracy.
TEST(Matexp, TriangularMatricesWithAHugeCoupling) {
    struct Case {
        float a, b, d;
        bool lower;
    };
    for (Case c : {Case{-1, 1e8f, -2, false}, Case{1, 1e15f, 1, false}, Case{0.5f, -3e20f, -4, false},
                   Case{-1, 1e8f, -2, true}, Case{2, 1e-12f, 3, true}, Case{-20, 5e30f, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.d));
        const double ea = std::exp(double(c.a)), ed = std::exp(double(c.d));
        const double coupling = c.a == c.d ? c.b * ea : c.b * (ea - ed) / (double(c.a) - c.d);
        const Dense m = c.lower ? dense(2, 2, {c.a, 0, c.b, c.d}) : dense(2, 2, {c.a, c.b, 0, c.d});
        const std::vector<double> want = c.lower ? std::vector<double>{ea, 0, coupling, ed}
                                                 : std::vector<double>{ea, coupling, 0, ed};
        const auto got = exp_of(m);
        ASSERT_EQ(got.size(), 4u);
        for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR(got[e], want[e], 1e-5 * std::fabs(want[e])) << e;
    }
}

// exp of a 2 x 2 matrix with real eigenvalues far apart, in double:
// e^λ·(A − μ·I)/(λ − μ) + e^μ·(A − λ·I)/(μ − λ), the far eigenvalue μ from
// the discriminant without cancellation and the near one λ from det A / μ.
std::vector<double> two_by_two_exp(const Dense& m) {
    const double a = m(0, 0), b = m(0, 1), c = m(1, 0), d = m(1, 1);
    const double half = (a - d) / 2, root = std::sqrt(half * half + b * c);
    const double far = (a + d) / 2 + std::copysign(root, a + d), near = (a * d - b * c) / far;
    const double en = std::exp(near), ef = std::exp(far), gap = near - far;
    return {(en * (a - far) - ef * (a - near)) / gap, (en - ef) * b / gap, (en - ef) * c / gap,
            (en * (d - far) - ef * (d - near)) / gap};
}

// Norms of 1e6 to 3e38 whose exponential is made by an eigenvalue near 0:
// scaled by the norm it lies below the rounding of 1, and carried as a
// difference from the identity it keeps its digits. The shift takes out
// the slowest decay when every eigenvalue is negative. The bound leaves
// room for e^10's own condition, 10·ε.
TEST(Matexp, EigenvaluesFarBelowTheNorm) {
    const Dense cases[] = {
        dense(2, 2, {-1e21f, 0, 0, 1}),         dense(2, 2, {-1e21f, 0, 0, -10}),
        dense(2, 2, {-1e30f, 1, 1, 10}),        dense(2, 2, {-1e30f, 1, 1, -60}),
        dense(2, 2, {-1e21f, 5, 3, 1}),         dense(2, 2, {-1e21f, 1e3f, 1e-3f, 1}),
        dense(2, 2, {-1e20f, 1e-20f, 1e20f, 1}), dense(2, 2, {-1e6f, 1, 1, 1}),
        dense(2, 2, {2, -3e38f, 0, -3e38f}),     dense(2, 2, {-3e38f, 0, 1e-30f, 0.5f}),
    };
    for (const Dense& m : cases) {
        SCOPED_TRACE(std::to_string(m(0, 0)) + " " + std::to_string(m(0, 1)) + " " + std::to_string(m(1, 0)) + " " +
                     std::to_string(m(1, 1)));
        for (const auto& stored : pellam_ops_test::stored_views(m)) {
            auto result = matexp(stored.view());
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_LE(relative_error(values(*result), two_by_two_exp(m)), 2e-6);
        }
    }
}

TEST(Matexp, RandomMatricesAgainstADoublePrecisionReference) {
    for (std::size_t n : {2, 7, 30, 70}) {
        for (float norm : {0.4f, 1.5f, 5.0f}) {
            SCOPED_TRACE(std::to_string(n) + " at norm " + std::to_string(norm));
            Dense a = pellam_ops_test::random_dense(n, n, 400 + n);
            double largest = 0;
            for (std::size_t i = 0; i < n; ++i) {
                double row = 0;
                for (std::size_t j = 0; j < n; ++j) row += std::fabs(a(i, j));
                largest = std::max(largest, row);
            }
            for (float& x : a.values) x = float(x * norm / largest);
            EXPECT_LE(relative_error(exp_of(a), reference_exp(a)), 1e-5);
        }
    }
}

}  // namespace
