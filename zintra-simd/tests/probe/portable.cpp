/*
 * Fills the probe table with the shared templates instantiated for the Scalar type.
 */
#include "probe.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

zintra_probe::Probes zintra_probe::portable_probes() {
    using K = zintra_simd_intrinsics::portable::Scalar;
    return {K::LANES, masked_load<K>, masked_store<K>, sum_reduce<K>};
}
