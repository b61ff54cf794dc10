// The AVX2-with-FMA instances of every kernel. This translation unit alone is
// compiled with -mavx2 -mfma; it includes nothing but the kernel templates,
// the AVX2 implementation and declarations, so that every function it emits
// is an instance over Avx2 or one of the entries below.

#include "zintra_simd_intrinsics/x86_64/avx2_f32.hpp"

#include "../kernels/gemm.hpp"
#include "../kernels/gemv.hpp"
#include "../kernels/level1.hpp"
#include "entries.hpp"

#define ZINTRA_SIMD_KERNEL zintra_simd_intrinsics::x86_64::avx2_f32::Avx2
#define ZINTRA_SIMD_ENTRY(name) name##_avx2_fma
#include "entry_list.inc"
