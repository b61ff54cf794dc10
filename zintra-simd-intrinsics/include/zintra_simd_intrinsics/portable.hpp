#pragma once
// The portable instruction set: four lanes computed one by one, with a
// correctly rounded fmaf for the fused multiply-add so that it rounds exactly
// like the hardware instruction of the wider sets.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd_intrinsics::portable {

struct Scalar {
    static constexpr std::size_t LANES = 4;

    struct Vec {
        float lane[LANES];
    };
    // Bit i selects lane i.
    struct Mask {
        std::uint8_t bits;
    };

    static Vec zero() noexcept { return Vec{{0.0f, 0.0f, 0.0f, 0.0f}}; }

    static Vec splat(float x) noexcept { return Vec{{x, x, x, x}}; }

    static Vec load_unaligned(const float* p) noexcept { return Vec{{p[0], p[1], p[2], p[3]}}; }

    static void store_unaligned(float* p, Vec v) noexcept {
        for (std::size_t i = 0; i < LANES; ++i) p[i] = v.lane[i];
    }

    static Mask leading_k_mask(std::size_t k) noexcept {
        return Mask{static_cast<std::uint8_t>((1u << k) - 1u)};
    }

    static Vec masked_load_unaligned(const float* p, Mask m, Vec fallback) noexcept {
        Vec r = fallback;
        for (std::size_t i = 0; i < LANES; ++i) {
            if (m.bits & (1u << i)) r.lane[i] = p[i];
        }
        return r;
    }

    static void masked_store_unaligned(float* p, Mask m, Vec v) noexcept {
        for (std::size_t i = 0; i < LANES; ++i) {
            if (m.bits & (1u << i)) p[i] = v.lane[i];
        }
    }

    static Vec add(Vec a, Vec b) noexcept {
        Vec r;
        for (std::size_t i = 0; i < LANES; ++i) r.lane[i] = a.lane[i] + b.lane[i];
        return r;
    }

    static Vec mul(Vec a, Vec b) noexcept {
        Vec r;
        for (std::size_t i = 0; i < LANES; ++i) r.lane[i] = a.lane[i] * b.lane[i];
        return r;
    }

    static Vec fmadd(Vec a, Vec b, Vec c) noexcept {
        Vec r;
        for (std::size_t i = 0; i < LANES; ++i) r.lane[i] = std::fmaf(a.lane[i], b.lane[i], c.lane[i]);
        return r;
    }

    // a_i > b_i ? a_i : b_i, so b_i where either is NaN.
    static Vec max(Vec a, Vec b) noexcept {
        Vec r;
        for (std::size_t i = 0; i < LANES; ++i) r.lane[i] = a.lane[i] > b.lane[i] ? a.lane[i] : b.lane[i];
        return r;
    }

    // Bit i set when a_i == b_i.
    static std::uint32_t equal_bits(Vec a, Vec b) noexcept {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < LANES; ++i) bits |= static_cast<std::uint32_t>(a.lane[i] == b.lane[i]) << i;
        return bits;
    }

    // ((t0 + t1) + t2) + t3
    static float sum_reduce(Vec v) noexcept { return ((v.lane[0] + v.lane[1]) + v.lane[2]) + v.lane[3]; }
};

static_assert(zintra_simd_core::kernel::SimdKernel<Scalar>);

}  // namespace zintra_simd_intrinsics::portable
