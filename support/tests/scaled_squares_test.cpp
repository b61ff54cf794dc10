#include "support/scaled_squares.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace squares = support::scaled_squares;

float plain_sum(const std::vector<float>& x) {
    float s = 0.0F;
    for (float v : x) s += v * v;
    return s;
}

// Ordinary vectors, as a unit-scale matrix's columns are.
const std::vector<std::vector<float>> kOrdinary = {
    {3.0F, 4.0F}, {0.0F, 2.0F}, {-0.3F, 0.7F, 1.9F, -2.2F}, {0.0625F, -0.1F, 0.05F}, {15.5F, -3.0F, 7.25F, 1.0F},
};

TEST(ScaledSquares, OrdinaryColumnsSumPlainly) {
    for (const auto& x : kOrdinary) {
        const auto [units, sum] = squares::scaled_sum_of_squares(std::span<const float>(x));
        EXPECT_FALSE(units.active());
        EXPECT_EQ(sum, plain_sum(x));
    }
}

// A power of two anywhere in the float range moves the sum by exactly its
// square: the same digits, never an overflow or a subnormal, and the norm
// in the units comes out in [1, 2).
TEST(ScaledSquares, AnyPowerOfTwoGivesTheSameDigits) {
    for (const auto& x : kOrdinary) {
        const float reference = plain_sum(x);
        for (int k : {-140, -100, -70, 20, 60, 100, 120}) {
            std::vector<float> y;
            for (float v : x) y.push_back(std::ldexp(v, k));
            if (k <= -140) y[1] = std::ldexp(x[1], -130);  // a subnormal entry beside normal ones
            const auto [units, sum] = squares::scaled_sum_of_squares(std::span<const float>(y));
            ASSERT_TRUE(units.active()) << k;
            ASSERT_TRUE(std::isnormal(sum)) << k;
            EXPECT_GE(sum, 1.0F) << k;  // the norm lands in [1, 2)
            EXPECT_LT(sum, 4.0F) << k;
            if (k > -140) EXPECT_EQ(std::ldexp(sum, -2 * (units.exponent() + k)), reference) << k;
        }
    }
}

TEST(ScaledSquares, StridedColumnsOfARowMajorMatrix) {
    // 3 x 2, row-major; column 1 is tiny beside unit entries.
    std::vector<float> a{1.0F, 3e-30F, 2.0F, 4e-30F, 2.0F, 0.0F};
    const squares::MutableColumn column(a.data() + 1, 3, 2);
    const auto [units, sum] = squares::scaled_sum_of_squares(column);
    ASSERT_TRUE(units.active());
    EXPECT_FLOAT_EQ(std::sqrt(sum) * std::ldexp(1.0F, -units.exponent()), 5e-30F);
    squares::to_units(column, units);
    EXPECT_EQ(a[0], 1.0F);
    EXPECT_EQ(a[1], std::ldexp(3e-30F, units.exponent()));
    EXPECT_EQ(a[3], std::ldexp(4e-30F, units.exponent()));
    EXPECT_EQ(squares::sum_of_squares(column.tail(1)), a[3] * a[3] + 0.0F);
    EXPECT_EQ(squares::sum_of_squares(squares::Column(a.data(), 3, 2)), 9.0F);
}

TEST(ScaledSquares, SquaresUnitsFollowTheLargestEntry) {
    EXPECT_FALSE(squares::squares_units(1e-18F).active());
    EXPECT_FALSE(squares::squares_units(1e15F).active());
    EXPECT_EQ(squares::squares_units(1e-20F).apply(1e-20F), std::ldexp(1e-20F, 67));
    EXPECT_EQ(squares::squares_units(1e16F).apply(1e16F), std::ldexp(1e16F, -53));
}

TEST(ScaledSquares, ZeroAndEmptyColumns) {
    const std::vector<float> zeros(4, 0.0F);
    EXPECT_EQ(squares::scaled_sum_of_squares(std::span<const float>(zeros)).sum, 0.0F);
    EXPECT_EQ(squares::scaled_sum_of_squares(std::span<const float>()).sum, 0.0F);
    const std::vector<float> smallest{std::numeric_limits<float>::denorm_min()};
    EXPECT_EQ(squares::scaled_sum_of_squares(std::span<const float>(smallest)).sum, 1.0F);
}

}  // namespace
