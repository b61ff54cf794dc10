#pragma once
// A running product of floats kept as a mantissa in [0.5, 1) and a separate
// binary exponent, so that no partial product overflows or underflows. Each
// step rounds the mantissas' product exactly as the plain float product
// rounds while that stays in the normal range, so where the plain product
// never leaves it the result has the same bits.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pellam_ops::application::linalg::scaled_product {

class ScaledProduct {
public:
    void multiply(float x) noexcept {
        int e = 0, carry = 0;
        const float m = std::frexp(x, &e);
        mantissa_ = std::frexp(mantissa_ * m, &carry);
        exponent_ += static_cast<std::int64_t>(e) + carry;
    }

    // A double factor joins with its mantissa rounded once to float, so a
    // factor past the float range still counts by its exponent.
    void multiply(double x) noexcept {
        int e = 0, carry = 0;
        const float m = static_cast<float>(std::frexp(x, &e));
        mantissa_ = std::frexp(mantissa_ * m, &carry);
        exponent_ += static_cast<std::int64_t>(e) + carry;
    }

    // The product times 2^e, exactly.
    void scale_by_power_of_two(std::int64_t e) noexcept { exponent_ += e; }

    // The product rounded once into a float: 0 or infinity only when it
    // lies outside the float range.
    float value() const noexcept {
        const std::int64_t e = std::clamp<std::int64_t>(exponent_, -1000, 1000);
        return std::ldexp(mantissa_, static_cast<int>(e));
    }

private:
    float mantissa_ = 0.5f;
    std::int64_t exponent_ = 1;
};

}  // namespace pellam_ops::application::linalg::scaled_product
