/*
 * Forms sums of squares in power-of-two units. sum_of_squares scales each term inside the float
 * runs of run_sums. scaled_sum_of_squares picks first units from the largest magnitude so that the
 * sum stays finite and normal. It then picks final units from the norm's exponent against the
 * reflector window and moves the sum into them exactly.
 */
#include "support/scaled_squares.hpp"

#include <cmath>

#include "support/run_sums.hpp"

namespace support::scaled_squares {

PowerOfTwoScale squares_units(float max_abs) noexcept {
    return PowerOfTwoScale::for_max_magnitude(max_abs, power_of_two_scale::kSquaresMinExponent,
                                              power_of_two_scale::kSquaresMaxExponent);
}

float sum_of_squares(Column x, const PowerOfTwoScale& units) noexcept {
    return run_sums::sum_in_runs(x.size(), run_sums::kChainTerms, [&](std::size_t first, std::size_t count) {
        float sum = 0.0F;
        if (!units.active()) {
            for (std::size_t i = first; i < first + count; ++i) sum += x[i] * x[i];
            return sum;
        }
        for (std::size_t i = first; i < first + count; ++i) {
            const float y = units.apply(x[i]);
            sum += y * y;
        }
        return sum;
    });
}

ScaledSum scaled_sum_of_squares(Column x) noexcept {
    const PowerOfTwoScale first = squares_units(power_of_two_scale::max_magnitude(x));
    const float sum = sum_of_squares(x, first);
    if (!(sum > 0.0F) || !std::isfinite(sum)) return {first, sum};
    // ‖x‖ = √sum · 2^−first; its exponent, without forming it.
    const int norm_exponent = std::ilogb(std::sqrt(sum)) - first.exponent();
    const PowerOfTwoScale units = PowerOfTwoScale::for_exponent(
        norm_exponent, power_of_two_scale::kReflectorMinExponent, power_of_two_scale::kReflectorMaxExponent);
    // sum lies in [1, 4·len) when `first` is active, and is normal otherwise:
    // moving it to the final units is exact.
    return {units, std::ldexp(sum, 2 * (units.exponent() - first.exponent()))};
}

void to_units(MutableColumn x, const PowerOfTwoScale& units) noexcept {
    if (!units.active()) return;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = units.apply(x[i]);
}

}  // namespace support::scaled_squares
