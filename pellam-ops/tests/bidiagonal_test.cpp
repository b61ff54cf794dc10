/*
 * Tests the bidiagonal reduction A = U·B·Vᵀ. expect_factorisation checks shapes, the exact zeros
 * of B, the relative residual, and the orthogonality of U and V, against bounds that scale with m
 * + n. Other tests pin exact signs for small inputs and compare queued reflectors bit for bit with
 * an unbatched reference. They also match the thin left factor against the full one and scale
 * inputs far from unit size. Empty, wide and non-finite inputs and the column-major diagonal form
 * are covered too.
 */
#include "pellam_ops/application/linalg/bidiagonal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pellam_ops/application/linalg/bidiagonal/reduce.hpp"
#include "pellam_ops/application/linalg/householder.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "matrix_fixture.hpp"
#include "svd_reference.hpp"

namespace {

using namespace pellam_ops_test;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::bidiagonal::bidiagonal_diag_colmajor;
using pellam_ops::application::linalg::bidiagonal::bidiagonalize;
namespace reduce = pellam_ops::application::linalg::bidiagonal::reduce;
namespace householder = pellam_ops::application::linalg::householder;

std::vector<float> values(const pellam::application::array::Array<float, 2>& a) {
    const auto s = a.as_slice();
    return {s.begin(), s.end()};
}

std::vector<float> identity_values(std::size_t n) { return reduce::identity(n); }

// max |A − U·B·Vᵀ| relative to ‖A‖, in double.
double residual(const Dense& a, const std::vector<float>& u, const std::vector<float>& b,
                const std::vector<float>& v) {
    const std::size_t m = a.rows, n = a.cols;
    std::vector<double> diff(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // U is m × m and V is n × n, both row-major. Entry (i, j) sums U(i, p)·B(p, q)·V(j,
            // q), where indexing V by (j, q) reads Vᵀ.
            double sum = 0;
            for (std::size_t p = 0; p < m; ++p)
                for (std::size_t q = 0; q < n; ++q) sum += double(u[i * m + p]) * b[p * n + q] * v[j * n + q];
            diff[i * n + j] = sum - a(i, j);
        }
    return frobenius(diff) / frobenius(a);
}

void expect_factorisation(const Dense& a, double factor = 1.0) {
    auto r = bidiagonalize(a.view());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::size_t m = a.rows, n = a.cols;
    const auto u = values(r->u), b = values(r->b), v = values(r->v);
    ASSERT_EQ(r->u.shape(), (std::array<std::size_t, 2>{m, m}));
    ASSERT_EQ(r->b.shape(), (std::array<std::size_t, 2>{m, n}));
    ASSERT_EQ(r->v.shape(), (std::array<std::size_t, 2>{n, n}));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && j != i + 1) {
                EXPECT_EQ(b[i * n + j], 0.0F) << i << "," << j;
            }
    // The bound grows with m + n: a 40 × 33 input allows 584·kEps. factor loosens only the
    // residual check.
    const double bound = 8.0 * double(m + n) * kEps;
    EXPECT_LE(residual(a, u, b, v), bound * factor);
    EXPECT_LE(orthogonality_error(u, m, m), bound);
    EXPECT_LE(orthogonality_error(v, n, n), bound);
}

TEST(BidiagonalizeTest, OneByOneReflectsEveryNonZero) {
    for (float a : {3.0F, -2.5F}) {
        auto r = bidiagonalize(dense(1, 1, {a}).view());
        ASSERT_TRUE(r.ok());
        // beta = 2 / (v·v) rounds: the reflection of a one-entry column is −1 to an ulp.
        EXPECT_NEAR(values(r->u)[0], -1.0F, 3e-7);
        EXPECT_NEAR(values(r->b)[0], -a, 3e-7 * std::fabs(a));
        // A single column leaves no superdiagonal, so V stays exactly 1.
        EXPECT_EQ(values(r->v), std::vector<float>{1.0F});
    }
    // A zero entry must give exact identity factors.
    auto zero = bidiagonalize(dense(1, 1, {0.0F}).view());
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(values(zero->u), std::vector<float>{1.0F});
    EXPECT_EQ(values(zero->b), std::vector<float>{0.0F});
    EXPECT_EQ(values(zero->v), std::vector<float>{1.0F});
}

