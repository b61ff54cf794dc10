#pragma once
// Declarations of the AVX-512F and AVX2-with-FMA entries. Only the
// dispatchers call them, after the processor was found to support the set.

#include <cstddef>
#include <cstdint>

#include "zintra_simd_core/kernel.hpp"

#define ZINTRA_SIMD_ENTRY(name) name##_avx512f
#include "entry_list.inc"
#undef ZINTRA_SIMD_ENTRY

#define ZINTRA_SIMD_ENTRY(name) name##_avx2_fma
#include "entry_list.inc"
#undef ZINTRA_SIMD_ENTRY
