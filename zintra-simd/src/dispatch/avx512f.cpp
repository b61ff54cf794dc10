// The AVX-512F instances of every kernel. This translation unit alone is
// compiled with -mavx512f; it includes nothing but the kernel templates, the
// AVX-512 implementation and declarations, so that every function it emits
// is an instance over Avx512 or one of the entries below.

#include "zintra_simd_intrinsics/x86_64/avx512_f32.hpp"

#include "../kernels/gemm.hpp"
#include "../kernels/gemv.hpp"
#include "../kernels/level1.hpp"
#include "entries.hpp"

#define ZINTRA_SIMD_KERNEL zintra_simd_intrinsics::x86_64::avx512_f32::Avx512
#define ZINTRA_SIMD_ENTRY(name) name##_avx512f
#include "entry_list.inc"
