#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "matrix_fixture.hpp"
#include "svd_reference.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/schur.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
using pellam_ops_test::kEps;
using lumbrel::types::Complex;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using namespace pellam_ops::application::linalg;

// max |Q·M·Qᵀ − A| relative to max |A|.
double similarity_error(const Dense& a, const std::vector<float>& q, const std::vector<float>& m) {
    const std::size_t n = a.rows;
    Wide qm = pellam_ops_test::product(pellam_ops_test::widen(q), false, pellam_ops_test::widen(m), false, n, n, n);
    Wide back = pellam_ops_test::product(qm, false, pellam_ops_test::widen(q), true, n, n, n);
    Wide wa = pellam_ops_test::widen(a.values);
    return pellam_ops_test::max_abs_diff(back, wa) / std::max(pellam_ops_test::max_abs(wa), 1e-300);
}

Dense companion(const std::vector<double>& roots) {
    // Coefficients of Π (x − r), highest first.
    std::vector<double> c{1.0};
    for (double r : roots) {
        std::vector<double> next(c.size() + 1, 0.0);
        for (std::size_t i = 0; i < c.size(); ++i) next[i] += c[i], next[i + 1] -= r * c[i];
        c = next;
    }
    const std::size_t n = roots.size();
    Dense m(n, n);
    for (std::size_t j = 0; j < n; ++j) m(0, j) = static_cast<float>(-c[j + 1]);
    for (std::size_t i = 1; i < n; ++i) m(i, i - 1) = 1.0f;
    return m;
}

Dense frank(std::size_t n) {
    Dense m(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (j + 1 >= i) m(i, j) = static_cast<float>(n - std::max(i, j));
    return m;
}

std::vector<float> values_of(const pellam::application::array::Array<float, 2>& a) { return a.storage().vec(); }

TEST(HessenbergTest, ReducesAndReproduces) {
    for (std::size_t n : {1, 2, 3, 12, 40}) {
        SCOPED_TRACE(n);
        Dense a = pellam_ops_test::random_matrix(n, n, 7 + n);
        auto d = hessenberg::hessenberg(a.view());
        ASSERT_TRUE(d.ok());
        std::vector<float> h = values_of(d->h), q = values_of(d->q);
        for (std::size_t i = 2; i < n; ++i)
            for (std::size_t j = 0; j + 1 < i; ++j) EXPECT_EQ(h[i * n + j], 0.0f);
        EXPECT_LE(similarity_error(a, q, h), 8 * n * kEps);
        EXPECT_LE(pellam_ops_test::orthogonality_error(q, n), 8 * n * kEps);
        if (n == 1) {
            EXPECT_EQ(q, std::vector<float>{1.0f});
            EXPECT_EQ(h, a.values);
        }
    }
}

// Squares of 1e20 overflow and squares of 1e-25 vanish in floats; the
// reduction still returns finite factors that reproduce A.
TEST(HessenbergTest, ExtremeMagnitudes) {
    for (float scale : {1e20f, 1e-25f, 1e-40f}) {
        SCOPED_TRACE(scale);
        Dense a = pellam_ops_test::random_matrix(9, 9, 3, scale);
        auto d = hessenberg::hessenberg(a.view());
        ASSERT_TRUE(d.ok());
        std::vector<float> h = values_of(d->h), q = values_of(d->q);
        for (float x : h) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LE(similarity_error(a, q, h), scale < 1e-38f ? 1e-3 : 64 * kEps);
        EXPECT_LE(pellam_ops_test::orthogonality_error(q, 9), 64 * kEps);
    }
}

// A column tiny beside unit entries: its reflector is formed in scaled units,
// so H stays finite, A = Q·H·Qᵀ holds to the LAPACK-style ratio and the
// eigenvalues are those of the matrix.
TEST(HessenbergTest, TinyColumnsBesideUnitEntries) {
    struct Case {
        const char* name;
        Dense a;
        std::vector<double> eigenvalues;  // real ones, ascending; empty: not checked
    };
    Dense graded = pellam_ops_test::random_matrix(7, 7, 5);
    for (std::size_t i = 1; i < 7; ++i) graded(i, 0) *= 1e-30f;
    Dense scaled_rows = pellam_ops_test::random_matrix(6, 6, 9);
    for (std::size_t j = 0; j < 6; ++j) scaled_rows(5, j) *= 1e-22f, scaled_rows(4, j) *= 1e-18f;
    const Case cases[] = {
        {"reproducer", Dense(3, 3, {1, 1, 1, 1e-20f, 1, 1, 1e-20f, 1, 1}), {0.0, 1.0, 2.0}},
        {"tiny first column", graded, {}},
        {"tiny last rows", scaled_rows, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        auto d = hessenberg::hessenberg(c.a.view());
        ASSERT_TRUE(d.ok());
        std::vector<float> h = values_of(d->h), q = values_of(d->q);
        for (float x : h) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LE(similarity_error(c.a, q, h) / (n * kEps), 30.0);
        EXPECT_LE(pellam_ops_test::orthogonality_error(q, n) / (n * kEps), 30.0);
        auto s = schur::schur(c.a.view());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_LE(similarity_error(c.a, s->q_values, s->t_values) / (n * kEps), 30.0);
        auto e = schur::real_eigenvalues(c.a.view());
        ASSERT_TRUE(e.ok()) << e.error().message();
        if (c.eigenvalues.empty()) continue;
        std::vector<double> got;
        for (Complex z : *e) {
            EXPECT_EQ(z.im, 0.0f);
            got.push_back(z.re);
        }
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), c.eigenvalues.size());
        // Against the exact values, as the ratio |λ − λ_ref| / (n·max|a|·ε), max|a| being 1 here.
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_LE(std::fabs(got[k] - c.eigenvalues[k]) / (n * kEps), 30.0);
    }
}

