#pragma once
// Host replay of the kernels' long folds: runs of kChainTerms terms summed
// in float in order, each run's sum joined to a compensated total. A fold of
// one run is the plain float chain. Terms whose products are exact in float
// (few significant bits each) make the replay independent of whether the
// driver fuses a product into its sum.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "support/run_sums.hpp"

namespace tarvok_gpu::testing::runs {

// term(p) for p = 0 .. n - 1, folded as the kernels do.
template <class Term>
float fold(std::size_t n, Term term) {
    constexpr std::size_t kRun = support::run_sums::kChainTerms;
    float sum = 0.0f;
    float carried = 0.0f;
    for (std::size_t first = 0; first < n; first += kRun) {
        float run = 0.0f;
        for (std::size_t p = first; p < std::min(first + kRun, n); ++p) run += term(p);
        const float joined = sum + run;
        const float taken = joined - sum;
        carried += (sum - (joined - taken)) + (run - taken);
        sum = joined;
    }
    return std::isfinite(sum) ? sum + carried : sum;
}

// Values of at most `bits` significant bits, of either sign, scaled by 2^e
// for e in [-spread, spread]: the products of two of them are exact in float
// while their sums round.
inline std::vector<float> short_values(std::size_t n, int bits, int spread, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::int32_t> mantissa(1, (1 << bits) - 1);
    std::uniform_int_distribution<int> exponent(-spread, spread);
    std::vector<float> v(n);
    for (float& x : v) {
        const float sign = gen() % 2 == 0 ? 1.0f : -1.0f;
        x = sign * std::ldexp(static_cast<float>(mantissa(gen)), exponent(gen));
    }
    return v;
}

}  // namespace tarvok_gpu::testing::runs
