/*
 * Tests the grading helpers. `heavy_first` yields an index order, `permuted` applies one order to
 * both the rows and the columns of a square row-major matrix, and `upper_hessenberg` reports
 * whether every entry below the subdiagonal is exactly zero.
 */
#include "pellam_ops/application/linalg/grading.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using namespace pellam_ops::application::linalg;

TEST(GradingTest, HeavyRowsAndColumnsComeFirst) {
    // Entry (i, j) of size 10^(2·(i + j)): grows down the diagonal.
    const std::vector<float> a{1e0f, 1e2f, 1e4f,  //
                               1e2f, 1e4f, 1e6f,  //
                               1e4f, 1e6f, 1e8f};
    const std::vector<std::size_t> order = grading::heavy_first(a, 3);
    // Index 2 holds the largest entries in both its row and its column, so it comes first.
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 0}));
    // Entry (i, j) of the result is a(order[i], order[j]); for example, (0,1) = a(2,1) = 1e6.
    EXPECT_EQ(grading::permuted(a, 3, order), (std::vector<float>{1e8f, 1e6f, 1e4f,  //
                                                                  1e6f, 1e4f, 1e2f,  //
                                                                  1e4f, 1e2f, 1e0f}));
}

TEST(GradingTest, EqualWeightsKeepTheirOrder) {
    // Rows and columns here hold the same magnitudes, so the original order {0, 1} is kept.
    const std::vector<float> a{1, 2, 2, 1};
    EXPECT_EQ(grading::heavy_first(a, 2), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(grading::permuted(a, 2, grading::heavy_first(a, 2)), a);
    // An empty matrix gives an empty order.
    EXPECT_TRUE(grading::heavy_first({}, 0).empty());
}

TEST(GradingTest, UpperHessenbergIsZeroBelowTheSubdiagonal) {
    EXPECT_TRUE(grading::upper_hessenberg(std::vector<float>{1, 2, 3, 4, 5, 6, 0, 8, 9}, 3));
    // Even 1e-30 below the subdiagonal fails, so the check is exact, with no tolerance.
    EXPECT_FALSE(grading::upper_hessenberg(std::vector<float>{1, 2, 3, 4, 5, 6, 1e-30f, 8, 9}, 3));
    // A 2×2 matrix has nothing below its subdiagonal, so it passes with all entries nonzero.
    EXPECT_TRUE(grading::upper_hessenberg(std::vector<float>{1, 2, 3, 4}, 2));
}

}  // namespace
