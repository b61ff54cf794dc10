/*
 * Tests partial-pivoting LU: `lu_decompose`, the free `inv`, the member `inv` and
 * `solve_in_place`. Small examples fix the permutation, parity and packed values. Failure cases
 * require the factor and the inverse to report the same error. Random, graded and rank-one-updated
 * matrices are bounded by a componentwise backward error and an inverse residual, and a final test
 * checks how `solve_in_place` reads its right-hand side.
 */
#include "pellam_ops/application/linalg/lu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matrix_fixture.hpp"

namespace {

using namespace pellam_ops::application::linalg::lu;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops_test::Dense;
using pellam_ops_test::dense;

// Copies the array's values into a vector so that `EXPECT_EQ` can compare them.
std::vector<float> values(const Array<float, 2>& a) { return {a.as_slice().begin(), a.as_slice().end()}; }

TEST(Lu, Examples) {
    // Column 0's largest entry is in row 1, so the rows swap (parity −1). The multiplier is 0,
    // leaving the identity packed.
    auto swap = lu_decompose(dense(2, 2, {0, 1, 1, 0}).view());
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->perm, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(swap->parity, -1);
    EXPECT_EQ(values(swap->packed), (std::vector<float>{1, 0, 0, 1}));

    // Both rows hold 2 in column 0, and the first is kept. The multiplier is 1 and U(1,1) = 3 −
    // 1·1 = 2.
    auto tie = lu_decompose(dense(2, 2, {2, 1, 2, 3}).view());
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->perm, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tie->parity, 1);
    EXPECT_EQ(values(tie->packed), (std::vector<float>{2, 1, 1, 2}));

    // A 0×0 input factors to empty results with parity 1, and its inverse is also 0×0.
    auto empty = lu_decompose(dense(0, 0, {}).view());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->perm.empty());
    EXPECT_EQ(empty->parity, 1);
    EXPECT_EQ(empty->packed.shape(), (std::array<std::size_t, 2>{0, 0}));
    auto empty_inverse = empty->inv();
    ASSERT_TRUE(empty_inverse);
    EXPECT_EQ(empty_inverse->shape(), (std::array<std::size_t, 2>{0, 0}));
}

TEST(Lu, Inverses) {
    auto swap = inv(dense(2, 2, {0, 1, 1, 0}).view());
    ASSERT_TRUE(swap);
    EXPECT_EQ(values(*swap), (std::vector<float>{0, 1, 1, 0}));
    // det = 4·6 − 7·2 = 10, so the inverse is [[6, −7], [−2, 4]]/10.
    auto general = inv(dense(2, 2, {4, 7, 2, 6}).view());
    ASSERT_TRUE(general);
    const std::vector<float> expected{0.6f, -0.7f, -0.2f, 0.4f};
    for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR(values(*general)[e], expected[e], 1e-6);
}

TEST(Lu, Failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Dense a;
        std::string reason;  // empty: the shape mismatch [2, 3] vs [2, 2]
    };
    // Singular case traced: the pivot is 2 from row 1, the multiplier is 0.5, and U(1,1) = 2 −
    // 0.5·4 = 0, so column 1 is reported. The NaN in the last case is ignored because shape is
    // checked first.
    const Case cases[] = {
        {"singular second column", dense(2, 2, {1, 2, 2, 4}), "LU pivot column 1 is exactly zero: matrix is singular"},
        {"zero one-by-one", dense(1, 1, {0}), "LU pivot column 0 is exactly zero: matrix is singular"},
        {"zero first column", dense(2, 2, {0, 1, 0, 1}), "LU pivot column 0 is exactly zero: matrix is singular"},
        {"NaN", dense(2, 2, {1, 0, nan, 1}), "LU input contains a non-finite value"},
        {"infinity", dense(2, 2, {1, 0, 0, -inf}), "LU input contains a non-finite value"},
        {"not square", dense(2, 3, {1, 2, 3, 4, 5, 6}), ""},
        {"not square with NaN", dense(2, 3, {nan, 2, 3, 4, 5, 6}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto factored = lu_decompose(c.a.view());
        auto inverted = inv(c.a.view());
        ASSERT_FALSE(factored);
        ASSERT_FALSE(inverted);
        // Factoring and inverting must fail with equal errors for every input.
        EXPECT_EQ(factored.error(), inverted.error());
        if (c.reason.empty()) {
            EXPECT_EQ(factored.error(), PellamError(ShapeMismatch{{2, 3}, {2, 2}}));
        } else {
            EXPECT_EQ(factored.error(), PellamError(StorageError{c.reason}));
        }
    }
}

// Largest of |P A - L U|_ij / (|L| |U|)_ij, in units of gamma_n.
double backward_error(const Dense& a, const LuDecomposition& lu) {
    const std::size_t n = a.rows;
    const auto f = lu.packed.as_slice();
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0, magnitude = 0;
            // Only p ≤ min(i, j) contributes, because L is lower and U upper triangular; p == i
            // takes L's implied unit diagonal.
            for (std::size_t p = 0; p <= std::min(i, j); ++p) {
                const double l = p == i ? 1.0 : f[i * n + p];
                sum += l * f[p * n + j];
                magnitude += std::fabs(l * f[p * n + j]);
            }
            const double residual = std::fabs(double(a(lu.perm[i], j)) - sum);
            // Entries with zero residual are skipped, so an exact match never yields 0/0.
            if (residual > 0) worst = std::max(worst, residual / (magnitude * pellam_ops_test::gamma(n)));
        }
    return worst;
}

