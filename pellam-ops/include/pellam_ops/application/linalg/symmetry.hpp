#pragma once
// Symmetric operands as the symmetric routines accept them. Mirrored entries
// of a product such as Xᵀ·(D·X) formed in 32-bit floats differ by rounding
// of the order of n·ε·max|a|; a larger difference is a real asymmetry, at
// any scale. An accepted matrix is taken to be its lower triangle.

#include <cmath>
#include <cstddef>
#include <span>

namespace pellam_ops::application::linalg::symmetry {

// 4·n·ε·largest, in double, largest being the operand's largest finite
// magnitude (power_of_two_scale::max_magnitude).
double tolerance(float largest, std::size_t n);

// |x − y| within the tolerance, in double: the difference of two finite
// floats can overflow. A NaN is no asymmetry: the callers' scans report it
// as non-finite.
inline bool mirrored(float x, float y, double tolerance) {
    return !(std::fabs(double{x} - double{y}) > tolerance);
}

// Every pair of mirrored entries within the tolerance.
bool is_symmetric(std::span<const float> a, std::size_t n, double tolerance);

// The upper triangle replaced by the mirror of the lower one.
void keep_lower(std::span<float> a, std::size_t n);

}  // namespace pellam_ops::application::linalg::symmetry
