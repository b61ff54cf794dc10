#include "pellam_ops/application/linalg/svd/bidiagonal_qr.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd::bidiagonal_qr {
namespace {

using power_of_two_scale::max_magnitude;
using power_of_two_scale::PowerOfTwoScale;

// The unit roundoff of 32-bit floats, 2^-24.
constexpr float kNegligibleDiagonal = 0x1p-24F;

// Sweeps in a row on one block, its top entry below its bottom one, after
// which the matrix counts as graded upwards. Ordinary blocks deflate within
// three or four.
constexpr std::size_t kStallSweeps = 6;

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

bool negligible(std::span<const float> d, std::span<const float> e, std::size_t i) {
    const float diag = std::fabs(d[i]) + std::fabs(d[i + 1]);
    return diag + std::fabs(e[i]) == diag;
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

// Where a sweep's rotations of rows k and k+1 land in the factors. A block
// read bottom to top is the bidiagonal J·Bᵀ·J (J the reversal): its rotations
// from the right act on U and those from the left on V, at rows top − k.
struct Planes {
    std::span<float> right;
    std::size_t right_cols = 0;
    std::span<float> left;
    std::size_t left_cols = 0;
    bool reversed = false;
    std::size_t top = 0;

    static Planes forward(const Factors& f) { return {f.vt, f.vt_cols, f.ut, f.ut_cols}; }
    static Planes backward(const Factors& f, std::size_t top) { return {f.ut, f.ut_cols, f.vt, f.vt_cols, true, top}; }
    std::size_t row(std::size_t k) const { return reversed ? top - k : k; }
    void rotate_right(std::size_t k, float c, float s) const { rotate(right, right_cols, row(k), row(k + 1), c, s); }
    void rotate_left(std::size_t k, float c, float s) const { rotate(left, left_cols, row(k), row(k + 1), c, s); }
};

void sweep(std::span<float> d, std::span<float> e, std::size_t lo, std::size_t hi, float mu, const Planes& planes) {
    float f = d[lo] * d[lo] - mu;
    float g = e[lo] * d[lo];
    for (std::size_t k = lo; k < hi; ++k) {
        Rotation right = rotation(f, g);
        planes.rotate_right(k, right.c, right.s);
        if (k > lo) e[k - 1] = right.r;
        const float e0 = e[k];
        const float d0 = d[k];
        e[k] = right.c * e0 - right.s * d0;
        f = right.s * e0 + right.c * d0;
        g = right.s * d[k + 1];
        d[k + 1] = right.c * d[k + 1];

        Rotation left = rotation(f, g);
        planes.rotate_left(k, left.c, left.s);
        d[k] = left.r;
        f = left.s * d[k + 1] + left.c * e[k];
        d[k + 1] = left.c * d[k + 1] - left.s * e[k];
        e[k] = f;
        if (k + 1 < hi) {
            g = left.s * e[k + 1];
            e[k + 1] = left.c * e[k + 1];
        }
    }
}

// The forward sweep on the block read bottom to top: it chases from d[hi] up
// and converges at d[lo]. A block whose top entry is far below its bottom one
// converges this way; chased from the top, the first rotations round to the
// identity beside the small entry and the sweeps only flip signs in a cycle.
void sweep_upwards(std::span<float> d, std::span<float> e, std::size_t lo, std::size_t hi, const Factors& factors) {
    const std::size_t len = hi - lo + 1;
    std::vector<float> rd(len), re(len, 0.0F);
    for (std::size_t k = 0; k < len; ++k) rd[k] = d[hi - k];
    for (std::size_t k = 0; k + 1 < len; ++k) re[k] = e[hi - 1 - k];
    sweep(rd, re, 0, len - 1, wilkinson_shift(rd, re, 0, len - 1), Planes::backward(factors, hi));
    for (std::size_t k = 0; k < len; ++k) d[hi - k] = rd[k];
    for (std::size_t k = 0; k + 1 < len; ++k) e[hi - 1 - k] = re[k];
}

// |d[lo..hi]| and |e[lo..hi−1]|: a sweep that changes none of them only
// flips signs and will do so forever.
struct BlockMagnitudes {
    std::vector<float> values;
    BlockMagnitudes(std::span<const float> d, std::span<const float> e, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i <= hi; ++i) values.push_back(std::fabs(d[i]));
        for (std::size_t i = lo; i < hi; ++i) values.push_back(std::fabs(e[i]));
    }
    bool operator==(const BlockMagnitudes&) const = default;
};

// A stalled block holds a diagonal entry so far below its largest entry that
// the shifted rotations beside it round to the identity. Dropping entries
// below the block's rounding (a change within the backward error) lets the
// zero-diagonal chase split them off.
void drop_negligible_diagonal(std::span<float> d, std::size_t lo, std::size_t hi, float block_max) {
    for (std::size_t i = lo; i <= hi; ++i) {
        if (std::fabs(d[i]) < kNegligibleDiagonal * block_max) d[i] = 0.0F;
    }
}

void scale_block(std::span<float> d, std::span<float> e, std::size_t lo, std::size_t hi, bool undo,
                 const PowerOfTwoScale& scale) {
    if (!scale.active()) return;
    for (std::size_t i = lo; i <= hi; ++i) d[i] = undo ? scale.undo(d[i]) : scale.apply(d[i]);
    for (std::size_t i = lo; i < hi; ++i) e[i] = undo ? scale.undo(e[i]) : scale.apply(e[i]);
}

}  // namespace

