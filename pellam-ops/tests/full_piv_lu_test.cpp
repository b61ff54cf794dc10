/*
 * Tests the full-pivoting LU `factor`. Small hand-worked cases pin down the packed values, both
 * permutations, the rank and the parity exactly. Random, exact-rank and graded matrices go through
 * `expect_factors`, which splits the packed array into L and U, rebuilds `A(row_perm[i],
 * col_perm[j])` and bounds the residual. The remaining tests check that a bad shape is refused
 * before a non-finite value is, and that overflow during elimination shows up as a non-finite
 * entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix_fixture.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
using pellam_ops_test::kEps;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::full_piv_lu::FullPivLuDecomposition;
using pellam_ops::application::linalg::full_piv_lu::decompose::factor;

TEST(FullPivLuTest, SmallCases) {
    // `lu` is the packed row-major n×n result: L's multipliers lie strictly below the diagonal
    // (the unit diagonal is implied), and U lies on and above it.
    struct Case {
        const char* name;
        Dense a;
        std::vector<float> lu;
        std::vector<std::size_t> row_perm, col_perm;
        std::size_t rank;
        int parity;
    };
    // Full rank, traced: the largest |a| is 4 at (1,1), so both permutations are {1, 0} and PAQ =
    // [[4,3],[2,1]]. The multiplier is 2/4 = 0.5, giving U(1,1) = 1 − 0.5·3 = −0.5. Parity is
    // (−1)·(−1) = 1. In "row exchange only", 5 sits at (1,0), so only the rows swap and the parity
    // is −1. The 1e-10 pivot stays in the packed array but is not counted in the rank, which is 1.
    const std::vector<Case> cases{
        {"full rank", Dense(2, 2, {1, 2, 3, 4}), {4, 3, 0.5f, -0.5f}, {1, 0}, {1, 0}, 2, 1},
        {"rank one", Dense(2, 2, {1, 2, 2, 4}), {4, 2, 0.5f, 0}, {1, 0}, {1, 0}, 1, 1},
        {"ties keep the first", Dense(2, 2, {1, 1, 1, 1}), {1, 1, 1, 0}, {0, 1}, {0, 1}, 1, 1},
        {"one exchange", Dense(2, 2, {1, 0, 0, -3}), {-3, 0, 0, 1}, {1, 0}, {1, 0}, 2, 1},
        {"row exchange only", Dense(2, 2, {1, 0, 5, 2}), {5, 2, 0.2f, -0.4f}, {1, 0}, {0, 1}, 2, -1},
        {"zero", Dense(2, 2), {0, 0, 0, 0}, {0, 1}, {0, 1}, 0, 1},
        {"pivot below the noise kept", Dense(2, 2, {1, 0, 0, 1e-10f}), {1, 0, 0, 1e-10f}, {0, 1}, {0, 1}, 1, 1},
        {"empty", Dense(0, 0), {}, {}, {}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->lu_values.size(), c.lu.size());
        // The tolerance is absolute because values such as 0.2 and −0.4 are not exact in float.
        for (std::size_t k = 0; k < c.lu.size(); ++k) EXPECT_NEAR(d->lu_values[k], c.lu[k], 1e-7f);
        EXPECT_EQ(d->row_perm, c.row_perm);
        EXPECT_EQ(d->col_perm, c.col_perm);
        EXPECT_EQ(d->rank, c.rank);
        // `n` is the input's row count; only square input is factored.
        EXPECT_EQ(d->n, c.a.rows);
        EXPECT_EQ(d->parity, c.parity);
    }
}

// The packed factor split as stored: P·A·Q = L·U with the residual ratio
// ||P·A·Q − L·U||₁ / (n·||A||₁·eps) at most 30, every multiplier within 1,
// and the rank the number of pivots above n·eps·max|a|.
void expect_factors(const Dense& a, const FullPivLuDecomposition& d) {
    const std::size_t n = d.n;
    // `l` and `u` start at zero because each receives only its own triangle; `paq` is written in
    // full by the loop.
    Wide l(n * n, 0.0), u(n * n, 0.0), paq(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double x = d.lu_values[i * n + j];
            (j < i ? l : u)[i * n + j] = x;
            // Permutation entry k names the original row or column placed at position k.
            paq[i * n + j] = a(d.row_perm[i], d.col_perm[j]);
        }
    // The unit diagonal is set after the split, overwriting the zeros the loop left there.
    for (std::size_t i = 0; i < n; ++i) l[i * n + i] = 1.0;
    // The unit diagonal already makes `max_abs` at least 1, so this bound checks that every
    // multiplier is at most 1 in size, as full pivoting promises.
    EXPECT_LE(pellam_ops_test::max_abs(l), 1.0);
    Wide lu = pellam_ops_test::product(l, false, u, false, n, n, n);
    for (std::size_t k = 0; k < n * n; ++k) lu[k] -= paq[k];
    EXPECT_LE(pellam_ops_test::one_norm(lu, n, n), 30.0 * double(n) * kEps * pellam_ops_test::one_norm(paq, n, n));
    // The tolerance is formed in float arithmetic and then widened. For n = 2 and max|a| = 1 it is
    // about 2.4e-7, which is why the 1e-10 pivot above falls below it.
    const double tol = double(float(n) * std::numeric_limits<float>::epsilon() *
                              float(pellam_ops_test::max_abs(pellam_ops_test::widen(a.values))));
    std::size_t above = 0;
    // The comparison is strict, so a pivot exactly equal to the tolerance is not counted.
    for (std::size_t k = 0; k < n; ++k) above += std::fabs(u[k * n + k]) > tol;
    EXPECT_EQ(d.rank, above);
}

TEST(FullPivLuTest, RandomMatricesFactor) {
    for (std::size_t n : {5, 33, 80}) {
        SCOPED_TRACE(n);
        // The seed depends on n, so each size gets a different matrix.
        Dense a = pellam_ops_test::random_matrix(n, n, 40 + n);
        auto d = factor(a.view());
        ASSERT_TRUE(d.ok());
        // Dense random matrices are expected to be of full rank.
        EXPECT_EQ(d->rank, n);
        expect_factors(a, *d);
        int sign = 1;  // parity = sign of the row permutation times that of the column one
        for (const auto* perm : {&d->row_perm, &d->col_perm}) {
            std::vector<bool> seen(n);
            for (std::size_t s = 0; s < n; ++s) {
                std::size_t len = 0;
                // The loop follows one cycle from s and marks its members; if s was already seen,
                // len stays 0.
                for (std::size_t j = s; !seen[j]; j = (*perm)[j]) seen[j] = true, ++len;
                // A cycle of length L is L − 1 transpositions, so only even-length cycles flip the
                // sign. For example, {1, 0} is one 2-cycle and gives −1.
                if (len > 0 && len % 2 == 0) sign = -sign;
            }
        }
        EXPECT_EQ(d->parity, sign);
    }
}

TEST(FullPivLuTest, ExactRankIsFound) {
    struct Case {
        const char* name;
        Dense a;
        std::size_t rank;
    };
    std::vector<Case> cases{
        {"product rank 9", pellam_ops_test::exact_rank(40, 40, 9, 11), 9},
        {"product rank 1", pellam_ops_test::exact_rank(30, 30, 1, 12), 1},
        {"product rank 63", pellam_ops_test::exact_rank(64, 64, 63, 13), 63},
    };
    Dense dup = pellam_ops_test::random_matrix(12, 12, 14);
    // Column 4 becomes a copy of column 1, so the rank of the 12×12 matrix drops to 11.
    for (std::size_t i = 0; i < 12; ++i) dup(i, 4) = dup(i, 1);
    cases.push_back({"duplicated column", dup, 11});
    Dense zero_col = pellam_ops_test::random_matrix(10, 10, 15);
    // An all-zero column leaves rank 9 of 10.
    for (std::size_t i = 0; i < 10; ++i) zero_col(i, 0) = 0.0f;
    cases.push_back({"zero column", zero_col, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, c.rank);
        expect_factors(c.a, *d);
    }
}

// Rows or columns graded over many decades: the rank test finds few pivots
// above the noise of the largest entries, and the elimination still runs to
// the end so that L·U is the whole matrix.
TEST(FullPivLuTest, GradedMatricesFactorExactly) {
    struct Case {
        const char* name;
        std::size_t n;
        double low, high;  // decimal exponents of the first and last scale
        bool rows, cols;
    };
    const Case cases[] = {
        {"rows 1e-20 to 1e20", 7, -20, 20, true, false},
        {"columns 1e-20 to 1e20", 7, -20, 20, false, true},
        {"rows 1 to 1e20", 40, 0, 20, true, false},
        {"columns 1e20 to 1", 40, 20, 0, false, true},
        {"rows and columns 1e-10 to 1e10", 25, -10, 10, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dense a = pellam_ops_test::random_matrix(c.n, c.n, 90 + static_cast<std::uint32_t>(c.n));
        auto scale = [&](std::size_t k) {
            // The scale runs from 10^low at k = 0 to 10^high at k = n − 1. For n = 7 from −20 to
            // 20, that is a step of 40/6 ≈ 6.7 decades per index.
            return static_cast<float>(std::pow(10.0, c.low + (c.high - c.low) * double(k) / double(c.n - 1)));
        };
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t j = 0; j < c.n; ++j) a(i, j) *= (c.rows ? scale(i) : 1.0f) * (c.cols ? scale(j) : 1.0f);
        auto d = factor(a.view());
        ASSERT_TRUE(d.ok());
        // The rank tolerance is relative to the largest entry, so small-scale pivots do not count,
        // and the rank falls strictly below n.
        EXPECT_LT(d->rank, c.n);
        expect_factors(a, *d);
    }
}

TEST(FullPivLuTest, Refusals) {
    const Dense wide(2, 3, {1, 2, 3, 4, std::numeric_limits<float>::quiet_NaN(), 6});
    // The input also holds a NaN, yet the shape error is the one expected, so shape is checked
    // before finiteness.
    EXPECT_EQ(factor(wide.view()).error(), (ShapeMismatch{{2, 3}, {2, 2}}));
    const Dense bad(2, 2, {1, 2, 3, -std::numeric_limits<float>::infinity()});
    EXPECT_EQ(factor(bad.view()).error(), (StorageError{"FullPivLU input contains a non-finite value"}));
}

// 3e38 − (−3e38) is beyond the float range: the factor says so with an
// entry that is not finite (the device routine refuses it), never with a
// finite value that describes nothing.
TEST(FullPivLuTest, EliminationPastTheFloatRange) {
    // All magnitudes tie, so (0,0) is the pivot with multiplier 1, and U(1,1) = −3e38 − 3e38
    // overflows to −inf in float.
    const Dense huge(2, 2, {3e38f, 3e38f, 3e38f, -3e38f});
    auto d = factor(huge.view());
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(std::all_of(d->lu_values.begin(), d->lu_values.end(), [](float x) { return std::isfinite(x); }));
}

}  // namespace
