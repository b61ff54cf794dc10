#include "pellam_ops/application/linalg/svd/bidiagonal_qr.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd::bidiagonal_qr {
namespace {

using power_of_two_scale::PowerOfTwoScale;

// The unit roundoff of 32-bit floats, 2^-24.
constexpr float kEpsilon = 0x1p-24F;

// A coupling is dropped once it is this small relative to the running
// recurrence that tracks the block's smallest singular value from the end
// the sweeps start at: every singular value then keeps this relative
// accuracy, however the block is graded.
constexpr float kRelativeTolerance = 10.0F * kEpsilon;

// Entries this far below their block's largest are dropped, a change far
// below the block's rounding. What remains stays clear of the subnormal range
// once the block is in its scaling window, so no sweep stalls on underflow.
constexpr float kFloor = 0x1p-100F;

struct Rotation {
    float c;
    float s;
    float r;
};

// The rotation taking (f, g) to (r, 0). When g·g + f·f leaves the normal range
// (r would come out 0 or ∞ and c, s non-finite) it is formed on (f, g) scaled
// by a power of two; otherwise exactly as the formula reads.
Rotation rotation(float f, float g) {
    if (!(g != 0.0F)) return {1.0F, 0.0F, f};
    const float t = g * g + f * f;
    if ((t < FLT_MIN || std::isinf(t)) && std::isfinite(f) && std::isfinite(g)) {
        const int k = std::ilogb(std::max(std::fabs(f), std::fabs(g)));
        const float fs = std::ldexp(f, -k);
        const float gs = std::ldexp(g, -k);
        const float rs = std::sqrt(gs * gs + fs * fs);
        const float inv = 1.0F / rs;
        return {inv * fs, inv * gs, std::ldexp(rs, k)};
    }
    const float r = std::sqrt(t);
    const float inv = 1.0F / r;
    return {inv * f, inv * g, r};
}

// Rows x0 and x1 (len entries each) ← (c·x0 + s·x1, c·x1 − s·x0).
void rotate_rows(float* x0, float* x1, std::size_t len, float c, float s) {
    for (std::size_t i = 0; i < len; ++i) {
        const float a = x0[i];
        const float b = x1[i];
        x0[i] = s * b + c * a;
        x1[i] = b * c - a * s;
    }
}

void rotate(std::span<float> rows, std::size_t cols, std::size_t i, std::size_t j, float c, float s) {
    if (rows.empty()) return;
    rotate_rows(rows.data() + i * cols, rows.data() + j * cols, cols, c, s);
}

// A coupling below this changes no singular value by more than the relative
// tolerance: the tolerance times a lower bound on the smallest singular
// value, from the recurrence μ run down the whole matrix.
float negligible_coupling(std::span<const float> d, std::span<const float> e) {
    float mu = std::fabs(d[0]);
    float smallest = mu;
    for (std::size_t i = 1; i < d.size() && smallest > 0.0F; ++i) {
        mu = std::fabs(d[i]) * (mu / (mu + std::fabs(e[i - 1])));
        smallest = std::min(smallest, mu);
    }
    return kRelativeTolerance * (smallest / std::sqrt(static_cast<float>(d.size())));
}

// d[z] (z < hi) is exactly zero, so a shifted sweep would be the identity from
// row z on and the rows below would never change. Rotations from the left
// between row z and rows z+1..hi chase e[z] off the block, splitting it at z.
void chase_zero_diagonal(std::span<float> d, std::span<float> e, std::size_t z, std::size_t hi,
                         const Factors& factors) {
    float x = e[z];
    e[z] = 0.0F;
    for (std::size_t j = z + 1; j <= hi && x != 0.0F; ++j) {
        const Rotation g = rotation(d[j], x);
        d[j] = g.r;
        rotate(factors.ut, factors.ut_cols, j, z, g.c, g.s);
        if (j < hi) {
            x = 0.0F - g.s * e[j];
            e[j] = g.c * e[j];
        }
    }
}

// d[hi] is exactly zero: the shift may settle on the block's other singular
// value and leave e[hi−1] in place forever. Rotations from the right between
// column hi and columns hi−1..lo chase e[hi−1] up and off the block.
void chase_zero_bottom(std::span<float> d, std::span<float> e, std::size_t lo, std::size_t hi,
                       const Factors& factors) {
    float x = e[hi - 1];
    e[hi - 1] = 0.0F;
    for (std::size_t j = hi; j-- > lo && x != 0.0F;) {
        const Rotation g = rotation(d[j], x);
        d[j] = g.r;
        rotate(factors.vt, factors.vt_cols, j, hi, g.c, g.s);
        if (j > lo) {
            x = 0.0F - g.s * e[j - 1];
            e[j - 1] = g.c * e[j - 1];
        }
    }
}

float wilkinson(float e_above, float d1, float e1, float d2) {
    const float t11 = e_above * e_above + d1 * d1;
    const float t22 = e1 * e1 + d2 * d2;
    const float t12 = d1 * e1;
    const float q = t12 * t12;
    const float h = (t11 - t22) * 0.5F;
    const float l = std::sqrt(h * h + q) + std::fabs(h);
    if (l == 0.0F) return t22;
    const float signed_q = h < 0.0F ? -q : q;
    return t22 - signed_q / l;
}

// The unreduced block d[lo..hi] in the order its sweep chases, entry k
// counted from the end the sweep starts at. Chased from the bottom, the block
// is read as the bidiagonal J·Bᵀ·J (J the reversal): its rotations from the
// right act on U and those from the left on V. A sweep converges at its far
// end, so it starts at the larger end of a graded block; started at the
// small end, its first rotations round to the identity beside the small
// entry and the sweeps only flip signs.
template <bool Upwards>
struct Chase {
    std::span<float> d;
    std::span<float> e;
    std::size_t lo;
    std::size_t hi;
    const Factors& factors;