TEST(SchurTest, SmallCases) {
    const float h = 0.70710677f;
    struct Case {
        const char* name;
        Dense a;
        std::vector<float> t;
        std::vector<float> q;
        std::vector<Complex> eigenvalues;
    };
    const std::vector<Case> cases{
        {"one", Dense(1, 1, {5}), {5}, {1}, {{5, 0}}},
        {"real pair split", Dense(2, 2, {2, 1, 1, 2}), {3, 0, 0, 1}, {h, -h, h, h}, {{3, 0}, {1, 0}}},
        {"rotation kept", Dense(2, 2, {0, -1, 1, 0}), {0, -1, 1, 0}, {1, 0, 0, 1}, {{0, 1}, {0, -1}}},
        {"triangular keeps order", Dense(2, 2, {1, 2, 0, 3}), {1, 2, 0, 3}, {1, 0, 0, 1}, {{1, 0}, {3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = schur::schur(c.a.view());
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s->n, c.a.rows);
        for (std::size_t k = 0; k < c.t.size(); ++k) {
            EXPECT_NEAR(s->t_values[k], c.t[k], 1e-6f);
            EXPECT_NEAR(s->q_values[k], c.q[k], 1e-6f);
        }
        EXPECT_EQ(values_of(s->t()), s->t_values);
        auto e = schur::real_eigenvalues(c.a.view());
        ASSERT_TRUE(e.ok());
        ASSERT_EQ(e->size(), c.eigenvalues.size());
        for (std::size_t k = 0; k < e->size(); ++k) {
            EXPECT_NEAR((*e)[k].re, c.eigenvalues[k].re, 1e-6f);
            EXPECT_NEAR((*e)[k].im, c.eigenvalues[k].im, 1e-6f);
        }
    }
}

// The smaller real root of a final 2 x 2 block and the small eigenvalues of
// a graded matrix carry their own digits, not the rounding of the large ones.
TEST(SchurTest, SmallEigenvaluesKeepTheirDigits) {
    struct Case {
        const char* name;
        Dense a;
        std::vector<double> eigenvalues;  // exact, by decreasing magnitude
    };
    const std::vector<Case> cases{
        // Trace 1 + 2^-29 and determinant 2^-30: in floats the trace and the
        // discriminant round to 1, and only the determinant keeps the root.
        {"2 x 2, roots 1 and 2^-30", Dense(2, 2, {1.0f, 1.0f, 0x1p-30f, 0x1p-29f}), {1.0, 0x1p-30}},
        // Upper triangular with a diagonal growing over 1e±20: the diagonal
        // is the spectrum, and the grading runs the wrong way.
        {"graded triangular",
         Dense(4, 4, {1e-20f, 1e-10f, 1.0f, 1e10f, 0.0f, 1e-5f, 1e5f, 1e15f, 0.0f, 0.0f, 1e5f, 1e18f, 0.0f, 0.0f, 0.0f, 1e20f}),
         {1e20, 1e5, 1e-5, 1e-20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = schur::real_eigenvalues(c.a.view());
        ASSERT_TRUE(e.ok());
        std::vector<double> got;
        for (const Complex& z : *e) {
            EXPECT_EQ(z.im, 0.0f);
            got.push_back(z.re);
        }
        std::sort(got.begin(), got.end(), [](double x, double y) { return std::fabs(x) > std::fabs(y); });
        ASSERT_EQ(got.size(), c.eigenvalues.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            const double want = double(float(c.eigenvalues[k]));
            EXPECT_LE(std::fabs(got[k] - want), 8 * kEps * std::fabs(want)) << k;
        }
    }
}

TEST(SchurTest, ThreeCycle) {
    Dense a(3, 3, {0, 0, 1, 1, 0, 0, 0, 1, 0});
    auto e = schur::real_eigenvalues(a.view());
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->size(), 3u);
    std::vector<Complex> v = *e;
    auto real = std::find_if(v.begin(), v.end(), [](Complex c) { return c.im == 0.0f; });
    ASSERT_NE(real, v.end());
    EXPECT_NEAR(real->re, 1.0f, 1e-5f);
    v.erase(real);
    EXPECT_NEAR(v[0].re, -0.5f, 1e-5f);
    EXPECT_NEAR(v[0].im, 0.8660254f, 1e-5f);
    EXPECT_EQ(v[1].re, v[0].re);
    EXPECT_EQ(v[1].im, -v[0].im);
}

// T quasi-triangular: a nonzero subdiagonal entry opens a 2 x 2 block of a
// complex pair, and blocks never touch.
void expect_standard_form(const std::vector<float>& t, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const float r = t[(i + 1) * n + i];
        if (r == 0.0f) continue;
        ASSERT_TRUE(i + 2 >= n || t[(i + 2) * n + i + 1] == 0.0f) << "blocks touch at " << i;
        const float p = t[i * n + i], q = t[i * n + i + 1], s = t[(i + 1) * n + i + 1];
        EXPECT_LT((q * 4.0f) * r + (p - s) * (p - s), 0.0f) << "real pair left in a block at " << i;
        ++i;
    }
}

TEST(SchurTest, DecomposesStructuredAndRandomMatrices) {
    struct Case {
        const char* name;
        Dense a;
        double tol;
    };
    const std::vector<Case> cases{
        {"random 6", pellam_ops_test::random_matrix(6, 6, 1), 64 * kEps},
        {"random 30", pellam_ops_test::random_matrix(30, 30, 2), 256 * kEps},
        {"random 150", pellam_ops_test::random_matrix(150, 150, 3), 1024 * kEps},
        {"companion", companion({1, 2, 3, 4, 5, 6}), 1024 * kEps},
        {"frank 12", frank(12), 256 * kEps},
        {"symmetric", pellam_ops_test::random_symmetric(20, 4), 256 * kEps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        auto s = schur::schur(c.a.view());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_LE(similarity_error(c.a, s->q_values, s->t_values), c.tol);
        EXPECT_LE(pellam_ops_test::orthogonality_error(s->q_values, n), c.tol);
        expect_standard_form(s->t_values, n);

        auto e = schur::real_eigenvalues(c.a.view());
        ASSERT_TRUE(e.ok());
        double trace = 0.0, sum = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < n; ++i) trace += c.a(i, i);
        for (std::size_t k = 0; k < n; ++k) {
            const Complex z = (*e)[k];
            sum += z.re;
            scale += std::hypot(z.re, z.im);
            if (z.im > 0.0f) {
                ASSERT_LT(k + 1, n);
                EXPECT_EQ((*e)[k + 1].re, z.re);
                EXPECT_EQ((*e)[k + 1].im, -z.im);
            }
            if (z.im < 0.0f) {
                EXPECT_GT((*e)[k - 1].im, 0.0f);
            }
        }
        EXPECT_NEAR(sum, trace, 64 * n * kEps * scale);
    }
}

TEST(SchurTest, CompanionRoots) {
    auto e = schur::real_eigenvalues(companion({1, 2, 3, 4, 5, 6}).view());
    ASSERT_TRUE(e.ok());
    std::vector<float> re;
    for (Complex z : *e) {
        EXPECT_LT(std::fabs(z.im), 1e-2f);
        re.push_back(z.re);
    }
    std::sort(re.begin(), re.end());
    for (std::size_t k = 0; k < re.size(); ++k) EXPECT_NEAR(re[k], k + 1.0f, 1e-2f);
}

// Late in the iteration a bulge can arrive as (0, 2e-21): its squares are
// subnormal and the reflector's 2 / (v·v) overflowed, turning the block into
// NaN that never deflated. This matrix (standard normal, float32) did that
// on the eigenvalue-only path while its Schur form went through.
TEST(SchurTest, VanishingBulgeKeepsTheReflectorFinite) {
    const Dense a(12, 12, {
        -0.457865208f, -0.622858703f, 0.135290027f, 0.843902588f, -0.148498684f, 0.262483776f, 0.531668067f, 0.689807296f, -0.891898692f, 0.468820423f, -0.0177876279f, -0.601429701f,
        -0.677635014f, -0.227215335f, -0.993555427f, -1.45890284f, 0.0637573823f, 0.774517834f, -0.241131708f, 0.740046918f, -0.399965614f, -0.995359719f, -1.52223063f, -0.820251465f,
        1.45328236f, -0.228390723f, -1.81638563f, -0.00127279945f, -0.386931121f, -0.474802136f, -0.640576363f, -0.845231533f, -0.370893896f, -1.81469512f, -1.14618969f, -0.32940051f,
        0.764249742f, 0.45735684f, 1.85204852f, 1.20952034f, -1.86083817f, 0.526149333f, 0.979139745f, 0.226178512f, -1.85500348f, -0.364664108f, -0.818760693f, 0.369144291f,
        1.15220761f, 0.644401193f, -1.03599262f, 0.788649976f, 0.00673633255f, 0.99014169f, -0.301451057f, 0.193359315f, -0.0722807646f, -0.235198826f, 1.49287546f, 0.874847949f,
        0.402341485f, -1.40777862f, -0.719878852f, -0.0103881257f, 0.554252267f, -1.74548149f, 0.79263252f, -1.16474795f, -1.2607218f, 0.998306155f, -0.657221615f, 0.281750172f,
        0.936721385f, 0.5403139f, -1.16538095f, -0.666005075f, -0.695550919f, 0.301740408f, 0.246402189f, 1.02351701f, 0.426076919f, 0.877969444f, -0.273290247f, -0.398144662f,
        -1.61848938f, -0.736123383f, -1.76780879f, -0.903015018f, 1.43812299f, 0.178128362f, 0.000985049759f, -0.162037894f, -0.553480685f, -0.132283315f, 0.976427436f, -1.10300648f,
        -0.695628047f, -0.971703231f, -0.391730994f, 2.58353496f, 1.84770727f, 1.95343924f, -1.34749401f, -1.44231629f, 0.916219473f, -0.953338444f, 0.289531827f, -1.40910673f,
        1.12665844f, -0.14007096f, -0.411073565f, 2.84233975f, 0.171074778f, -1.08891952f, -0.945426762f, 1.21237707f, -0.988185883f, 1.52461731f, -1.26712656f, 0.12323986f,
        -1.28406787f, 0.9434852f, 1.08707416f, 0.349796355f, -0.40931204f, -0.792285383f, -0.358611703f, -1.46084297f, -0.967204571f, 1.12839139f, -0.670320392f, -0.160822392f,
        1.27406311f, 0.219345614f, -0.0831995681f, 0.970063508f, 0.378142267f, 0.299686134f, 0.112444073f, 1.3733232f, 1.61877346f, -2.46663094f, 1.89146948f, 0.730430245f});
    // Double-precision eigenvalues of the same float32 matrix, ascending.
    const std::vector<Complex> want{
        {-3.3124084f, 0.0f}, {-1.7746749f, 0.0f}, {-1.2823855f, -3.0917124f}, {-1.2823855f, 3.0917124f},
        {-0.2938868f, 0.0f}, {-0.1011150f, -2.0916473f}, {-0.1011150f, 2.0916473f}, {0.5923122f, 0.0f},
        {1.4289383f, -3.5013297f}, {1.4289383f, 3.5013297f}, {2.1262012f, -0.7022078f}, {2.1262012f, 0.7022078f}};
    auto e = schur::real_eigenvalues(a.view());
    ASSERT_TRUE(e.ok()) << e.error().message();
    std::vector<Complex> got = *e;
    std::sort(got.begin(), got.end(), [](Complex l, Complex r) { return l.re != r.re ? l.re < r.re : l.im < r.im; });
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(got[k].re, want[k].re, 1e-4f);
        EXPECT_NEAR(got[k].im, want[k].im, 1e-4f);
    }
    auto s = schur::schur(a.view());
    ASSERT_TRUE(s.ok());
    EXPECT_LE(similarity_error(a, s->q_values, s->t_values), 64 * kEps);
}

// LAPACK-style ratios of a real Schur form: ‖A − Q·T·Qᵀ‖₁ / (n·‖A‖₁·ε) and
// ‖QᵀQ − I‖₁ / (n·ε).
struct SchurRatios {
    double residual, orthogonality;
};

SchurRatios schur_ratios(const Dense& a, const schur::RealSchur& s) {
    const std::size_t n = a.rows;
    const Wide q = pellam_ops_test::widen(s.q_values), t = pellam_ops_test::widen(s.t_values);
    Wide back = pellam_ops_test::product(pellam_ops_test::product(q, false, t, false, n, n, n), false, q, true, n, n, n);
    const Wide wa = pellam_ops_test::widen(a.values);
    for (std::size_t i = 0; i < back.size(); ++i) back[i] -= wa[i];
    Wide g = pellam_ops_test::product(q, true, q, false, n, n, n);
    for (std::size_t i = 0; i < n; ++i) g[i * n + i] -= 1.0;
    const double unit = double(n) * kEps;
    return {pellam_ops_test::one_norm(back, n, n) / (unit * pellam_ops_test::one_norm(wa, n, n)),
            pellam_ops_test::one_norm(g, n, n) / unit};
}

// Both routines converge on a, and the Schur factors reproduce it with Q
// orthogonal, both ratios within 30. The eigenvalues, for further checks.
std::vector<Complex> converged_spectrum(const Dense& a) {
    auto e = schur::real_eigenvalues(a.view());
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    auto s = schur::schur(a.view());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) {
        const SchurRatios r = schur_ratios(a, *s);
        EXPECT_LE(r.residual, 30.0);
        EXPECT_LE(r.orthogonality, 30.0);
    }
    return e.ok() ? *e : std::vector<Complex>{};
}

