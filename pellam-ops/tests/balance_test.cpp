/*
 * Tests balancing and isolation. Balancing::for_matrix picks a power-of-two exponent per index;
 * apply scales entry (i, j) by 2^(k[j] − k[i]), and undo reverses it. The tests check that round
 * trip bit for bit. They cover known exponent vectors, inputs that must stay unscaled, entries
 * near the float limits, and randomly graded similarities. isolate must return a permutation whose
 * reordered matrix has the block triangular zero pattern.
 */
#include "pellam_ops/application/linalg/balance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "matrix_fixture.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops::application::linalg::balance::Balancing;
using pellam_ops::application::linalg::balance::Isolation;
using pellam_ops::application::linalg::balance::isolate;

// Largest absolute row sum, summed in double.
double infinity_norm(const std::vector<float>& a, std::size_t n) {
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(double(a[i * n + j]));
        norm = std::max(norm, row);
    }
    return norm;
}

// G with row i multiplied and column i divided by 2^k[i]: the same
// eigenvalues as G, its entries spread over 2^±2·max|k|.
Dense graded_similarity(std::size_t n, std::uint32_t seed, int spread) {
    // The same seed drives both the matrix and the exponents, so each (n, seed) pair gives one
    // fixed graded matrix.
    Dense g = pellam_ops_test::random_matrix(n, n, seed);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> exponent(-spread, spread);
    std::vector<int> k(n);
    for (int& x : k) x = exponent(gen);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) g(i, j) = std::ldexp(g(i, j), k[i] - k[j]);
    return g;
}

// The exponents agree with LAPACK's dgebal (scaling only) on the same input.
TEST(BalanceTest, BadlyScaledMatricesGetGebalsFactors) {
    struct Case {
        const char* name;
        Dense a;
        std::vector<int> exponents;
        double max_balanced_norm;
    };
    const float big = 2e10f + 4e8f / 6;
    const std::vector<Case> cases{
        {"[[-1, 1e8], [0, -2]]", Dense(2, 2, {-1, 1e8f, 0, -2}), {19, -7}, 4},
        {"[[1, 1e15], [0, 1]]", Dense(2, 2, {1, 1e15f, 0, 1}), {33, -16}, 4},
        {"3 x 3 stiff", Dense(3, 3, {0, 1e-8f, 0, -big, -3, 2e10f, 200.0f / 3, 0, -200.0f / 3}), {-10, 21, -8}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        const Balancing b = Balancing::for_matrix(c.a.values, n);
        ASSERT_TRUE(b.active());
        // In the first case, entry (0, 1) becomes 1e8 · 2^(−7 − 19) ≈ 1.49. The row sums are then
        // 2.49 and 2, under the bound 4.
        EXPECT_EQ(std::vector<int>(b.exponents().begin(), b.exponents().end()), c.exponents);
        std::vector<float> balanced = c.a.values;
        b.apply(balanced);
        EXPECT_LE(infinity_norm(balanced, n), c.max_balanced_norm);
        // Exact double comparison: norm_reduction must be the original infinity norm divided by
        // the balanced one.
        EXPECT_DOUBLE_EQ(b.norm_reduction(), infinity_norm(c.a.values, n) / infinity_norm(balanced, n));
        EXPECT_TRUE(b.lowers_norm());
    }
}

TEST(BalanceTest, NearlyBalancedMatricesAreLeftAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // These must stay unscaled: empty, 1 × 1 and default 3 × 3 matrices, and 2 × 2 matrices
    // holding NaN or −infinity. Random and symmetric matrices for n = 2, 5, …, 38 are added below,
    // plus random ones built with a 1e-20 argument.
    std::vector<Dense> cases{Dense(0, 0), Dense(1, 1, {1e30f}), Dense(3, 3), Dense(2, 2, {1, 1e8f, nan, 1}),
                              Dense(2, 2, {1, 1e8f, 0, -INFINITY})};
    for (std::size_t n = 2; n <= 40; n += 3) {
        cases.push_back(pellam_ops_test::random_matrix(n, n, 100 + n));
        cases.push_back(pellam_ops_test::random_symmetric(n, 200 + n));
        cases.push_back(pellam_ops_test::random_matrix(n, n, 300 + n, 1e-20f));
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const Balancing b = Balancing::for_matrix(cases[k].values, cases[k].rows);
        EXPECT_FALSE(b.active());
        // An inactive balancing must report exactly 1.
        EXPECT_EQ(b.norm_reduction(), 1.0);
        std::vector<float> unchanged = cases[k].values;
        b.apply(unchanged);
        b.undo(unchanged);
        // Bits, so that NaN entries compare too; the 0 x 0 case has no data to compare.
        if (!unchanged.empty())
            EXPECT_EQ(std::memcmp(unchanged.data(), cases[k].values.data(), unchanged.size() * sizeof(float)), 0);
    }
}

// Entries at both ends of the float range: the factors stop short of
// overflow, and the similarity stays exact both ways.
TEST(BalanceTest, ExtremeEntriesStayInRange) {
    // Entries of 3e38 sit beside 1e-38 or 1e-30, so the chosen exponents must not push any entry
    // to infinity.
    const std::vector<Dense> cases{Dense(2, 2, {1, 3e38f, 1e-38f, 1}), Dense(2, 2, {1e30f, 3e38f, 0, 1e30f}),
                                    Dense(3, 3, {1, 3e38f, 0, 0, 1, 3e38f, 1e-30f, 0, 1})};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const std::size_t n = cases[k].rows;
        const Balancing b = Balancing::for_matrix(cases[k].values, n);
        ASSERT_TRUE(b.active());
        std::vector<float> balanced = cases[k].values;
        b.apply(balanced);
        for (float x : balanced) EXPECT_TRUE(std::isfinite(x)) << x;
        EXPECT_LT(infinity_norm(balanced, n), infinity_norm(cases[k].values, n));
        b.undo(balanced);
        // Exact equality: undo must restore every bit of the input.
        EXPECT_EQ(balanced, cases[k].values);
    }
}

