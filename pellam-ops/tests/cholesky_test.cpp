/*
 * Tests cholesky_decompose on small exact cases, on refusals and on the residual of random
 * symmetric positive-definite matrices. The helper factor runs the decomposition and requires it
 * to succeed, with the pair's second member equal to the row count. It then copies the factor into
 * a row-major vector, which the tests compare exactly or bound entry by entry.
 */
#include "pellam_ops/application/linalg/cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matrix_fixture.hpp"

namespace {

using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::cholesky::cholesky_decompose;
using pellam_ops_test::Dense;
using pellam_ops_test::dense;

std::vector<float> factor(const Dense& a) {
    auto result = cholesky_decompose(a.view());
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return {};
    EXPECT_EQ(result->second, a.rows);
    auto slice = result->first.as_slice();
    return {slice.begin(), slice.end()};
}

TEST(Cholesky, Examples) {
    // For [[4, 2], [2, 3]], L[0][0] = √4 = 2, L[1][0] = 2/2 = 1 and L[1][1] = √(3 − 1·1) = √2,
    // with zero above the diagonal.
    const std::vector<float> expected{2, 0, 1, std::sqrt(2.0f)};
    EXPECT_EQ(factor(dense(2, 2, {4, 2, 2, 3})), expected);
    EXPECT_EQ(factor(dense(2, 2, {4, 100, 2, 3})), expected);  // upper triangle unread
    EXPECT_EQ(factor(dense(0, 0, {})), std::vector<float>{});
}

TEST(Cholesky, Failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto pivot = [](int i) {
        return "Cholesky pivot " + std::to_string(i) + " is non-positive: matrix is not positive-definite";
    };
    struct Case {
        const char* name;
        Dense a;
        std::string reason;
    };
    // Pivot 1 of [[1, 2], [2, 1]] is 1 − 2·2 = −3, so the error names pivot 1. A zero of either
    // sign counts as non-positive, and the non-finite check also covers the upper triangle that
    // the factorisation never reads.
    const Case cases[] = {
        {"indefinite", dense(2, 2, {1, 2, 2, 1}), pivot(1)},
        {"zero", dense(1, 1, {0}), pivot(0)},
        {"negative zero", dense(1, 1, {-0.0f}), pivot(0)},
        // Finite input whose factorisation overflows: L[2][0] becomes
        // infinite, inf * 0 makes L[2][1] NaN, and so the last pivot.
        {"overflow to NaN", dense(3, 3, {1e-30f, 0, 0, 0, 1, 0, 3e38f, 0, 1}), pivot(2)},
        {"NaN", dense(2, 2, {1, 0, nan, 1}), "Cholesky input contains a non-finite value"},
        {"infinity in the unread triangle", dense(2, 2, {1, inf, 0, 1}), "Cholesky input contains a non-finite value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cholesky_decompose(c.a.view());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), PellamError(StorageError{c.reason}));
    }
    // The shape is refused before the NaN is looked at, so a non-square matrix reports
    // ShapeMismatch whatever its values.
    auto wide = cholesky_decompose(dense(2, 3, {nan, 0, 0, 0, 0, 0}).view());
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), PellamError(ShapeMismatch{{2, 3}, {2, 2}}));
}

TEST(Cholesky, ResidualOnSpdMatrices) {
    for (std::size_t n : {1, 7, 40, 97}) {
        SCOPED_TRACE(n);
        // A and a graded version D·A·D.
        const Dense spd = pellam_ops_test::spd(n, 300 + n);
        for (bool grade : {false, true}) {
            Dense a = spd;
            // Entry (i, j) is scaled by 10^(−3(i+j)/n), which is d_i·d_j with d_i = 10^(−3i/n).
            // The matrix stays symmetric while its diagonal falls about six decades.
            if (grade)
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < n; ++j)
                        a(i, j) = float(a(i, j) * std::pow(10.0, -3.0 * double(i + j) / double(n)));
            const auto l = factor(a);
            ASSERT_EQ(l.size(), n * n);
            double worst = 0, norm = 0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) {
                    double sum = 0, magnitude = 0;
                    for (std::size_t p = 0; p <= j; ++p) {
                        sum += double(l[i * n + p]) * l[j * n + p];
                        magnitude += std::fabs(double(l[i * n + p]) * l[j * n + p]);
                    }
                    // Each lower entry's error is measured against the sum of |L[i][p]·L[j][p]|
                    // times the fixture's gamma(n + 1). This componentwise bound still holds the
                    // graded matrix's small entries to their own size.
                    worst = std::max(worst, std::fabs(a(i, j) - sum) / (magnitude * pellam_ops_test::gamma(n + 1)));
                    norm = std::max(norm, magnitude);
                }
            EXPECT_LE(worst, 2.0);
            // L must be exactly zero above the diagonal.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j) EXPECT_EQ(l[i * n + j], 0.0f);
        }
    }
}

}  // namespace
