#pragma once
// Checked integer arithmetic: an empty optional instead of wrap-around.

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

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

}  // namespace support
