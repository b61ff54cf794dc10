#include "support/power_of_two_scale.hpp"

#include <bit>
#include <cstdint>

namespace support::power_of_two_scale {

float max_magnitude(Column values) noexcept {
    // On the bit patterns: without the sign, finite magnitudes order as the
    // integers do and lie below the infinity's, and NaNs above it. Integer
    // comparisons keep no chain of float selects and vectorise.
    constexpr std::int32_t kMagnitude = 0x7fffffff;
    constexpr std::int32_t kInfinity = 0x7f800000;
    std::int32_t best = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::int32_t m = std::bit_cast<std::int32_t>(values[i]) & kMagnitude;
        m = m < kInfinity ? m : 0;
        best = best < m ? m : best;
    }
    return std::bit_cast<float>(best);
}

PowerOfTwoScale PowerOfTwoScale::for_max_magnitude(float max_abs, int min_exponent, int max_exponent) noexcept {
    if (!(max_abs > 0.0F) || !std::isfinite(max_abs)) return {};
    // ilogb reads subnormals' true exponent too.
    return for_exponent(std::ilogb(max_abs), min_exponent, max_exponent);
}

PowerOfTwoScale PowerOfTwoScale::into_window(float max_abs, int min_exponent, int max_exponent) noexcept {
    if (!(max_abs > 0.0F) || !std::isfinite(max_abs)) return {};
    const int exponent = std::ilogb(max_abs);
    if (exponent > max_exponent) return PowerOfTwoScale(max_exponent - exponent);
    if (exponent < min_exponent) return PowerOfTwoScale(min_exponent - exponent);
    return {};
}

void PowerOfTwoScale::apply(std::span<float> values) const noexcept {
    if (exponent_ == 0) return;
    for (float& x : values) x = std::ldexp(x, exponent_);
}

void PowerOfTwoScale::undo(std::span<float> values) const noexcept {
    if (exponent_ == 0) return;
    for (float& x : values) x = std::ldexp(x, -exponent_);
}

}  // namespace support::power_of_two_scale
