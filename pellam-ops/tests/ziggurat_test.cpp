#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pellam_ops/application/random/xorshift.hpp"
#include "pellam_ops/application/random/ziggurat.hpp"

namespace {

namespace random = pellam_ops::application::random;
using random::ZigguratNormal;

TEST(ZigguratTables, PublishedEndpointsAndComputedLayers) {
    const ZigguratNormal& t = ZigguratNormal::shared();
    EXPECT_EQ(t.kn[0], 1991057938u);
    EXPECT_EQ(t.kn[1], 0u);
    EXPECT_EQ(t.wn[0], 1.729040521542798e-9);
    EXPECT_EQ(t.wn[127], 1.6030947938091123e-9);
    EXPECT_EQ(t.fn[0], 1.0);
    EXPECT_EQ(t.fn[127], 0.002669629083880923);
    // From a separate evaluation of the layer recursion.
    EXPECT_EQ(t.kn[2], 1611602771u);
    EXPECT_EQ(t.kn[127], 2010539237u);
    EXPECT_EQ(t.fn[1], 0.9635996931270862);
    EXPECT_EQ(t.wn[1], 1.2680928447002762e-10);
    for (std::size_t i = 2; i < 128; ++i) {
        EXPECT_LT(t.fn[i], t.fn[i - 1]) << i;
        EXPECT_GT(t.wn[i], t.wn[i - 1]) << i;
    }
}

TEST(ZigguratSample, StateZeroStaysZero) {
    std::uint64_t state = 0;
    EXPECT_EQ(ZigguratNormal::shared().sample(state), 0.0);
    EXPECT_EQ(state, 0u);
}

// The first draws for seed 42, from a separate evaluation of the method.
TEST(ZigguratSample, GoldenDrawsForSeed42) {
    const std::vector<double> golden = {
        0x1.f056cc7e203f3p-1,  -0x1.370bf2cf5fdf2p-2, -0x1.1c1b31584c4cfp+0, 0x1.2ad7ad9284184p+0,
        -0x1.3d5383241ef42p-6, 0x1.f4003114265a3p-5,  -0x1.7397aa1d3672cp-3, 0x1.665cb6fb5f66cp+0,
        -0x1.566686aebcc3dp-4, -0x1.ab730a12a078ap-1, 0x1.6a0c022b5083cp-2,  -0x1.1cf10d374ca06p-1,
    };
    std::uint64_t state = 42;
    for (double want : golden) EXPECT_EQ(ZigguratNormal::shared().sample(state), want);
    EXPECT_EQ(state, 0xe8f9b8ecb2413c67u);
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Fixed seed: the outcome is the same on every run.
TEST(ZigguratSample, MomentsKolmogorovSmirnovAndTail) {
    constexpr std::size_t n = 1'000'000;
    const ZigguratNormal& zig = ZigguratNormal::shared();
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<double> z(n);
    for (double& x : z) x = zig.sample(state);

    double sum = 0, sum_sq = 0;
    std::size_t beyond_r = 0;
    for (double x : z) {
        sum += x;
        sum_sq += x * x;
        if (std::abs(x) > ZigguratNormal::kR) ++beyond_r;
    }
    const double mean = sum / n;
    const double variance = sum_sq / n - mean * mean;
    // Five standard errors: 1/sqrt(n) for the mean, sqrt(2/n) for the variance.
    EXPECT_LT(std::abs(mean), 5e-3);
    EXPECT_LT(std::abs(variance - 1.0), 5 * std::sqrt(2.0 / n));

    std::sort(z.begin(), z.end());
    double d = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = normal_cdf(z[i]);
        d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
    }
    // The 0.1 % critical value of the one-sample statistic.
    EXPECT_LT(d, 1.95 / std::sqrt(static_cast<double>(n)));

    // P(|Z| > r) = erfc(r / sqrt 2), about 5.8e-4; five standard deviations.
    const double expected = n * std::erfc(ZigguratNormal::kR / std::sqrt(2.0));
    EXPECT_LT(std::abs(static_cast<double>(beyond_r) - expected), 5 * std::sqrt(expected));
}

TEST(ZigguratTail, ZeroFirstUniformIsDrawnAgain) {
    // Two zero uniforms, taken as they come, give an infinite variate.
    for (bool positive : {true, false}) {
        const std::vector<double> uniforms = {0.0, 0.0, 0.0, 0.25, 0.5, 0.9};
        std::size_t next = 0;
        const double z = ZigguratNormal::tail(positive, [&] { return uniforms.at(next++); });
        const double x = std::log(0.5) / -ZigguratNormal::kR;
        EXPECT_EQ(z, positive ? ZigguratNormal::kR + x : -ZigguratNormal::kR - x);
        EXPECT_EQ(next, 6u);
    }
}

TEST(Xorshift, UniformOfOneStep) {
    std::uint64_t state = 1;
    // 1 ^ (1 << 25) ^ ((1 ^ (1 << 25)) >> 27): the right shifts lose every bit.
    const std::uint64_t stepped = 1 ^ (std::uint64_t{1} << 25);
    EXPECT_EQ(random::uniform(state), static_cast<double>((stepped * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53);
    EXPECT_EQ(state, stepped);
}

}  // namespace
