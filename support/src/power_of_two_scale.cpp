#include "support/power_of_two_scale.hpp"

#include <limits>

namespace support::power_of_two_scale {

float max_magnitude(Column values) noexcept {
    constexpr float kLargest = std::numeric_limits<float>::max();
    float best = 0.0F;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float a = std::fabs(values[i]);
        if (a > best && a <= kLargest) best = a;
    }
    return best;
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
