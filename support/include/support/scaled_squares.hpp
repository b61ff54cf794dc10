#pragma once
// The sum of squares of one column or row, accumulated in units where it can
// neither overflow nor lose its digits, and the units a Householder
// reflector of that column is formed in. Every reflector of the host and of
// the device panels takes its norm from here.
//
// The units are an exact power of two chosen from the largest magnitude (a
// first pass), so inside the reflector window the sum is the plain one,
// element by element in index order (a long column in runs, run_sums.hpp),
// and outside it differs from the plain one only where the plain one
// overflowed or went subnormal. A reflector
// I − beta·v·vᵀ is the same map for 2^k·v and 2^−2k·beta, so callers keep v
// and beta in these units and bring back only alpha.

#include <cstddef>

#include "support/power_of_two_scale.hpp"
#include "support/strided.hpp"

namespace support::scaled_squares {

using power_of_two_scale::PowerOfTwoScale;

using support::Column;
using support::MutableColumn;
using support::Strided;

// Identity when the binary exponent of max_abs lies in the squares window
// (power_of_two_scale.hpp), else the power of two that brings max_abs into
// [1, 2): units in which a sum of squares neither overflows nor loses its
// digits.
PowerOfTwoScale squares_units(float max_abs) noexcept;

// Σ (units·x_i)² in float, in index order: a long column in runs
// (run_sums.hpp), a short one in one chain.
float sum_of_squares(Column x, const PowerOfTwoScale& units = {}) noexcept;

// The units a Householder reflector of x is formed in, and Σ x² in them.
// Identity when ‖x‖ lies in the reflector window (power_of_two_scale.hpp):
// the plain sum; otherwise the power of two that brings ‖x‖ into [1, 2).
struct ScaledSum {
    PowerOfTwoScale units;
    float sum;  // Σ (units·x_i)²
};
ScaledSum scaled_sum_of_squares(Column x) noexcept;

// x ← units·x, exactly.
void to_units(MutableColumn x, const PowerOfTwoScale& units) noexcept;

}  // namespace support::scaled_squares
