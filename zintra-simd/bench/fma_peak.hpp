#pragma once
// The core's fused multiply-add throughput: independent chains, enough to
// cover the latency of every FMA unit, over the instruction-set interface.
// The factors come from memory the compiler cannot see into, so that it
// cannot fold the chains into constants.

namespace zintra_bench {

inline constexpr int FMA_CHAINS = 12;

// iters rounds of FMA_CHAINS vector fused multiply-adds.
template <class K>
float fma_chains(long iters, const float* factors) {
    typename K::Vec acc[FMA_CHAINS];
    // Distinct starting values: identical chains would be computed once.
#pragma GCC unroll 12
    for (int i = 0; i < FMA_CHAINS; ++i) acc[i] = K::splat(factors[2] + static_cast<float>(i));
    const typename K::Vec x = K::splat(factors[0]);
    const typename K::Vec y = K::splat(factors[1]);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
        for (auto& v : acc) v = K::fmadd(v, x, y);
    }
    typename K::Vec s = acc[0];
    for (int i = 1; i < FMA_CHAINS; ++i) s = K::add(s, acc[i]);
    return K::sum_reduce(s);
}

float fma_chains_avx512f(long iters, const float* factors);
float fma_chains_avx2_fma(long iters, const float* factors);

}  // namespace zintra_bench
