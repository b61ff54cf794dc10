#include "pellam_ops/application/linalg/schur/standardize.hpp"

#include <array>
#include <cmath>

#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "support/scaled_squares.hpp"

namespace pellam_ops::application::linalg::schur::standardize {

namespace {

using power_of_two_scale::max_magnitude;
using power_of_two_scale::PowerOfTwoScale;
namespace squares = support::scaled_squares;

// The eigenvector form the sweep prefers gives way to the other one only
// when that one is larger by this much.
constexpr float kBetterForm = 16.0f;

// new a = cs·b + sn·a, new b = sn·b − cs·a, for the pairs (a[i], b[i]).
void rotate(float* a, float* b, std::size_t count, std::size_t stride, float cs, float sn) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = a[i * stride];
        const float y = b[i * stride];
        a[i * stride] = cs * y + sn * x;
        b[i * stride] = sn * y - cs * x;
    }
}

}  // namespace

void standardize(std::span<float> t, std::span<float> z, std::size_t n) {
    std::size_t a = 0;
    std::size_t b = 1;
    while (b < n) {
        const float r = t[b * n + a];
        if (r == 0.0f) {
            a = b;
            b = a + 1;
            continue;
        }
        // The block's products are formed in units that keep them finite
        // and normal; the rotation does not depend on them.
        const PowerOfTwoScale units = PowerOfTwoScale::for_max_magnitude(
            max_magnitude(std::array{t[a * n + a], t[a * n + b], r, t[b * n + b]}),
            support::power_of_two_scale::kProductsMinExponent, support::power_of_two_scale::kProductsMaxExponent);
        const float p = units.apply(t[a * n + a]);
        const float q = units.apply(t[a * n + b]);
        const float rr = units.apply(r);
        const float s = units.apply(t[b * n + b]);
        const float gap = p - s;
        const float disc = (q * 4.0f) * rr + gap * gap;
        if (!(disc < 0.0f)) {
            const float root = std::sqrt(disc);
            const float mu = ((gap < 0.0f ? -root : root) + (p + s)) * 0.5f;
            // Two forms of the eigenvector for mu, (q, mu − p) and (mu − s, r),
            // each with its components swapped. Both differences carry the
            // rounding of mu; the form whose entries are the larger keeps
            // the more digits, and with nearly equal eigenvalues the other
            // one may be all rounding.
            std::array<float, 2> first{mu - p, q}, second{rr, mu - s};
            const bool take_first = std::fabs(q) >= std::fabs(mu - s);
            const std::array<float, 2>& taken = take_first ? first : second;
            const std::array<float, 2>& other = take_first ? second : first;
            const std::array<float, 2>& v =
                max_magnitude(taken) * kBetterForm < max_magnitude(other) ? other : taken;
            const squares::ScaledSum sum = squares::scaled_sum_of_squares(std::span<const float>(v));
            if (!(sum.sum <= 0.0f)) {
                const float cs = sum.units.apply(v[0]) / std::sqrt(sum.sum);
                const float sn = sum.units.apply(v[1]) / std::sqrt(sum.sum);
                // Rows from column a on and columns down to row b: the
                // entries left of and below the block are zero up to the
                // iteration's rounding residue, which rotating would carry
                // onto the subdiagonal next to the block.
                rotate(&t[a * n + a], &t[b * n + a], n - a, 1, cs, sn);
                rotate(&t[a], &t[b], b + 1, n, cs, sn);
                rotate(&z[a], &z[b], n, n, cs, sn);
                t[b * n + a] = 0.0f;
            }
        }
        a = b + 1;
        b = b + 2;
    }
}

}  // namespace pellam_ops::application::linalg::schur::standardize