    std::size_t last() const { return hi - lo; }
    float& dk(std::size_t k) const { return Upwards ? d[hi - k] : d[lo + k]; }
    float& ek(std::size_t k) const { return Upwards ? e[hi - 1 - k] : e[lo + k]; }
    std::size_t row(std::size_t k) const { return Upwards ? hi - k : lo + k; }
    void rotate_right(std::size_t k, float c, float s) const {
        if (Upwards) {
            rotate(factors.ut, factors.ut_cols, row(k), row(k + 1), c, s);
        } else {
            rotate(factors.vt, factors.vt_cols, row(k), row(k + 1), c, s);
        }
    }
    void rotate_left(std::size_t k, float c, float s) const {
        if (Upwards) {
            rotate(factors.vt, factors.vt_cols, row(k), row(k + 1), c, s);
        } else {
            rotate(factors.ut, factors.ut_cols, row(k), row(k + 1), c, s);
        }
    }

    // The shift from the 2 x 2 block of BᵀB at the far end.
    float shift() const {
        const std::size_t n = last();
        return wilkinson(n >= 2 ? ek(n - 2) : 0.0F, dk(n - 1), ek(n - 1), dk(n));
    }

    // Drops the first coupling that is negligible relative to its own end,
    // or relative to the recurrence μ, which follows the smallest singular
    // value of the leading part of the block from the start on. Returns
    // whether one was dropped; otherwise the smallest μ, an estimate of the
    // block's smallest singular value, is left in smallest.
    bool split(float& smallest) const {
        const std::size_t n = last();
        if (std::fabs(ek(n - 1)) <= kRelativeTolerance * std::fabs(dk(n))) {
            ek(n - 1) = 0.0F;
            return true;
        }
        float mu = std::fabs(dk(0));
        smallest = mu;
        for (std::size_t k = 0; k < n; ++k) {
            if (std::fabs(ek(k)) <= kRelativeTolerance * mu) {
                ek(k) = 0.0F;
                return true;
            }
            mu = std::fabs(dk(k + 1)) * (mu / (mu + std::fabs(ek(k))));
            smallest = std::min(smallest, mu);
        }
        return false;
    }

    // Implicit-shift QR sweep: the bulge from (d0² − μ, d0·e0) chased along.
    void shifted_sweep(float mu) const {
        const std::size_t n = last();
        float f = dk(0) * dk(0) - mu;
        float g = ek(0) * dk(0);
        for (std::size_t k = 0; k < n; ++k) {
            const Rotation right = rotation(f, g);
            rotate_right(k, right.c, right.s);
            if (k > 0) ek(k - 1) = right.r;
            const float e0 = ek(k);
            const float d0 = dk(k);
            ek(k) = right.c * e0 - right.s * d0;
            f = right.s * e0 + right.c * d0;
            g = right.s * dk(k + 1);
            dk(k + 1) = right.c * dk(k + 1);

            const Rotation left = rotation(f, g);
            rotate_left(k, left.c, left.s);
            dk(k) = left.r;
            f = left.s * dk(k + 1) + left.c * ek(k);
            dk(k + 1) = left.c * dk(k + 1) - left.s * ek(k);
            ek(k) = f;
            if (k + 1 < n) {
                g = left.s * ek(k + 1);
                ek(k + 1) = left.c * ek(k + 1);
            }
        }
    }

    // The zero-shift sweep: no entry is formed as a difference, so every
    // singular value, the tiny ones too, keeps its relative accuracy.
    void zero_shift_sweep() const {
        const std::size_t n = last();
        float cs = 1.0F;
        float old_cs = 1.0F;
        float old_sn = 0.0F;
        for (std::size_t k = 0; k < n; ++k) {
            const Rotation right = rotation(dk(k) * cs, ek(k));
            rotate_right(k, right.c, right.s);
            cs = right.c;
            if (k > 0) ek(k - 1) = old_sn * right.r;
            const Rotation left = rotation(old_cs * right.r, dk(k + 1) * right.s);
            rotate_left(k, left.c, left.s);
            old_cs = left.c;
            old_sn = left.s;
            dk(k) = left.r;
        }
        const float h = dk(n) * cs;
        dk(n) = h * old_cs;
        ek(n - 1) = h * old_sn;
    }

