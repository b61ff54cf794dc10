#include "support/run_sums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "support/scaled_squares.hpp"

namespace {

namespace runs = support::run_sums;

float plain_sum(const std::vector<float>& x, std::size_t first, std::size_t count) {
    float s = 0.0F;
    for (std::size_t i = first; i < first + count; ++i) s += x[i];
    return s;
}

std::vector<float> ramp(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.1F + 0.37F * static_cast<float>(i % 7);
    return x;
}

// Within one run the caller's own float chain is the whole sum, bit for bit.
TEST(RunSums, OneRunIsThePlainSum) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{255}, runs::kChainTerms}) {
        const auto x = ramp(n);
        std::vector<std::size_t> calls;
        const float s = runs::sum_in_runs(n, runs::kChainTerms, [&](std::size_t first, std::size_t count) {
            calls.push_back(count);
            return plain_sum(x, first, count);
        });
        EXPECT_EQ(s, plain_sum(x, 0, n)) << n;
        EXPECT_EQ(calls, std::vector<std::size_t>{n});
    }
}

// Past one run: runs of the given length, the last one short, and the
// total that of the runs' float sums added in double.
TEST(RunSums, LongSumsGoInRuns) {
    const std::size_t n = 2 * runs::kChainTerms + 3;
    const auto x = ramp(n);
    std::vector<std::size_t> firsts, counts;
    const float s = runs::sum_in_runs(n, runs::kChainTerms, [&](std::size_t first, std::size_t count) {
        firsts.push_back(first);
        counts.push_back(count);
        return plain_sum(x, first, count);
    });
    EXPECT_EQ(firsts, (std::vector<std::size_t>{0, runs::kChainTerms, 2 * runs::kChainTerms}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{runs::kChainTerms, runs::kChainTerms, 3}));
    double total = 0.0;
    for (std::size_t r = 0; r < firsts.size(); ++r) total += plain_sum(x, firsts[r], counts[r]);
    EXPECT_EQ(s, static_cast<float>(total));
    EXPECT_EQ(runs::run_length(16), 16 * runs::kChainTerms);
}

// out += the sums: a single run adds into out itself; runs start from zeros
// and join out's old values in double.
TEST(RunSums, VectorSumsAddIntoTheirOutput) {
    for (std::size_t n : {std::size_t{3}, 3 * runs::kChainTerms + 1}) {
        std::vector<float> out{1.0F, -2.0F};
        runs::add_in_runs(n, runs::kChainTerms, std::span<float>(out),
                          [&](std::size_t first, std::size_t count, std::span<float> partial) {
                              for (std::size_t i = first; i < first + count; ++i) {
                                  partial[0] += 0.5F;
                                  partial[1] += 0.25F;
                              }
                          });
        EXPECT_EQ(out[0], 1.0F + 0.5F * static_cast<float>(n)) << n;
        EXPECT_EQ(out[1], -2.0F + 0.25F * static_cast<float>(n)) << n;
    }
}

// 0.3 in four million entries: one float chain drifts by per cents, runs
// keep the sum of squares to the run's error.
TEST(RunSums, ConstantColumnOfMillions) {
    const std::vector<float> x(4'000'000, 0.3F);
    const double exact = double(0.3F) * double(0.3F) * double(x.size());
    const float s = support::scaled_squares::sum_of_squares(std::span<const float>(x));
    EXPECT_NEAR(double(s) / exact, 1.0, 4e-6);
}

}  // namespace