// Largest |A X - I|_ij relative to n eps ||A|| ||X|| (infinity norms).
double inverse_residual(const Dense& a, const Array<float, 2>& x) {
    const std::size_t n = a.rows;
    const auto xv = x.as_slice();
    double worst = 0, norm_a = 0, norm_x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double row_a = 0, row_x = 0;
        for (std::size_t j = 0; j < n; ++j) {
            row_a += std::fabs(a(i, j));
            row_x += std::fabs(xv[i * n + j]);
            double sum = 0;
            for (std::size_t p = 0; p < n; ++p) sum += double(a(i, p)) * xv[p * n + j];
            worst = std::max(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
        }
        norm_a = std::max(norm_a, row_a);
        norm_x = std::max(norm_x, row_x);
    }
    // 2^-24 is the unit roundoff of float.
    return worst / (double(n) * std::ldexp(1.0, -24) * norm_a * norm_x);
}

// Entries scaled by 10^(-6 j / n): columns spanning six orders of magnitude.
Dense graded(std::size_t n, std::uint32_t seed) {
    Dense a = pellam_ops_test::random_dense(n, n, seed);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a(i, j) *= std::pow(10.0f, -6.0f * float(j) / float(n));
    return a;
}

// A random matrix plus 100 u v^T: one large direction over a small rest.
Dense rank_one_updated(std::size_t n, std::uint32_t seed) {
    Dense a = pellam_ops_test::random_dense(n, n, seed);
    const Dense u = pellam_ops_test::random_dense(n, 1, seed + 1), v = pellam_ops_test::random_dense(1, n, seed + 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a(i, j) += 100.0f * u(i, 0) * v(0, j);
    return a;
}

TEST(Lu, ResidualsOnRandomGradedAndRankOneUpdatedMatrices) {
    // n = 1 covers the single-pivot case; each size is run on all three kinds of matrix.
    for (std::size_t n : {1, 5, 33, 96}) {
        for (const Dense& a : {pellam_ops_test::random_dense(n, n, 100 + n), graded(n, 200 + n),
                               rank_one_updated(n, 300 + n)}) {
            SCOPED_TRACE(n);
            auto lu = lu_decompose(a.view());
            ASSERT_TRUE(lu);
            // The bound is two units of gamma_n.
            EXPECT_LE(backward_error(a, *lu), 2.0);
            auto x = lu->inv();
            ASSERT_TRUE(x);
            EXPECT_LE(inverse_residual(a, *x), 4.0);
        }
    }
}

TEST(Lu, SolveUsesThePermutedRightHandSide) {
    const Dense a = pellam_ops_test::random_dense(6, 6, 9);
    auto lu = lu_decompose(a.view());
    ASSERT_TRUE(lu);
    std::vector<double> x{1, -2, 3, 0.5, -1, 2};
    std::vector<float> b(6);
    for (std::size_t k = 0; k < 6; ++k) {
        double sum = 0;
        // Row k of b uses row perm[k] of A, so b = P·A·x. `solve_in_place` is therefore given an
        // already-permuted right-hand side and must return x.
        for (std::size_t j = 0; j < 6; ++j) sum += double(a(lu->perm[k], j)) * x[j];
        b[k] = float(sum);
    }
    lu->solve_in_place(b);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(b[k], x[k], 1e-4);
}

}  // namespace
