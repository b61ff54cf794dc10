#pragma once
// The sampling interval: exponentially distributed with the configured mean,
// drawn from a per-thread xorshift generator. Conversions from floating point
// saturate explicitly, since an out-of-range conversion is undefined.

#include <cstdint>
#include <limits>

namespace brannic_prof {

inline constexpr std::uint64_t kInitialRngState = 0x0123456789ABCDEFULL;

// One 64-bit xorshift step; a non-zero state stays non-zero.
inline constexpr std::uint64_t xorshift_step(std::uint64_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// NaN and values at or below zero give 0, values from 2^64 on give 2^64 - 1.
inline constexpr std::uint64_t saturating_u64(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

inline constexpr std::int64_t saturating_i64(std::uint64_t v) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v < kMax ? v : kMax);
}

// a - b clamped to the signed 64-bit range.
inline constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return r;
}

// The interval for generator output `x` (already stepped): -ln(u) times the
// mean, where u = x / 2^64 is kept at or above 1e-9.
std::uint64_t interval_for(std::uint64_t x, std::uint64_t mean) noexcept;

}  // namespace brannic_prof