Dense rounded(const Wide& a, std::size_t n) {
    Dense d(n, n);
    for (std::size_t i = 0; i < a.size(); ++i) d.values[i] = static_cast<float>(a[i]);
    return d;
}

// Q·diag(w)·Qᵀ with a random orthogonal Q.
Dense symmetric_with_eigenvalues(const std::vector<double>& w, std::uint32_t seed) {
    const std::size_t n = w.size();
    const Wide q = pellam_ops_test::random_orthonormal(n, n, seed);
    Wide qw = q;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) qw[i * n + j] *= w[j];
    return rounded(pellam_ops_test::product(qw, false, q, true, n, n, n), n);
}

// X·diag(w)·X⁻¹ with X = I + u·vᵀ / 2 for orthonormal u, v: X⁻¹ = I − u·vᵀ / 2
// and cond(X) below 3.
Dense similar_with_eigenvalues(const std::vector<double>& w, std::uint32_t seed) {
    const std::size_t n = w.size();
    const Wide uv = pellam_ops_test::random_orthonormal(n, 2, seed);
    Wide xd(n * n), inv(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double update = 0.5 * uv[i * 2] * uv[j * 2 + 1];
            xd[i * n + j] = ((i == j ? 1.0 : 0.0) + update) * w[j];
            inv[i * n + j] = (i == j ? 1.0 : 0.0) - update;
        }
    return rounded(pellam_ops_test::product(xd, false, inv, false, n, n, n), n);
}