float wilkinson_shift(std::span<const float> d, std::span<const float> e, std::size_t lo, std::size_t hi) {
    const float above = hi >= lo + 2 ? e[hi - 2] * e[hi - 2] : 0.0F;
    const float t11 = above + d[hi - 1] * d[hi - 1];
    const float t22 = e[hi - 1] * e[hi - 1] + d[hi] * d[hi];
    const float t12 = d[hi - 1] * e[hi - 1];
    const float q = t12 * t12;
    const float h = (t11 - t22) * 0.5F;
    const float l = std::sqrt(h * h + q) + std::fabs(h);
    if (l == 0.0F) return t22;
    const float signed_q = h < 0.0F ? -q : q;
    return t22 - signed_q / l;
}

pellam::domain::error::Status diagonalize(std::span<float> d, std::span<float> e, std::size_t& sweeps,
                                          const Factors& factors) {
    const std::size_t p = d.size();
    if (p < 2) return {};
    std::size_t hi = p - 1;
    // Once one block has stalled, every block whose top entry is the smaller
    // is chased from the bottom up: kept from the start, the rule would change
    // the results of ordinary matrices.
    std::size_t stalled = 0;
    std::size_t last_lo = p;
    std::size_t last_hi = p;
    bool graded = false;
    const float matrix_max = std::max(max_magnitude(d), max_magnitude(e));
    for (;;) {
        while (hi > 0) {
            const std::size_t i = hi - 1;
            if (negligible(d, e, i)) {
                e[i] = 0.0F;
                --hi;
            } else if (e[i] == 0.0F) {
                --hi;
            } else {
                break;
            }
        }
        if (hi == 0) return {};
        std::size_t lo = hi;
        while (lo > 0 && !negligible(d, e, lo - 1)) --lo;
        if (lo > 0) e[lo - 1] = 0.0F;

        if (sweeps == kMaxSweeps) {
            return support::err(pellam::domain::error::StorageError{"bidiagonal SVD QR failed to converge"});
        }
        float block_max = 0.0F;
        for (std::size_t i = lo; i <= hi; ++i) block_max = std::max(block_max, std::fabs(d[i]));
        for (std::size_t i = lo; i < hi; ++i) block_max = std::max(block_max, std::fabs(e[i]));
        std::size_t zero = lo;
        while (zero < hi && d[zero] != 0.0F) ++zero;
        if (zero < hi) {
            chase_zero_diagonal(d, e, zero, hi, factors);
        } else if (d[hi] == 0.0F) {
            chase_zero_bottom(d, e, lo, hi, factors);
        } else {
            stalled = lo == last_lo && hi == last_hi ? stalled + 1 : 0;
            last_lo = lo;
            last_hi = hi;
            const bool upwards = std::fabs(d[lo]) < std::fabs(d[hi]);
            if (stalled >= kStallSweeps && std::fabs(d[lo]) < kNegligibleDiagonal * std::fabs(d[hi])) graded = true;
            if (stalled >= kStallSweeps && block_max < kNegligibleDiagonal * matrix_max) {
                // Stalled wholly below the matrix's rounding, as a block of
                // subnormal entries does when the grid cannot hold what its
                // sweeps compute: its couplings are dropped, a change within
                // the backward error.
                for (std::size_t i = lo; i < hi; ++i) e[i] = 0.0F;
            } else {
                const auto scale = PowerOfTwoScale::for_max_magnitude(
                    block_max, support::power_of_two_scale::kBidiagonalBlockMinExponent,
                    support::power_of_two_scale::kBidiagonalBlockMaxExponent);
                const BlockMagnitudes before(d, e, lo, hi);
                scale_block(d, e, lo, hi, false, scale);
                if (graded && upwards) {
                    sweep_upwards(d, e, lo, hi, factors);
                } else {
                    sweep(d, e, lo, hi, wilkinson_shift(d, e, lo, hi), Planes::forward(factors));
                }
                scale_block(d, e, lo, hi, true, scale);
                if (before == BlockMagnitudes(d, e, lo, hi)) drop_negligible_diagonal(d, lo, hi, block_max);
            }
        }
        ++sweeps;
    }
}

}  // namespace pellam_ops::application::linalg::svd::bidiagonal_qr