TEST(BidiagonalizeTest, PositiveDiagonalComesBackNegatedAndIdentityExactly) {
    auto r = bidiagonalize(dense(3, 3, {2, 0, 0, 0, 5, 0, 0, 0, 0.5F}).view());
    ASSERT_TRUE(r.ok());
    const auto u = values(r->u), b = values(r->b), v = values(r->v);
    const std::vector<float> d{2, 5, 0.5F};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_NEAR(u[i * 3 + j], i == j ? -1.0F : 0.0F, 1e-6);
            EXPECT_NEAR(b[i * 3 + j], i == j ? -d[i] : 0.0F, 1e-6 * d[i]);
            EXPECT_NEAR(v[i * 3 + j], i == j ? 1.0F : 0.0F, 1e-6);
        }
    Dense eye{4, 4, identity_values(4)};
    auto id = bidiagonalize(eye.view());
    ASSERT_TRUE(id.ok());
    std::vector<float> minus_eye = eye.values;
    for (float& x : minus_eye) x = -x + 0.0F;
    EXPECT_EQ(values(id->u), minus_eye);
    EXPECT_EQ(values(id->b), minus_eye);
    EXPECT_EQ(values(id->v), eye.values);
}

TEST(BidiagonalizeTest, FactorsReproduceTheMatrix) {
    for (auto [m, n] : {std::pair{5, 5}, {9, 4}, {40, 33}, {3, 1}}) {
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        expect_factorisation(random_dense(m, n, 11 + m));
    }
}

// Reflectors applied one at a time as they are made, the way the queues must
// reproduce: same order of arithmetic, so the same bits.
reduce::Factors unbatched(const Dense& a) {
    const std::size_t m = a.rows, n = a.cols;
    std::vector<float> b = a.values, u = reduce::identity(m), v = reduce::identity(n), scratch;
    // For column k, a left reflector from B(k..m−1, k) clears below the diagonal. For row k, a
    // right reflector from B(k, k+1..n−1) clears past the superdiagonal.
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<float> x;
        for (std::size_t i = k; i < m; ++i) x.push_back(b[i * n + k]);
        if (auto h = householder::reflector(x)) {
            householder::apply_left(*h, b, n, k, k, n, scratch);
            // The reflector covers rows k..m−1 only; k leading zeros pad it to the full length of
            // U's rows.
            std::vector<float> full(k, 0.0F);
            full.insert(full.end(), h->vector.begin(), h->vector.end());
            reduce::apply_reflectors_right(full, {&h->beta, 1}, u, m);
        }
        // The last column has no entries past the superdiagonal, so it gets no right reflector.
        if (k + 1 >= n) continue;
        std::vector<float> y(b.begin() + k * n + k + 1, b.begin() + k * n + n);
        if (auto g = householder::reflector(y)) {
            for (std::size_t i = k; i < m; ++i) {
                std::span<float> tail(b.data() + i * n + k + 1, n - k - 1);
                const float t = pellam_ops::application::linalg::F32::dot_slice(tail, g->vector);
                // 0.0F − t·beta gives +0 where −(t·beta) would give −0 for a zero product.
                pellam_ops::application::linalg::F32::axpy_slice(0.0F - t * g->beta, g->vector, tail);
            }
            std::vector<float> full(k + 1, 0.0F);
            full.insert(full.end(), g->vector.begin(), g->vector.end());
            reduce::apply_reflectors_right(full, {&g->beta, 1}, v, n);
        }
    }
    // Entries outside the two diagonals may hold rounding residue; setting them to zero gives the
    // exact shape compared below.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (j < i || j > i + 1) b[i * n + j] = 0.0F;
    return {u, b, v};
}

TEST(BidiagonalizeTest, QueuedReflectorsEqualImmediateOnesBitForBit) {
    for (auto [m, n] : {std::pair{17, 17}, {40, 35}}) {
        const Dense a = random_dense(m, n, 5);
        // The reduction's u, b and v are flat vectors, so EXPECT_EQ compares every element
        // exactly.
        auto r = reduce::reduce_to_bidiagonal(a.view(), m, n);
        ASSERT_TRUE(r.ok());
        const auto expected = unbatched(a);
        EXPECT_EQ(r->u, expected.u);
        EXPECT_EQ(r->b, expected.b);
        EXPECT_EQ(r->v, expected.v);
    }
}

