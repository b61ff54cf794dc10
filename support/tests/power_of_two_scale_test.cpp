/*
 * Checks how PowerOfTwoScale chooses its units. If the largest magnitude lies in the default
 * window, nothing is scaled. If it lies outside, the largest magnitude is moved into [1, 2), and
 * into_window moves it only as far as the nearer bound. Each scaling is checked to be exact in
 * both directions, for subnormals and negative zero as well. max_magnitude is checked to skip NaN
 * and infinities and to read strided columns.
 */
#include "support/power_of_two_scale.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using support::power_of_two_scale::max_magnitude;
using support::power_of_two_scale::PowerOfTwoScale;

TEST(PowerOfTwoScaleTest, InsideTheWindowNothingChanges) {
    // The ends 2^-16 and the float just below 2^17 show that the default window takes binary
    // exponents -16 through 16. The next test checks the first exponent past each end.
    for (float m : {std::ldexp(1.0F, -16), 1e-3F, 1.0F, 3.0e4F, std::nextafter(std::ldexp(1.0F, 17), 0.0F)}) {
        EXPECT_FALSE(PowerOfTwoScale::for_max_magnitude(m).active()) << m;
    }
    // Nothing to scale by: zero, or values that are refused elsewhere.
    for (float m : {0.0F, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        EXPECT_FALSE(PowerOfTwoScale::for_max_magnitude(m).active()) << m;
    }
    std::vector<float> values{1.5F, -2.0F, 7.0F};
    const auto before = values;
    // The largest magnitude here is 7.0, inside the window, so the values must come back
    // unchanged.
    PowerOfTwoScale::for_values(values).apply(values);
    EXPECT_EQ(values, before);
}

TEST(PowerOfTwoScaleTest, OutsideTheWindowTheLargestLandsInOneToTwo) {
    const float smallest_subnormal = std::numeric_limits<float>::denorm_min();
    for (float m : {std::ldexp(1.0F, 17), 1e10F, 3.4e38F, std::nextafter(std::ldexp(1.0F, -16), 0.0F), 1e-25F,
                    smallest_subnormal}) {
        const auto scale = PowerOfTwoScale::for_max_magnitude(m);
        ASSERT_TRUE(scale.active()) << m;
        const float scaled = scale.apply(m);
        EXPECT_GE(scaled, 1.0F) << m;
        EXPECT_LT(scaled, 2.0F) << m;
        // Even the smallest subnormal, at exponent -149, goes to exactly 1.0 and back.
        EXPECT_EQ(scale.undo(scaled), m) << m;  // exact both ways
    }
}

TEST(PowerOfTwoScaleTest, IntoWindowStopsAtTheNearerEnd) {
    struct Case {
        float max_abs;
        int exponent;  // of the scaled largest magnitude; 0 with no scaling
    };
    // Example: 2^66 is scaled by 2^-18 to reach exponent 48, and denorm_min (exponent -149) is
    // scaled by 2^133 to reach -16. Values already between the bounds, such as 1.5·2^48, stay
    // unscaled.
    for (const Case& c : {Case{1.0F, 0}, Case{std::ldexp(1.5F, 48), 0}, Case{std::ldexp(1.0F, -16), 0},
                          Case{std::ldexp(1.0F, 66), 48}, Case{3.4e38F, 48}, Case{std::ldexp(1.0F, -17), -16},
                          Case{std::numeric_limits<float>::denorm_min(), -16}}) {
        const auto scale = PowerOfTwoScale::into_window(c.max_abs, -16, 48);
        EXPECT_EQ(scale.active(), c.exponent != 0) << c.max_abs;
        if (scale.active()) EXPECT_EQ(std::ilogb(scale.apply(c.max_abs)), c.exponent) << c.max_abs;
        // The inactive scales are checked too: applying and undoing them must return the input.
        EXPECT_EQ(scale.undo(scale.apply(c.max_abs)), c.max_abs) << c.max_abs;
    }
    for (float m : {0.0F, std::numeric_limits<float>::infinity(), std::nanf("")})
        EXPECT_FALSE(PowerOfTwoScale::into_window(m, -16, 48).active()) << m;
}

TEST(PowerOfTwoScaleTest, SpansScaleExactlyAndThresholdsCompareUnrounded) {
    std::vector<float> values{1e-25F, -3e-26F, 0.0F, -0.0F, 7e-30F};
    const auto original = values;
    EXPECT_EQ(max_magnitude(values), 1e-25F);
    const auto scale = PowerOfTwoScale::for_values(values);
    scale.apply(values);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], std::ldexp(original[i], scale.exponent()));
        // unscaled returns the original entry as a double, so a threshold compares against it with
        // no further float rounding.
        EXPECT_EQ(scale.unscaled(values[i]), static_cast<double>(original[i]));
    }
    // Scaling keeps the sign of negative zero.
    EXPECT_TRUE(std::signbit(values[3]));
    scale.undo(values);
    EXPECT_EQ(values, original);
}

TEST(PowerOfTwoScaleTest, MaxMagnitudePassesOverNonFinite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values{std::nanf(""), -4.0F, 2.0F, -inf, inf};
    EXPECT_EQ(max_magnitude(values), 4.0F);
    // With no finite entry, or no entry at all, the result is 0.
    EXPECT_EQ(max_magnitude(std::array{inf, std::nanf("")}), 0.0F);
    EXPECT_EQ(max_magnitude({}), 0.0F);
    // Subnormals order by their bit patterns as well: 1e-40 beats 1e-41 and -0.0.
    EXPECT_EQ(max_magnitude(std::array{-0.0F, -1e-40F, 1e-41F}), 1e-40F);
    EXPECT_EQ(max_magnitude(std::array{-std::numeric_limits<float>::max(), inf}), std::numeric_limits<float>::max());
    // Every second entry: a column of a two-column row-major matrix.
    const std::vector<float> matrix{1.0F, -9.0F, -3.0F, 8.0F, 2.0F, 7.0F};
    // A stride of 2 from entry 0 reads 1, -3 and 2, and from entry 1 it reads -9, 8 and 7.
    EXPECT_EQ(max_magnitude(support::Column(matrix.data(), 3, 2)), 3.0F);
    EXPECT_EQ(max_magnitude(support::Column(matrix.data() + 1, 3, 2)), 9.0F);
}

}  // namespace
