#pragma once
// Eight lanes in one 256-bit register, with the FMA3 fused multiply-add.
// Only translation units compiled with -mavx2 -mfma may include this header,
// and only code that runs after the processor was found to support both.

#if !defined(__AVX2__) || !defined(__FMA__)
#error "avx2_f32.hpp needs a translation unit compiled with -mavx2 -mfma"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd_intrinsics::x86_64::avx2_f32 {

struct Avx2 {
    static constexpr std::size_t LANES = 8;

    using Vec = __m256;
    // All ones in a selected lane, zero otherwise.
    using Mask = __m256i;

    static Vec zero() noexcept { return _mm256_setzero_ps(); }

    static Vec splat(float x) noexcept { return _mm256_set1_ps(x); }

    static Vec load_unaligned(const float* p) noexcept { return _mm256_loadu_ps(p); }

    static void store_unaligned(float* p, Vec v) noexcept { _mm256_storeu_ps(p, v); }

    static Mask leading_k_mask(std::size_t k) noexcept {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(k)), lane);
    }

    // vmaskmovps neither reads nor faults on unselected lanes.
    static Vec masked_load_unaligned(const float* p, Mask m, Vec fallback) noexcept {
        return _mm256_blendv_ps(fallback, _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
    }

    static void masked_store_unaligned(float* p, Mask m, Vec v) noexcept { _mm256_maskstore_ps(p, m, v); }

    static Vec add(Vec a, Vec b) noexcept { return _mm256_add_ps(a, b); }

    static Vec mul(Vec a, Vec b) noexcept { return _mm256_mul_ps(a, b); }

    static Vec fmadd(Vec a, Vec b, Vec c) noexcept { return _mm256_fmadd_ps(a, b, c); }

    // a_i > b_i ? a_i : b_i, so b_i where either is NaN.
    static Vec max(Vec a, Vec b) noexcept { return _mm256_max_ps(a, b); }

    // Bit i set when a_i == b_i.
    static std::uint32_t equal_bits(Vec a, Vec b) noexcept {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_EQ_OQ)));
    }

    // b_i = t_i + t_(i+4); (b0 + b2) + (b1 + b3)
    static float sum_reduce(Vec v) noexcept {
        const __m128 b = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
        return _mm_cvtss_f32(_mm_add_ss(c, _mm_shuffle_ps(c, c, 1)));
    }
};

static_assert(zintra_simd_core::kernel::SimdKernel<Avx2>);

}  // namespace zintra_simd_intrinsics::x86_64::avx2_f32
