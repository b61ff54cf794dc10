#pragma once
// Checked integer arithmetic: an empty optional instead of wrap-around.

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/fault.hpp"

namespace support {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) noexcept {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The value converted to To when it fits exactly.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) noexcept {
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
}

// ceil(n / d) for a divisor above 0, without the wrap-around of
// (n + d - 1) / d near the top of the range. A zero divisor is a broken
// invariant of the caller.
template <std::unsigned_integral N, std::unsigned_integral D>
constexpr std::common_type_t<N, D> ceil_div(N n, D d) {
    if (d == 0) raise_fault("invariant: ceiling division by a positive divisor");
    using T = std::common_type_t<N, D>;
    const T num = n;
    const T den = d;
    return num / den + (num % den != 0 ? 1 : 0);
}

}  // namespace support
