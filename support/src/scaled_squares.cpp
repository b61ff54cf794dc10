#include "support/scaled_squares.hpp"

#include <cmath>

namespace support::scaled_squares {

float max_magnitude(Column x) noexcept {
    float best = 0.0F;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float a = std::fabs(x[i]);
        if (a > best) best = a;
    }
    return best;
}

PowerOfTwoScale reflector_units(float max_abs) noexcept {
    return PowerOfTwoScale::for_max_magnitude(max_abs, power_of_two_scale::kReflectorMinExponent,
                                              power_of_two_scale::kReflectorMaxExponent);
}

float sum_of_squares(Column x, const PowerOfTwoScale& units) noexcept {
    float sum = 0.0F;
    if (!units.active()) {
        for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * x[i];
        return sum;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float y = units.apply(x[i]);
        sum += y * y;
    }
    return sum;
}

ScaledSum scaled_sum_of_squares(Column x) noexcept {
    const PowerOfTwoScale units = reflector_units(max_magnitude(x));
    return {units, sum_of_squares(x, units)};
}

void to_units(MutableColumn x, const PowerOfTwoScale& units) noexcept {
    if (!units.active()) return;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = units.apply(x[i]);
}

}  // namespace support::scaled_squares
