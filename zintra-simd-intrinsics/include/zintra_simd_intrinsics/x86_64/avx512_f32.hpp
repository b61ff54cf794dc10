#pragma once
// Sixteen lanes in one 512-bit register; AVX-512F only, no other subset.
// Only translation units compiled with -mavx512f may include this header, and
// only code that runs after the processor and the operating system were found
// to support it.

#if !defined(__AVX512F__)
#error "avx512_f32.hpp needs a translation unit compiled with -mavx512f"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd_intrinsics::x86_64::avx512_f32 {

struct Avx512 {
    static constexpr std::size_t LANES = 16;

    using Vec = __m512;
    // Bit i selects lane i.
    using Mask = __mmask16;

    static Vec zero() noexcept { return _mm512_setzero_ps(); }

    static Vec splat(float x) noexcept { return _mm512_set1_ps(x); }

    static Vec load_unaligned(const float* p) noexcept { return _mm512_loadu_ps(p); }

    static void store_unaligned(float* p, Vec v) noexcept { _mm512_storeu_ps(p, v); }

    static Mask leading_k_mask(std::size_t k) noexcept { return static_cast<Mask>((1u << k) - 1u); }

    // Masked-off lanes are not read and cannot fault.
    static Vec masked_load_unaligned(const float* p, Mask m, Vec fallback) noexcept {
        return _mm512_mask_loadu_ps(fallback, m, p);
    }

    static void masked_store_unaligned(float* p, Mask m, Vec v) noexcept { _mm512_mask_storeu_ps(p, m, v); }

    static Vec add(Vec a, Vec b) noexcept { return _mm512_add_ps(a, b); }

    static Vec mul(Vec a, Vec b) noexcept { return _mm512_mul_ps(a, b); }

    static Vec fmadd(Vec a, Vec b, Vec c) noexcept { return _mm512_fmadd_ps(a, b, c); }

    // a_i > b_i ? a_i : b_i, so b_i where either is NaN.
    static Vec max(Vec a, Vec b) noexcept { return _mm512_max_ps(a, b); }

    // Bit i set when a_i == b_i.
    static std::uint32_t equal_bits(Vec a, Vec b) noexcept { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }

    // a_i = t_i + t_(i+8); b_i = a_i + a_(i+4); (b0 + b2) + (b1 + b3)
    static float sum_reduce(Vec v) noexcept {
        const __m512d wide = _mm512_castps_pd(v);
        // The zero-masked extracts with a full mask are plain extracts; the
        // unmasked intrinsics trip a false uninitialised warning in GCC 12.
        const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, wide, 0));
        const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, wide, 1));
        const __m256 a = _mm256_add_ps(lo, hi);
        const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
        return _mm_cvtss_f32(_mm_add_ss(c, _mm_shuffle_ps(c, c, 1)));
    }
};

static_assert(zintra_simd_core::kernel::SimdKernel<Avx512>);

}  // namespace zintra_simd_intrinsics::x86_64::avx512_f32
