#pragma once
// The plane rotation that zeroes the off-diagonal entry of a symmetric 2 x 2
// matrix [[alpha, gamma], [gamma, beta]]: the pair (x, y) of rows or columns
// becomes (c·x − s·y, s·x + c·y), alpha becomes alpha − t·gamma and beta
// becomes beta + t·gamma. t = tan θ is the smaller root of t² + 2ζt − 1 = 0,
// ζ = (beta − alpha)/(2·gamma), so |θ| ≤ π/4 and the updates move each entry
// by a correction instead of recomputing it from squares of c and s.

#include <cmath>

namespace pellam_ops::application::linalg::jacobi_rotation {

struct JacobiRotation {
    float t;
    float c;
    float s;
    // s/(1 + c): c = 1 − s·tau.
    float tau;
};

inline JacobiRotation jacobi_rotation(float alpha, float beta, float gamma) {
    const float zeta = (beta - alpha) / (gamma + gamma);
    // Past √FLT_MAX the square overflows and t comes out 0: the callers
    // rotate only entries far larger than that takes.
    const float t = (zeta < 0.0F ? -1.0F : 1.0F) / (std::sqrt(zeta * zeta + 1.0F) + std::fabs(zeta));
    const float c = 1.0F / std::sqrt(t * t + 1.0F);
    const float s = t * c;
    return {t, c, s, s / (1.0F + c)};
}

}  // namespace pellam_ops::application::linalg::jacobi_rotation
