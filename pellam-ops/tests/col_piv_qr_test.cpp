/*
 * Tests the column-pivoted QR factor on square, tall, wide, empty, rank-deficient, nearly
 * cancelling and extremely scaled inputs, and checks that it refuses non-finite ones. It must
 * return Q, R, the column permutation and a numeric rank. Small cases are compared value by value.
 * The rest go through expect_factors, which rebuilds A·P from Q·R in double and checks
 * orthogonality, triangularity and the falling pivot diagonal against a tolerance c·ε that each
 * test scales with the matrix size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matrix_fixture.hpp"
#include "svd_reference.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
using pellam_ops_test::kEps;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::col_piv_qr::ColPivQrDecomposition;
using pellam_ops::application::linalg::col_piv_qr::decompose::factor;

// Row-major n x n identity, the Q expected when there is nothing to reflect: a zero matrix or one
// without columns.
std::vector<float> identity(std::size_t n) {
    std::vector<float> v(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
    return v;
}

TEST(ColPivQrTest, SmallCases) {
    struct Case {
        const char* name;
        Dense a;
        std::vector<float> q, r;
        std::vector<std::size_t> perm;
        std::size_t rank;
    };
    // A positive 1 x 1 entry comes back as Q = −1 and R = −5, so R's diagonal is not forced
    // positive. Column norms 1 and 2 put column 1 first, while equal norms 3 and 3 leave the order
    // as it is. With no rows Q is empty, yet perm still lists all three columns. With no columns Q
    // is still the 3 x 3 identity.
    const std::vector<Case> cases{
        {"one", Dense(1, 1, {5}), {-1}, {-5}, {0}, 1},
        {"larger column first", Dense(2, 2, {1, 0, 0, 2}), {0, 1, -1, 0}, {-2, 0, 0, 1}, {1, 0}, 2},
        {"equal norms keep order", Dense(2, 2, {0, 3, 3, 0}), {0, 1, -1, 0}, {-3, 0, 0, 3}, {0, 1}, 2},
        {"zero", Dense(2, 3), identity(2), std::vector<float>(6, 0.0f), {0, 1, 2}, 0},
        {"no rows", Dense(0, 3), {}, {}, {0, 1, 2}, 0},
        {"no columns", Dense(3, 0), identity(3), {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->q_values.size(), c.q.size());
        ASSERT_EQ(d->r_values.size(), c.r.size());
        for (std::size_t k = 0; k < c.q.size(); ++k) EXPECT_NEAR(d->q_values[k], c.q[k], 1e-6f);
        for (std::size_t k = 0; k < c.r.size(); ++k) EXPECT_NEAR(d->r_values[k], c.r[k], 4e-6f);
        EXPECT_EQ(d->perm, c.perm);
        EXPECT_EQ(d->rank, c.rank);
        EXPECT_EQ(d->rows, c.a.rows);
        EXPECT_EQ(d->cols, c.a.cols);
        // Q is square, rows x rows, even when A is wide or tall.
        EXPECT_EQ(d->q().shape(), (std::array<std::size_t, 2>{c.a.rows, c.a.rows}));
        EXPECT_EQ(d->r().storage().vec(), d->r_values);
    }
}

// A·P = Q·R, QᵀQ = I, R upper triangular with non-increasing |R[k][k]|, past
// the rank too.
void expect_factors(const Dense& a, const ColPivQrDecomposition& d, double c) {
    // Column j of A·P is column perm[j] of A. Q (m x m) times R (m x n) is formed in double, and
    // the reconstruction error is bounded relative to the largest entry of A.
    const std::size_t m = a.rows, n = a.cols;
    Wide ap(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) ap[i * n + j] = a(i, d.perm[j]);
    Wide qr = pellam_ops_test::product(pellam_ops_test::widen(d.q_values), false, pellam_ops_test::widen(d.r_values), false, m,
                                    m, n);
    const double norm = pellam_ops_test::max_abs(pellam_ops_test::widen(a.values));
    EXPECT_LE(pellam_ops_test::max_abs_diff(ap, qr), c * kEps * norm);
    EXPECT_LE(pellam_ops_test::orthogonality_error(d.q_values, m), c * kEps);
    // Below the diagonal R must be exactly zero, including the rows past n of a tall matrix.
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t j = 0; j < std::min(i, n); ++j) EXPECT_EQ(d.r_values[i * n + j], 0.0f);
    // Each |R[k][k]| may exceed the one before it only by the factor 1 + c·ε. This holds over all
    // min(m, n) pivots, not just up to the rank.
    for (std::size_t k = 1; k < std::min(m, n); ++k) {
        EXPECT_LE(std::fabs(d.r_values[k * n + k]), std::fabs(d.r_values[(k - 1) * n + k - 1]) * (1 + c * kEps));
    }
}

TEST(ColPivQrTest, RandomMatricesFactor) {
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{7, 7}, {30, 12}, {12, 30}, {64, 64}}) {
        SCOPED_TRACE(testing::Message() << m << " x " << n);
        Dense a = pellam_ops_test::random_matrix(m, n, 21 + m);
        auto d = factor(a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, std::min(m, n));
        // Random matrices are expected at full rank min(m, n), with c growing as 16 times the
        // larger dimension.
        expect_factors(a, *d, 16.0 * std::max(m, n));
    }
}

TEST(ColPivQrTest, ExactRankIsFound) {
    struct Case {
        const char* name;
        Dense a;
        std::size_t rank;
    };
    std::vector<Case> cases{
        {"product 40x30 rank 7", pellam_ops_test::exact_rank(40, 30, 7, 1), 7},
        {"product 25x50 rank 12", pellam_ops_test::exact_rank(25, 50, 12, 2), 12},
        {"product 60x60 rank 1", pellam_ops_test::exact_rank(60, 60, 1, 3), 1},
        {"product 64x64 rank 63", pellam_ops_test::exact_rank(64, 64, 63, 4), 63},
    };
    Dense dup = pellam_ops_test::random_matrix(20, 10, 5);
    // Columns 7 and 9 copy columns 2 and 0, leaving 8 independent columns of 10. The zeroed column
    // below leaves 5 of 6.
    for (std::size_t i = 0; i < 20; ++i) dup(i, 7) = dup(i, 2), dup(i, 9) = dup(i, 0);
    cases.push_back({"duplicated columns", dup, 8});
    Dense zero_col = pellam_ops_test::random_matrix(15, 6, 6);
    for (std::size_t i = 0; i < 15; ++i) zero_col(i, 3) = 0.0f;
    cases.push_back({"zero column", zero_col, 5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, c.rank);
        expect_factors(c.a, *d, 16.0 * std::max(c.a.rows, c.a.cols));
    }
}

// Columns that share one column up to parts far below it: past the common
// part the pivots are what is left, and they must still fall down the
// diagonal and follow the singular values, as when nothing cancels. The
// rank stops counting at the noise, the factorisation does not stop there.
TEST(ColPivQrTest, CancellingColumnsKeepTheDiagonalFalling) {
    struct Family {
        const char* name;
        double factor, scale, decades;
        std::size_t rank;
    };
    // A rank of 0 here means no rank is asserted. Only the first family, one common column plus
    // 1e-6 noise, has a known rank, 1.
    const Family families[] = {
        {"common column plus 1e-6 noise", 1.0, 1e-6, 0.0, 1},
        {"1e3 times a common column plus parts graded from 1 to 1e-4", 1e3, 1.0, 4.0, 0},
    };
    constexpr std::size_t n = 30;
    for (const Family& f : families) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << f.name << ", seed " << seed);
            const auto wide = pellam_ops_test::cancelling_columns(n, n, f.factor, f.scale, f.decades, seed);
            const Dense a(n, n, std::vector<float>(wide.begin(), wide.end()));
            auto d = factor(a.view());
            ASSERT_TRUE(d.ok());
            if (f.rank != 0) EXPECT_EQ(d->rank, f.rank);
            // In both families the rank must stay below n, while expect_factors still demands the
            // whole factorisation.
            EXPECT_LT(d->rank, n);
            expect_factors(a, *d, 16.0 * n);
            const auto sigma = pellam_ops_test::reference_singular_values(a);
            for (std::size_t k = 0; k < n; ++k) {
                // |log10(ratio)| < 2 keeps each pivot within a factor of 100 of the k-th reference
                // singular value, for every k from 0 to n − 1.
                const double ratio = std::fabs(double(d->r_values[k * n + k])) / sigma[k];
                EXPECT_LT(std::fabs(std::log10(ratio)), 2.0) << "k = " << k;
            }
        }
    }
}

// Squared norms of 1e20 overflow and of 1e-25 underflow in floats.
TEST(ColPivQrTest, ExtremeMagnitudes) {
    // 1e20 squared is 1e40, past the float maximum near 3.4e38, and 1e-25 squared is 1e-50, below
    // the smallest float subnormal. At either scale the 12 x 8 matrix must still reach full rank 8
    // with a finite R.
    for (float scale : {1e20f, 1e-25f}) {
        SCOPED_TRACE(scale);
        Dense a = pellam_ops_test::random_matrix(12, 8, 8, scale);
        auto d = factor(a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, 8u);
        for (float x : d->r_values) ASSERT_TRUE(std::isfinite(x));
        expect_factors(a, *d, 256.0);
    }
}

TEST(ColPivQrTest, Refusals) {
    // The refusal also comes for a wide 2 x 3 matrix, so the non-finite check does not need a
    // square input.
    Dense bad(2, 3, {1, 2, 3, 4, std::numeric_limits<float>::infinity(), 6});
    EXPECT_EQ(factor(bad.view()).error(), (StorageError{"ColPivQR input contains a non-finite value"}));
}

}  // namespace
