#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matrix_fixture.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"

namespace {

using linalg_test::Dense;
using linalg_test::kEps;
using linalg_test::Matrix;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::full_piv_lu::FullPivLuDecomposition;
using pellam_ops::application::linalg::full_piv_lu::decompose::factor;

TEST(FullPivLuTest, SmallCases) {
    struct Case {
        const char* name;
        Matrix a;
        std::vector<float> lu;
        std::vector<std::size_t> row_perm, col_perm;
        std::size_t rank;
        int parity;
    };
    const std::vector<Case> cases{
        {"full rank", Matrix(2, 2, {1, 2, 3, 4}), {4, 3, 0.5f, -0.5f}, {1, 0}, {1, 0}, 2, 1},
        {"rank one", Matrix(2, 2, {1, 2, 2, 4}), {4, 2, 0.5f, 0}, {1, 0}, {1, 0}, 1, 1},
        {"ties keep the first", Matrix(2, 2, {1, 1, 1, 1}), {1, 1, 1, 0}, {0, 1}, {0, 1}, 1, 1},
        {"one exchange", Matrix(2, 2, {1, 0, 0, -3}), {-3, 0, 0, 1}, {1, 0}, {1, 0}, 2, 1},
        {"row exchange only", Matrix(2, 2, {1, 0, 5, 2}), {5, 2, 0.2f, -0.4f}, {1, 0}, {0, 1}, 2, -1},
        {"zero", Matrix(2, 2), {0, 0, 0, 0}, {0, 1}, {0, 1}, 0, 1},
        {"empty", Matrix(0, 0), {}, {}, {}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->lu_values.size(), c.lu.size());
        for (std::size_t k = 0; k < c.lu.size(); ++k) EXPECT_NEAR(d->lu_values[k], c.lu[k], 1e-7f);
        EXPECT_EQ(d->row_perm, c.row_perm);
        EXPECT_EQ(d->col_perm, c.col_perm);
        EXPECT_EQ(d->rank, c.rank);
        EXPECT_EQ(d->n, c.a.rows);
        EXPECT_EQ(d->parity, c.parity);
    }
}

// P·A·Q = L·U over the leading rank columns of L and rows of U, plus the
// trailing block left in place.
void expect_factors(const Matrix& a, const FullPivLuDecomposition& d, double c) {
    const std::size_t n = d.n, r = d.rank;
    Dense l(n * n, 0.0), u(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double x = d.lu_values[i * n + j];
            if (i >= r && j >= r) u[i * n + j] = x;  // the residual block
            else if (j < i) l[i * n + j] = x;
            else u[i * n + j] = x;
        }
    for (std::size_t i = 0; i < n; ++i) l[i * n + i] = 1.0;
    Dense lu = linalg_test::product(l, false, u, false, n, n, n);
    Dense paq(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) paq[i * n + j] = a(d.row_perm[i], d.col_perm[j]);
    EXPECT_LE(linalg_test::max_abs_diff(lu, paq), c * kEps * linalg_test::max_abs(linalg_test::widen(a.v)));
}

TEST(FullPivLuTest, RandomMatricesFactor) {
    for (std::size_t n : {5, 33, 80}) {
        SCOPED_TRACE(n);
        Matrix a = linalg_test::random_matrix(n, n, 40 + n);
        auto d = factor(a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, n);
        expect_factors(a, *d, 4.0 * n);
        int sign = 1;  // parity = sign of the row permutation times that of the column one
        for (const auto* perm : {&d->row_perm, &d->col_perm}) {
            std::vector<bool> seen(n);
            for (std::size_t s = 0; s < n; ++s) {
                std::size_t len = 0;
                for (std::size_t j = s; !seen[j]; j = (*perm)[j]) seen[j] = true, ++len;
                if (len > 0 && len % 2 == 0) sign = -sign;
            }
        }
        EXPECT_EQ(d->parity, sign);
    }
}

TEST(FullPivLuTest, ExactRankIsFound) {
    struct Case {
        const char* name;
        Matrix a;
        std::size_t rank;
    };
    std::vector<Case> cases{
        {"product rank 9", linalg_test::exact_rank(40, 40, 9, 11), 9},
        {"product rank 1", linalg_test::exact_rank(30, 30, 1, 12), 1},
        {"product rank 63", linalg_test::exact_rank(64, 64, 63, 13), 63},
    };
    Matrix dup = linalg_test::random_matrix(12, 12, 14);
    for (std::size_t i = 0; i < 12; ++i) dup(i, 4) = dup(i, 1);
    cases.push_back({"duplicated column", dup, 11});
    Matrix zero_col = linalg_test::random_matrix(10, 10, 15);
    for (std::size_t i = 0; i < 10; ++i) zero_col(i, 0) = 0.0f;
    cases.push_back({"zero column", zero_col, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = factor(c.a.view());
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->rank, c.rank);
        expect_factors(c.a, *d, 8.0 * c.a.rows);
    }
}

TEST(FullPivLuTest, Refusals) {
    const Matrix wide(2, 3, {1, 2, 3, 4, std::numeric_limits<float>::quiet_NaN(), 6});
    EXPECT_EQ(factor(wide.view()).error(), (ShapeMismatch{{2, 3}, {2, 2}}));
    const Matrix bad(2, 2, {1, 2, 3, -std::numeric_limits<float>::infinity()});
    EXPECT_EQ(factor(bad.view()).error(), (StorageError{"FullPivLU input contains a non-finite value"}));
}

}  // namespace
