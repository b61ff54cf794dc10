// Built with -mavx2 -mfma; run only where the processor has both.
#include "fma_peak.hpp"
#include "zintra_simd_intrinsics/x86_64/avx2_f32.hpp"

float zintra_bench::fma_chains_avx2_fma(long iters, const float* factors) {
    return fma_chains<zintra_simd_intrinsics::x86_64::avx2_f32::Avx2>(iters, factors);
}