    // One step on the block, largest magnitude block_max, in a matrix of p
    // diagonal entries: a split where the relative test allows one, else a
    // sweep. A shift that would cost the smallest singular value its
    // relative accuracy, or that is negligible beside the start entry, is
    // dropped for the zero-shift sweep. Returns whether it swept.
    bool step(float block_max, std::size_t p) const {
        float smallest = 0.0F;
        if (split(smallest)) return false;
        const auto scale = PowerOfTwoScale::for_max_magnitude(block_max, support::power_of_two_scale::kBidiagonalBlockMinExponent,
                                                              support::power_of_two_scale::kBidiagonalBlockMaxExponent);
        scale_block(false, scale);
        if (static_cast<float>(p) * kRelativeTolerance * (smallest / block_max) <= kEpsilon) {
            zero_shift_sweep();
        } else {
            const float mu = shift();
            const float lead = dk(0);
            if (mu < kEpsilon * (lead * lead)) {
                zero_shift_sweep();
            } else {
                shifted_sweep(mu);
            }
        }
        scale_block(true, scale);
        return true;
    }

    void scale_block(bool undo, const PowerOfTwoScale& scale) const {
        if (!scale.active()) return;
        for (std::size_t i = lo; i <= hi; ++i) d[i] = undo ? scale.undo(d[i]) : scale.apply(d[i]);
        for (std::size_t i = lo; i < hi; ++i) e[i] = undo ? scale.undo(e[i]) : scale.apply(e[i]);
    }
};

// Entries of d[lo..hi], e[lo..hi−1] below the floor set to zero. Returns
// whether a coupling was among them.
bool drop_below_floor(std::span<float> d, std::span<float> e, std::size_t lo, std::size_t hi, float block_max) {
    const float floor = kFloor * block_max;
    bool coupling = false;
    for (std::size_t i = lo; i < hi; ++i) {
        if (std::fabs(e[i]) < floor) {
            e[i] = 0.0F;
            coupling = true;
        }
    }
    for (std::size_t i = lo; i <= hi; ++i) {
        if (std::fabs(d[i]) < floor) d[i] = 0.0F;
    }
    return coupling;
}

}  // namespace

float wilkinson_shift(std::span<const float> d, std::span<const float> e, std::size_t lo, std::size_t hi) {
    return wilkinson(hi >= lo + 2 ? e[hi - 2] : 0.0F, d[hi - 1], e[hi - 1], d[hi]);
}

pellam::domain::error::Status diagonalize(std::span<float> d, std::span<float> e, std::size_t& sweeps,
                                          const Factors& factors) {
    const std::size_t p = d.size();
    if (p < 2) return {};
    std::size_t hi = p - 1;
    // The block last worked on and the direction it was chased in; a block
    // that overlaps it keeps that direction.
    std::size_t last_lo = p;
    std::size_t last_hi = p;
    bool upwards = false;
    const float threshold = negligible_coupling(d, e);
    const auto negligible = [&](std::size_t i) { return std::fabs(e[i]) <= threshold; };
    for (;;) {
        while (hi > 0 && negligible(hi - 1)) e[--hi] = 0.0F;
        if (hi == 0) return {};
        std::size_t lo = hi;
        while (lo > 0 && !negligible(lo - 1)) --lo;
        if (lo > 0) e[lo - 1] = 0.0F;

        if (sweeps == kMaxSweeps) {
            return support::err(pellam::domain::error::StorageError{"bidiagonal SVD QR failed to converge"});
        }
        float block_max = 0.0F;
        for (std::size_t i = lo; i <= hi; ++i) block_max = std::max(block_max, std::fabs(d[i]));
        for (std::size_t i = lo; i < hi; ++i) block_max = std::max(block_max, std::fabs(e[i]));
        if (drop_below_floor(d, e, lo, hi, block_max)) continue;
        std::size_t zero = lo;
        while (zero < hi && d[zero] != 0.0F) ++zero;
        if (zero < hi) {
            chase_zero_diagonal(d, e, zero, hi, factors);
        } else if (d[hi] == 0.0F) {
            chase_zero_bottom(d, e, lo, hi, factors);
        } else {
            if (lo > last_hi || hi < last_lo) upwards = std::fabs(d[lo]) < std::fabs(d[hi]);
            last_lo = lo;
            last_hi = hi;
            const bool swept = upwards ? Chase<true>{d, e, lo, hi, factors}.step(block_max, p)
                                       : Chase<false>{d, e, lo, hi, factors}.step(block_max, p);
            if (!swept) continue;
        }
        ++sweeps;
    }
}

}  // namespace pellam_ops::application::linalg::svd::bidiagonal_qr