// Each exact eigenvalue against the nearest computed one not yet taken,
// relative to n·‖A‖₁·ε.
double eigenvalue_ratio(const Dense& a, const std::vector<Complex>& got, const std::vector<double>& want) {
    const std::size_t n = a.rows;
    std::vector<bool> taken(got.size(), false);
    double worst = 0.0;
    for (double w : want) {
        std::size_t best = got.size();
        double dist = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double d = std::hypot(double(got[i].re) - w, double(got[i].im));
            if (!taken[i] && d < dist) best = i, dist = d;
        }
        if (best == got.size()) return std::numeric_limits<double>::infinity();
        taken[best] = true;
        worst = std::max(worst, dist);
    }
    return worst / (double(n) * kEps * pellam_ops_test::one_norm(pellam_ops_test::widen(a.values), n, n));
}

// Repeated and clustered eigenvalues: inside a cluster the subdiagonal
// settled at the rounding level of the whole matrix, which the cluster's own
// diagonal never absorbed, and the shifted first column was rounding noise;
// the iteration gave up after its sweep budget. Eigenvalues within
// 30·n·ε·‖A‖₁ of the exact ones, and Schur factors that reproduce A.
TEST(SchurTest, RepeatedAndClusteredEigenvaluesConverge) {
    struct Case {
        std::string name;
        Dense a;
        std::vector<double> eigenvalues;
    };
    std::vector<Case> cases;
    for (std::size_t n : {9, 13, 15, 17, 18, 21, 40, 80, 200}) {
        Dense a(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) a(i, j) = i == j ? 2.0f : 1.0f;
        std::vector<double> w(n, 1.0);
        w.back() = double(n) + 1.0;
        cases.push_back({"ones + I, n = " + std::to_string(n), a, w});
    }
    for (std::size_t n : {10, 30, 60}) {
        for (std::uint32_t seed : {1u, 2u}) {
            // Three clusters, each spread by 1e-6 of its value.
            std::vector<double> w(n);
            for (std::size_t i = 0; i < n; ++i)
                w[i] = std::array{-1.0, 0.5, 2.0}[i % 3] * (1.0 + 1e-6 * std::sin(double(i + seed)));
            cases.push_back({"three clusters, n = " + std::to_string(n) + ", seed " + std::to_string(seed),
                             symmetric_with_eigenvalues(w, seed), w});
            std::vector<double> halves(n, 1.0);
            std::fill(halves.begin() + std::ptrdiff_t(n / 2), halves.end(), 2.0);
            cases.push_back({"X diag(1, 2) X^-1, n = " + std::to_string(n) + ", seed " + std::to_string(seed),
                             similar_with_eigenvalues(halves, seed), halves});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(eigenvalue_ratio(c.a, converged_spectrum(c.a), c.eigenvalues), 30.0);
    }
}

// Upper Hessenberg with columns graded from 1 to 1e30: the reduction leaves
// it as it is, and a chase that always starts at the top, where the entries
// are small, lost the shifts to rounding and never converged.
TEST(SchurTest, HessenbergGradedDownTheDiagonalConverges) {
    const std::size_t n = 16;
    for (std::uint32_t seed = 0; seed < 10; ++seed) {
        SCOPED_TRACE(seed);
        Dense a = pellam_ops_test::random_matrix(n, n, seed);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                a(i, j) = j + 1 < i ? 0.0f : a(i, j) * static_cast<float>(std::pow(10.0, 2.0 * double(j)));
        converged_spectrum(a);
    }
}

// 2 x 2 blocks with nearly equal real eigenvalues: the standardising
// rotation took the eigenvector form that rounding had emptied (and formed
// its norm from subnormal squares), so Q was 1.0000026·I and T dropped
// A[1][0] = 1. Graded matrices meet such blocks at tiny scales.
TEST(SchurTest, FactorsReproduceNearlyEqualBlocksAndGradedMatrices) {
    struct Case {
        std::string name;
        Dense a;
    };
    std::vector<Case> cases{
        {"[[1, 1e-20], [1, 1]]", Dense(2, 2, {1.0f, 1e-20f, 1.0f, 1.0f})},
        {"[[1, 1], [1e-20, 1]]", Dense(2, 2, {1.0f, 1.0f, 1e-20f, 1.0f})},
        {"[[1, 1e-8], [1e-8, 1]]", Dense(2, 2, {1.0f, 1e-8f, 1e-8f, 1.0f})},
        {"[[2, 1e-4], [1e-4, 2 + 2^-21]]", Dense(2, 2, {2.0f, 1e-4f, 1e-4f, 2.0f + 0x1p-21f})},
        {"[[1, 3e-30], [1e-10, 1 + 2^-23]]", Dense(2, 2, {1.0f, 3e-30f, 1e-10f, 1.0f + 0x1p-23f})},
        {"[[1e-30, 1e-45], [1e-30, 1e-30]]", Dense(2, 2, {1e-30f, 1e-45f, 1e-30f, 1e-30f})},
        {"[[1e30, 1e10], [1e30, 1e30]]", Dense(2, 2, {1e30f, 1e10f, 1e30f, 1e30f})},
    };
    for (std::uint32_t seed = 0; seed < 10; ++seed) {
        const std::size_t n = 50;
        Dense rows = pellam_ops_test::random_matrix(n, n, 100 + seed), cols = rows;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                rows(i, j) *= static_cast<float>(std::pow(10.0, 20.0 - 40.0 * double(i) / double(n - 1)));
                cols(i, j) *= static_cast<float>(std::pow(10.0, 20.0 - 40.0 * double(j) / double(n - 1)));
            }
        cases.push_back({"rows graded 1e20 to 1e-20, seed " + std::to_string(seed), rows});
        cases.push_back({"columns graded 1e20 to 1e-20, seed " + std::to_string(seed), cols});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = schur::schur(c.a.view());
        ASSERT_TRUE(s.ok()) << s.error().message();
        const SchurRatios r = schur_ratios(c.a, *s);
        EXPECT_LE(r.residual, 30.0);
        EXPECT_LE(r.orthogonality, 30.0);
        if (c.a.rows == 2) EXPECT_EQ(s->t_values[2], 0.0f);
    }
}

