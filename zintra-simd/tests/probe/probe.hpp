#pragma once
// Test probes of one instruction-set implementation: each runs a single
// interface operation on plain arrays, so that a portable test can check it.
// Written once over the interface and instantiated in a translation unit
// built for each set; everything is a template over K or carries the set's
// name, like the kernels.

#include <cstddef>

namespace zintra_probe {

// dst[0..LANES) = masked_load_unaligned(src, leading_k_mask(count),
// splat(fallback)).
template <class K>
void masked_load(const float* src, std::size_t count, float fallback, float* dst) {
    K::store_unaligned(dst, K::masked_load_unaligned(src, K::leading_k_mask(count), K::splat(fallback)));
}

// masked_store_unaligned(dst, leading_k_mask(count), load(src)).
template <class K>
void masked_store(const float* src, std::size_t count, float* dst) {
    K::masked_store_unaligned(dst, K::leading_k_mask(count), K::load_unaligned(src));
}

template <class K>
float sum_reduce(const float* lanes) {
    return K::sum_reduce(K::load_unaligned(lanes));
}

// The probes of one instruction set, as plain function pointers.
struct Probes {
    std::size_t lanes;
    void (*masked_load)(const float*, std::size_t, float, float*);
    void (*masked_store)(const float*, std::size_t, float*);
    float (*sum_reduce)(const float*);
};

Probes avx512f_probes();
Probes avx2_fma_probes();
Probes portable_probes();

}  // namespace zintra_probe
