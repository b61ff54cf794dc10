// Built with -mavx512f; run only where the processor has it.
#include "fma_peak.hpp"
#include "zintra_simd_intrinsics/x86_64/avx512_f32.hpp"

float zintra_bench::fma_chains_avx512f(long iters, const float* factors) {
    return fma_chains<zintra_simd_intrinsics::x86_64::avx512_f32::Avx512>(iters, factors);
}