// Graded matrices on which the shifts stood still: a pair of opposite real
// shifts left a block as it was but for signs, sweep after sweep; shifts
// formed beside far larger entries underflowed; a coupling came down only to
// the rounding of a tiny corner entry, which the decoupling test never
// accepted. Random-exponent matrices (entries ±[1, 10)·10^k, k uniform in
// −E..E) failed to converge in up to 5 % of cases.
TEST(SchurTest, GradedAndRandomExponentMatricesConverge) {
    struct Case {
        std::string name;
        Dense a;
    };
    std::vector<Case> cases{
        {"3 x 3 graded", Dense(3, 3, {0, -2.9524e-4f, -6.6422e20f, -6.1352e-6f, -0.011906f, 1.2667e12f, 0, -1.9511e-4f, 0})},
        // The eigenvalue-only iteration stalled on these, the Schur one did not.
        {"4 x 4 graded, first", Dense(4, 4, {7.35041494e-17f, -6.41574793e-09f, -8.13269363e-09f, -6.21429438e-24f,
                                            8.44971556e-24f, 0.00668262597f, -27429880.0f, -2.66364855e+20f,
                                            -3.2754535e-19f, -2.43353334e-25f, 3.30497267e-21f, -3.48066251e-08f,
                                            699928576.0f, -8.29315069e-18f, -4.71279732e-21f, -6.61074816e+15f})},
        {"4 x 4 graded, second", Dense(4, 4, {-2.62928043e-05f, -1.80462629e+16f, 9.83774921e+11f, -9.77957806e-23f,
                                             8.67002513e-22f, -8.00255424e-13f, -6.91710949e-24f, -9.58258362e-10f,
                                             -2.40575151e-08f, 2.14080128e+21f, -9.0212483e+25f, -7.84924778e-05f,
                                             -2.42948128e-23f, -0.000406169856f, 2.498835e-25f, -7.82275669e-15f})},
    };
    for (int decades : {15, 25})
        for (std::uint32_t k = 0; k < 200; ++k)
            cases.push_back({"Hessenberg 32, E = " + std::to_string(decades) + " #" + std::to_string(k),
                             pellam_ops_test::random_exponent(32, decades, 1000 * std::uint32_t(decades) + k, true)});
    for (std::size_t n : {3, 4})
        for (int decades : {20, 30})
            for (std::uint32_t k = 0; k < 4000; ++k)
                cases.push_back({std::to_string(n) + " x " + std::to_string(n) + ", E = " + std::to_string(decades) +
                                     " #" + std::to_string(k),
                                 pellam_ops_test::random_exponent(n, decades, 77 * std::uint32_t(n) +
                                                                                  1000 * std::uint32_t(decades) + k)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        converged_spectrum(c.a);
    }
}

// Eigenvalues a permutation isolates: those of a triangular matrix in any
// order, and those of rows and columns zero off the diagonal around a dense
// block. The QR iteration found the lower-triangular ones (ill-conditioned
// as they are) only to backward accuracy, tril(ones(200)) up to 4.6 away
// from 1; they are diagonal entries and come back exactly, among the
// eigenvalues and on T's diagonal.
TEST(SchurTest, EigenvaluesIsolatedByPermutationAreExact) {
    struct Case {
        std::string name;
        Dense a;
        std::vector<float> isolated;
    };
    std::vector<Case> cases;
    Dense ones(200, 200);
    for (std::size_t i = 0; i < 200; ++i)
        for (std::size_t j = 0; j <= i; ++j) ones(i, j) = 1.0f;
    cases.push_back({"tril(ones(200))", ones, {}});
    Dense lower = pellam_ops_test::random_matrix(80, 80, 7);
    for (std::size_t i = 0; i < 80; ++i)
        for (std::size_t j = i + 1; j < 80; ++j) lower(i, j) = 0.0f;
    cases.push_back({"random lower triangular 80", lower, {}});
    cases.push_back({"permuted upper triangular 80", pellam_ops_test::permuted_block_triangular(80, 80, 0, 8), {}});
    for (Case& c : cases)
        for (std::size_t i = 0; i < c.a.rows; ++i) c.isolated.push_back(c.a(i, i));
    for (std::size_t n : {5, 12, 60}) {
        const std::size_t k1 = n / 3, k2 = n / 4;
        const Dense entries = pellam_ops_test::random_matrix(n, n, 40 + std::uint32_t(n));
        std::vector<float> isolated;
        for (std::size_t i = 0; i < n; ++i)
            if (i < k1 || i + k2 >= n) isolated.push_back(entries(i, i));
        cases.push_back({"permuted block triangular " + std::to_string(n),
                         pellam_ops_test::permuted_block_triangular(n, k1, k2, 40 + std::uint32_t(n)), isolated});
    }
    // Every isolated value matched by a distinct member of `got`, bit for bit.
    auto expect_all_exact = [](const std::vector<float>& isolated, std::vector<Complex> got) {
        for (float v : isolated) {
            auto hit = std::find_if(got.begin(), got.end(), [v](Complex z) { return z.re == v && z.im == 0.0f; });
            ASSERT_NE(hit, got.end()) << v << " is missing";
            got.erase(hit);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        auto e = schur::real_eigenvalues(c.a.view());
        ASSERT_TRUE(e.ok()) << e.error().message();
        ASSERT_EQ(e->size(), n);
        expect_all_exact(c.isolated, *e);
        auto s = schur::schur(c.a.view());
        ASSERT_TRUE(s.ok()) << s.error().message();
        std::vector<Complex> diagonal;
        for (std::size_t i = 0; i < n; ++i) diagonal.push_back({s->t_values[i * n + i], 0.0f});
        expect_all_exact(c.isolated, diagonal);
        expect_standard_form(s->t_values, n);
        const SchurRatios r = schur_ratios(c.a, *s);
        EXPECT_LE(r.residual, 30.0);
        EXPECT_LE(r.orthogonality, 30.0);
        // A triangular matrix is only permuted: Q is the permutation, T the
        // permuted matrix.
        if (c.isolated.size() == n) {
            EXPECT_EQ(r.residual, 0.0);
            EXPECT_EQ(r.orthogonality, 0.0);
        }
    }
}

TEST(SchurTest, RefusalsAndEmpty) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PellamError non_finite = StorageError{"Hessenberg input contains a non-finite value"};
    const PellamError shape = ShapeMismatch{{2, 3}, {2, 2}};
    const Dense wide(2, 3), bad(2, 2, {1, nan, 0, 1}), inf(2, 2, {1, 0, 0, -INFINITY});
    for (const Dense* m : {&bad, &inf}) {
        EXPECT_EQ(hessenberg::hessenberg(m->view()).error(), non_finite);
        EXPECT_EQ(schur::schur(m->view()).error(), non_finite);
        EXPECT_EQ(schur::real_eigenvalues(m->view()).error(), non_finite);
    }
    EXPECT_EQ(hessenberg::hessenberg(wide.view()).error(), shape);
    EXPECT_EQ(schur::schur(wide.view()).error(), shape);
    EXPECT_EQ(schur::real_eigenvalues(wide.view()).error(), shape);

    const Dense empty(0, 0);
    auto s = schur::schur(empty.view());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->n, 0u);
    EXPECT_TRUE(s->q_values.empty() && s->t_values.empty());
    EXPECT_TRUE(schur::real_eigenvalues(empty.view())->empty());
    auto h = hessenberg::hessenberg(empty.view());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->q.shape(), (std::array<std::size_t, 2>{0, 0}));
}

}  // namespace
