#pragma once
// The instruction-set interface every SIMD kernel is written against, and the
// status byte every kernel and check returns.
//
// An implementation is a stateless type with static operations on whole
// vectors of LANES floats. Kernels are templates over it and are instantiated
// once per instruction set, each instance in a translation unit compiled for
// that set only.

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace zintra_simd_core::kernel {

// 0xFF: done (or nothing to do). 0: a length, extent or size check failed and
// nothing was written. No other value occurs.
inline constexpr std::uint8_t STATUS_DONE = 0xFF;
inline constexpr std::uint8_t STATUS_FAILED = 0x00;

// A dot product: `value` is meaningful only when `status` is STATUS_DONE.
// A plain aggregate on purpose: it crosses the instruction-set boundary, and
// aggregates carry no member functions that a linker could share between
// translation units built for different instruction sets.
struct DotResult {
    std::uint8_t status;
    float value;
};

// The first largest magnitude of a vector: `index` is the length when no
// entry exceeds zero. A plain aggregate, like DotResult.
struct MaxAbsResult {
    std::uint8_t status;
    std::size_t index;
};

template <class K>
concept SimdKernel = requires(const float* src, float* dst, typename K::Vec a, typename K::Vec b,
                              typename K::Vec c, typename K::Mask mask, float x, std::size_t count) {
    { K::LANES } -> std::convertible_to<std::size_t>;
    { K::zero() } -> std::same_as<typename K::Vec>;
    { K::splat(x) } -> std::same_as<typename K::Vec>;
    { K::load_unaligned(src) } -> std::same_as<typename K::Vec>;
    { K::store_unaligned(dst, a) } -> std::same_as<void>;
    { K::leading_k_mask(count) } -> std::same_as<typename K::Mask>;
    { K::masked_load_unaligned(src, mask, a) } -> std::same_as<typename K::Vec>;
    { K::masked_store_unaligned(dst, mask, a) } -> std::same_as<void>;
    { K::add(a, b) } -> std::same_as<typename K::Vec>;
    { K::mul(a, b) } -> std::same_as<typename K::Vec>;
    { K::fmadd(a, b, c) } -> std::same_as<typename K::Vec>;
    { K::max(a, b) } -> std::same_as<typename K::Vec>;
    { K::equal_bits(a, b) } -> std::same_as<std::uint32_t>;
    { K::sum_reduce(a) } -> std::same_as<float>;
};

}  // namespace zintra_simd_core::kernel
