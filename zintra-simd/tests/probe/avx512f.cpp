/*
 * Fills the probe table with the shared templates instantiated for the Avx512 kernel type.
 */
#include "probe.hpp"
#include "zintra_simd_intrinsics/x86_64/avx512_f32.hpp"

zintra_probe::Probes zintra_probe::avx512f_probes() {
    using K = zintra_simd_intrinsics::x86_64::avx512_f32::Avx512;
    return {K::LANES, masked_load<K>, masked_store<K>, sum_reduce<K>};
}
