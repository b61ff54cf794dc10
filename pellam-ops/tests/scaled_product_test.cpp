/*
 * Tests ScaledProduct, which takes factors one at a time through multiply and reports the product
 * through value. Results must match plain float multiplication bit for bit whenever every partial
 * product stays normal. Partial products that overflow or underflow must not spoil a final result
 * that fits in a float.
 */
#include "pellam_ops/application/linalg/scaled_product.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using pellam_ops::application::linalg::scaled_product::ScaledProduct;

// An empty list returns a fresh object's value, which the cases below expect to be 1.
float product_of(const std::vector<float>& factors) {
    ScaledProduct p;
    for (float x : factors) p.multiply(x);
    return p.value();
}

// Where the plain float product never leaves the normal range, the bits are
// those of the plain product.
TEST(ScaledProductTest, OrdinaryFactorsKeepThePlainBits) {
    std::mt19937 engine(5);
    int compared = 0;
    for (std::size_t n = 1; n <= 60; ++n)
        for (float deviation : {0.5f, 1.0f, 3.0f, 40.0f}) {
            std::normal_distribution<float> normal(0.0f, deviation);
            std::vector<float> factors(n);
            for (float& x : factors) x = normal(engine);
            float plain = 1.0f;
            bool normal_range = true;
            for (float x : factors) {
                plain *= x;
                normal_range = normal_range && std::isnormal(plain);
            }
            // Skip a sample once any partial product is zero, subnormal, infinite or NaN, since
            // std::isnormal rejects all of these.
            if (!normal_range) continue;
            ++compared;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(product_of(factors)), std::bit_cast<std::uint32_t>(plain)) << n;
        }
    // 60 lengths × 4 deviations give 240 samples, so most must survive the filter.
    EXPECT_GT(compared, 150);
}

TEST(ScaledProductTest, PartialProductsOutsideTheRangeDoNotMatter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> factors;
        float want;
    };
    // Exponents sum to 300 − 240 − 50 = 10 with one negative factor, giving −2^10 for the third
    // case, though 2^300 alone overflows.
    const Case cases[] = {
        {{1e20f, 1e20f, 1e-20f, 1e-20f}, 1.0f},
        {{1e-25f, 1e-25f, 1e25f, 1e25f}, 1.0f},
        {{0x1p100f, 0x1p100f, 0x1p100f, -0x1p-120f, 0x1p-120f, 0x1p-50f}, -0x1p10f},
        {{0x1p-149f, 0x1p100f, 0x1p60f}, 0x1p11f},
        {{1e30f, 1e30f}, std::numeric_limits<float>::infinity()},
        {{1e-30f, 1e-30f}, 0.0f},
        {{}, 1.0f},
        {{3.0f, 0.0f, 1e30f, 1e30f}, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(product_of(c.factors), c.want);
    // NaN must survive a later tiny factor rather than be scaled away.
    EXPECT_TRUE(std::isnan(product_of({2.0f, nan, 1e-30f})));
}

}  // namespace