// The thin form builds the first n columns of U backwards; they equal the
// full U's columns up to rounding, and B and V are the very same.
TEST(BidiagonalizeTest, ThinLeftFactorIsTheFullOnesLeadingColumns) {
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{9, 1}, {30, 7}, {70, 20}, {12, 12}}) {
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        const Dense a = random_dense(m, n, 29);
        auto full = reduce::reduce_to_bidiagonal_scaled(a.view(), m, n, reduce::LeftFactor::Full);
        auto thin = reduce::reduce_to_bidiagonal_scaled(a.view(), m, n, reduce::LeftFactor::ThinTransposed);
        ASSERT_TRUE(full.ok() && thin.ok());
        EXPECT_EQ(thin->factors.b, full->factors.b);
        EXPECT_EQ(thin->factors.v, full->factors.v);
        ASSERT_EQ(thin->factors.u.size(), n * m);
        // The thin U is stored transposed, as n rows of length m, so U(i, j) sits at j·m + i;
        // agreement is required only to 4·m·kEps.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i)
                EXPECT_NEAR(thin->factors.u[j * m + i], full->factors.u[i * m + j], 4.0 * double(m) * kEps)
                    << "U(" << i << ", " << j << ")";
    }
}

TEST(BidiagonalizeTest, TinyAndHugeEntriesStillFactor) {
    const Dense a = random_dense(7, 5, 3);
    // Inputs from 1e-25 to 1e25 times the same matrix must still meet the relative residual bound.
    for (float factor : {1e-25F, 1e-15F, 1e15F, 1e25F}) {
        SCOPED_TRACE(factor);
        expect_factorisation(scaled(a, factor));
    }
}

TEST(BidiagonalizeTest, EmptyWideAndNonFiniteOperands) {
    auto empty = bidiagonalize(Dense{3, 0, {}}.view());
    ASSERT_TRUE(empty.ok());
    // A 3 × 0 input is accepted: U is the 3 × 3 identity, B is 3 × 0 and V is 0 × 0.
    EXPECT_EQ(values(empty->u), identity_values(3));
    EXPECT_EQ(empty->b.shape(), (std::array<std::size_t, 2>{3, 0}));
    EXPECT_EQ(empty->v.shape(), (std::array<std::size_t, 2>{0, 0}));
    auto diag = bidiagonal_diag_colmajor(Dense{3, 0, {}}.view());
    ASSERT_TRUE(diag.ok());
    EXPECT_TRUE(diag->first.empty() && diag->second.empty());

    // Fewer rows than columns is rejected by both functions; for 2 × 3 the error names 3 × 3 as
    // expected.
    const PellamError wide = ShapeMismatch{{2, 3}, {3, 3}};
    EXPECT_EQ(bidiagonalize(random_dense(2, 3, 1).view()).error(), wide);
    EXPECT_EQ(bidiagonal_diag_colmajor(random_dense(2, 3, 1).view()).error(), wide);

    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Dense a = random_dense(4, 3, 2);
        // One NaN or infinity in the last entry is enough to trigger the storage error.
        a(3, 2) = bad;
        EXPECT_EQ(bidiagonalize(a.view()).error(),
                  PellamError(StorageError{"bidiagonalization input contains a non-finite value"}));
    }
}

TEST(BidiagonalDiagColmajorTest, SameBidiagonalUpToSignAndRounding) {
    for (auto [m, n] : {std::pair{6, 6}, {20, 7}, {1, 1}}) {
        const Dense a = random_dense(m, n, 21);
        auto full = bidiagonalize(a.view());
        auto diag = bidiagonal_diag_colmajor(a.view());
        ASSERT_TRUE(full.ok() && diag.ok());
        const auto b = values(full->b);
        const auto& [d, e] = *diag;
        ASSERT_EQ(d.size(), std::size_t(n));
        // e has a trailing 0 after the n − 1 superdiagonal entries compared below.
        EXPECT_EQ(e.back(), 0.0F);
        for (std::size_t j = 0; j < std::size_t(n); ++j) {
            EXPECT_NEAR(std::fabs(d[j]), std::fabs(b[j * n + j]), 1e-5);
            if (j + 1 < std::size_t(n)) {
                EXPECT_NEAR(std::fabs(e[j]), std::fabs(b[j * n + j + 1]), 1e-5);
            }
        }
    }
}

TEST(BidiagonalDiagColmajorTest, TinyEntriesKeepTheirBidiagonal) {
    const Dense a = random_dense(6, 4, 8);
    auto plain = bidiagonal_diag_colmajor(a.view());
    auto tiny = bidiagonal_diag_colmajor(scaled(a, 0x1p-90F).view());
    ASSERT_TRUE(plain.ok() && tiny.ok());
    for (std::size_t j = 0; j < 4; ++j) {
        // The tiny input's bidiagonal must equal the plain one with every exponent lowered by
        // exactly 90.
        EXPECT_EQ(tiny->first[j], std::ldexp(plain->first[j], -90));
        EXPECT_EQ(tiny->second[j], std::ldexp(plain->second[j], -90));
    }
}

}  // namespace