TEST(BalanceTest, GradedSimilaritiesComeBackNearTheirUngradedNorm) {
    for (std::size_t n : {2, 3, 5, 9, 16}) {
        for (std::uint32_t seed = 0; seed < 10; ++seed) {
            SCOPED_TRACE(std::to_string(n) + " seed " + std::to_string(seed));
            const Dense plain = pellam_ops_test::random_matrix(n, n, seed);
            // Exponents up to ±60 shift entries by as much as 2^120 relative to plain, which is
            // the ungraded matrix built from the same seed.
            const Dense graded = graded_similarity(n, seed, 60);
            const Balancing b = Balancing::for_matrix(graded.values, n);
            ASSERT_TRUE(b.active());
            std::vector<float> balanced = graded.values;
            b.apply(balanced);
            // Balancing need not recover the grading exponents; a norm within 4 times the ungraded
            // one passes.
            EXPECT_LE(infinity_norm(balanced, n), 4 * infinity_norm(plain.values, n));
            // Scaling by powers of two in the normal range: exact both ways.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    EXPECT_EQ(balanced[i * n + j], std::ldexp(graded(i, j), b.exponents()[j] - b.exponents()[i]));
            b.undo(balanced);
            EXPECT_EQ(balanced, graded.values);
        }
    }
}

// b(i, j) = a(order[i], order[j]) must be block upper triangular: zero below
// the diagonal in rows [high, n) and in columns [0, low).
void expect_isolated(const Dense& a, const Isolation& iso) {
    const std::size_t n = a.rows;
    // order must be a permutation of 0..n−1, so sorting it must give the identity.
    ASSERT_EQ(iso.order.size(), n);
    std::vector<std::size_t> sorted = iso.order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    ASSERT_LE(iso.low, iso.high);
    ASSERT_LE(iso.high, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (i >= iso.high || j < iso.low)
                EXPECT_EQ(a(iso.order[i], iso.order[j]), 0.0f) << "b(" << i << ", " << j << ")";
}

TEST(BalanceTest, PermutationIsolatesRowsAndColumnsZeroOffTheDiagonal) {
    struct Case {
        std::string name;
        Dense a;
        std::size_t low, high;  // low == high: every eigenvalue isolated
    };
    Dense lower(6, 6), upper(5, 5), diagonal(4, 4);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j <= i; ++j) lower(i, j) = 1.0f;
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = i; j < 5; ++j) upper(i, j) = float(i + 2 * j + 1);
    for (std::size_t i = 0; i < 4; ++i) diagonal(i, i) = float(i) - 1.5f;
    std::vector<Case> cases{
        {"1 x 1", Dense(1, 1, {3}), 1, 1},
        {"tril(ones(6))", lower, 6, 6},
        {"upper triangular", upper, 5, 5},
        {"diagonal", diagonal, 4, 4},
        {"column 0 isolated", Dense(3, 3, {1, 2, 3, 0, 4, 5, 0, 6, 7}), 1, 3},
        {"row 2 isolated", Dense(3, 3, {1, 2, 3, 4, 5, 6, 0, 0, 7}), 0, 2},
        {"column 2 isolated", Dense(3, 3, {1, 2, 0, 3, 4, 0, 5, 6, 7}), 1, 3},
        {"dense", pellam_ops_test::random_matrix(7, 7, 5), 0, 7},
    };
    // For example, n = 12 gives 4 leading and 3 trailing isolated indices, so low 4 and high 9.
    for (std::size_t n : {6, 12, 40})
        for (std::uint32_t seed = 0; seed < 4; ++seed)
            cases.push_back({"permuted block triangular n = " + std::to_string(n) + " seed " + std::to_string(seed),
                             pellam_ops_test::permuted_block_triangular(n, n / 3, n / 4, seed), n / 3, n - n / 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Isolation iso = isolate(c.a.values, c.a.rows);
        expect_isolated(c.a, iso);
        // When every index is isolated, only low == high is required, not particular values.
        if (c.low == c.high) {
            EXPECT_EQ(iso.low, iso.high);
        } else {
            EXPECT_EQ(iso.low, c.low);
            EXPECT_EQ(iso.high, c.high);
        }
        // isolates() must be true exactly when the expected bounds leave something outside [0, n).
        EXPECT_EQ(iso.isolates(), c.low > 0 || c.high < c.a.rows);
    }
    // Nothing to isolate: the identity order.
    const Isolation none = isolate(pellam_ops_test::random_matrix(9, 9, 3).values, 9);
    EXPECT_FALSE(none.isolates());
    // With nothing isolated, order must be the identity, not merely some permutation.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(none.order[i], i);
    // An upper-triangular matrix keeps its order.
    const Isolation kept = isolate(upper.values, 5);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kept.order[i], i);
    EXPECT_FALSE(isolate({}, 0).isolates());
}

}  // namespace
