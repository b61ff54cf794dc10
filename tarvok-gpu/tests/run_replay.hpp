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

// A compensated total: the sum of the runs joined so far and the error the
// joins carried.
struct Joined {
    float sum = 0.0f;
    float carried = 0.0f;
};

// `total` with one more run's sum joined.
inline Joined join(Joined total, float run) {
    const float joined = total.sum + run;
    const float taken = joined - total.sum;
    return {joined, total.carried + ((total.sum - (joined - taken)) + (run - taken))};
}

// The total's value: past the float range the sum alone.
inline float total(Joined t) { return std::isfinite(t.sum) ? t.sum + t.carried : t.sum; }

// term(p) for p = 0 .. n - 1 in runs, each run joined to the total.
template <class Term>
Joined joined(std::size_t n, Term term) {
    constexpr std::size_t kRun = support::run_sums::kChainTerms;
    Joined t;
    for (std::size_t first = 0; first < n; first += kRun) {
        float run = 0.0f;
        for (std::size_t p = first; p < std::min(first + kRun, n); ++p) run += term(p);
        t = join(t, run);
    }
    return t;
}

// term(p) for p = 0 .. n - 1, folded as the kernels do.
template <class Term>
float fold(std::size_t n, Term term) {
    return total(joined(n, term));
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
