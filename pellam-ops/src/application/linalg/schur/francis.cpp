#include "pellam_ops/application/linalg/schur/francis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/scaled_squares.hpp"

namespace pellam_ops::application::linalg::schur::francis {

using pellam::domain::error::StorageError;
using power_of_two_scale::max_magnitude;
using power_of_two_scale::PowerOfTwoScale;
namespace squares = support::scaled_squares;

namespace {

constexpr unsigned kMaxSweeps = 2000;
constexpr std::size_t kStackScratch = 128;
constexpr float kUnitRoundoff = std::numeric_limits<float>::epsilon();
// Below this a coupling is lost to underflow whatever its neighbours.
constexpr float kUnderflowFloor = std::numeric_limits<float>::min() / std::numeric_limits<float>::epsilon();

// A bulge that has all but converged (entries near 1e-20 in a matrix of
// order 1) squares into subnormals, and 2 / (v·v) overflows to infinity,
// which turns the whole block into NaN. Its reflector is formed in the units
// of the shared sum of squares, an exact power of two that leaves the
// reflector itself unchanged.

enum class Form { values, vectors };

// Whether the 2 x 2 window [[p, q], [r, d]], whose r is small beside |p| + |d|,
// may split for the eigenvalues: r·q must also be negligible against the
// product of the smaller diagonal entry and the diagonal gap, or the split
// moves the smaller eigenvalue by far more than its rounding. Absorption
// alone is blind to that on a graded matrix, where the smaller diagonal
// entry may be no larger than r·q / p.
bool decoupled(float p, float q, float r, float d) {
    const float ab = std::max(std::fabs(r), std::fabs(q)), ba = std::min(std::fabs(r), std::fabs(q));
    if (ba == 0.0f) return true;
    const float aa = std::max(std::fabs(d), std::fabs(p - d)), bb = std::min(std::fabs(d), std::fabs(p - d));
    const float s = aa + ab;
    return ba * (ab / s) <= std::max(kUnderflowFloor, kUnitRoundoff * (bb * (aa / s)));
}

// A block that has not split within this many sweeps has met a cluster of
// eigenvalues or a grading the plain sweep cannot resolve. From then on the
// sweep works harder: looser deflation, a first column free of
// cancellation, a chase that may start further down. An ordinary matrix
// splits long before, and its sweeps stay as they were.
constexpr unsigned kStallSweeps = 10;

// Whether the subdiagonal r of the window [[p, q], [r, d]] may be set to
// zero. Inside a cluster of eigenvalues the subdiagonal settles at the
// rounding level of the whole matrix, which the small diagonal entries next
// to it never absorb; in a stalled block it may also go once it is within a
// rounding of them and decoupled. Between two zero diagonal entries the
// rounding is that of the subdiagonal entries `around` it.
bool negligible(float p, float q, float r, float d, float around, Deflation deflation, bool stalled) {
    // A coupling this small has lost its digits to underflow; beside a
    // cluster at zero its neighbours are no larger, and it never absorbs.
    if (std::fabs(r) <= kUnderflowFloor) return true;
    const float s = std::fabs(p) + std::fabs(d);
    const bool absorbed = std::fabs(r) + s == s;
    if (absorbed && (deflation == Deflation::absorbed || decoupled(p, q, r, d))) return true;
    if (!stalled) return false;
    // Come down to a rounding of the smaller of the corner entry and the
    // gap, a stalled coupling is as small as the sweeps make it: they move
    // that corner by as much every time.
    if (std::fabs(r) <= kUnitRoundoff * std::min(std::fabs(d), std::fabs(p - d))) return true;
    return std::fabs(r) <= kUnitRoundoff * (s == 0.0f ? around : s) && decoupled(p, q, r, d);
}

// The first column of (H − σ₁)(H − σ₂) at a row whose entries h are given in
// the shifts' units, s = σ₁ + σ₂ and t = σ₁·σ₂.
std::array<float, 3> first_column(float s, float t, float h00, float h01, float h10, float h11, float h21) {
    return {t + ((h10 * h01 + h00 * h00) - s * h00), (h11 + h00 - s) * h10, h21 * h10};
}

// Every tenth sweep without a split takes an exceptional shift, made from
// the couplings at the top of the block at the 10th, 30th, … sweep and at
// its bottom at the 20th, 40th, …: a grading or a symmetry that holds the
// standard shifts in a cycle at one end is broken from the other.
constexpr unsigned kExceptionalSweeps = 10;

// The first column at row r of a block lo .. hi that has gone `its` sweeps
// without a split. Its shifts:
// - at an exceptional sweep, those of the window [[w, −0.4375·x], [x, w]],
//   x the two couplings at the block's top (bottom), w = 0.75·x plus the
//   diagonal entry there: a complex pair near that corner;
// - otherwise the trailing window's eigenvalues, or, when they are real,
//   the one nearer the corner twice: a pair of opposite real shifts can
//   leave a graded block exactly as it was, sweep after sweep.
// Formed in double as differences to the shifts' window: products of two
// floats are exact there and neither overflow nor underflow, however far
// the window and the column lie apart in size, and within a cluster the
// differences keep what plain products would cancel. The column comes back
// with its largest entry in [1, 2); it only sets a direction.
std::array<float, 3> stalled_column(std::span<const float> m, std::size_t n, std::size_t lo, std::size_t hi,
                                    std::size_t r, unsigned its) {
    auto at = [&](std::size_t i, std::size_t j) { return double(m[i * n + j]); };
    double a = at(hi - 1, hi - 1), b = at(hi - 1, hi), c = at(hi, hi - 1), d = at(hi, hi);
    if (its % kExceptionalSweeps == 0) {
        const bool from_top = its % (2 * kExceptionalSweeps) != 0;
        const double x = from_top ? std::fabs(at(lo + 1, lo)) + std::fabs(at(lo + 2, lo + 1))
                                  : std::fabs(at(hi, hi - 1)) + std::fabs(at(hi - 1, hi - 2));
        a = d = 0.75 * x + (from_top ? at(lo, lo) : at(hi, hi));
        b = -0.4375 * x;
        c = x;
    } else {
        const double half_trace = 0.5 * (a + d);
        const double det = (a - half_trace) * (d - half_trace) - b * c;
        if (det < 0.0) {
            const double root = std::sqrt(-det), up = half_trace + root, down = half_trace - root;
            a = std::fabs(up - d) <= std::fabs(down - d) ? up : down;
            d = a;
            b = c = 0.0;
        }
    }
    const double h00 = at(r, r), h01 = at(r, r + 1), h10 = at(r + 1, r), h11 = at(r + 1, r + 1);
    const double h21 = at(r + 2, r + 1);
    const std::array<double, 3> col{((h00 - a) * (h00 - d) - b * c) + h01 * h10, ((h11 - a) + (h00 - d)) * h10,
                                    h21 * h10};
    const double big = std::max({std::fabs(col[0]), std::fabs(col[1]), std::fabs(col[2])});
    const int e = big > 0.0 && std::isfinite(big) ? std::ilogb(big) : 0;
    return {float(std::ldexp(col[0], -e)), float(std::ldexp(col[1], -e)), float(std::ldexp(col[2], -e))};
}

struct Chase {
    std::size_t start;
    std::array<float, 3> column;
};

// Where the sweep of the block lo .. hi starts and the first column there.
// Out of line, so that the sweep's own loops compile as they would alone.
[[gnu::noinline]] Chase chase_start(std::span<const float> m, std::size_t n, std::size_t lo, std::size_t hi,
                                    unsigned its) {
    auto at = [&](std::size_t i, std::size_t j) { return m[i * n + j]; };
    if (its >= kExceptionalSweeps) {
        // A stalled chase starts below lo where the subdiagonal entry above
        // its first column is negligible against that column: on a matrix
        // graded to grow down the diagonal, a column formed at the top has
        // lost the shifts to rounding, and the iteration never converges.
        for (std::size_t r = hi - 2; its > kStallSweeps && r > lo; --r) {
            const std::array<float, 3> col = stalled_column(m, n, lo, hi, r, its);
            const float sum = std::fabs(col[0]) + std::fabs(col[1]) + std::fabs(col[2]);
            if (!(sum > 0.0f)) continue;
            const float diag = std::fabs(at(r - 1, r - 1)) + std::fabs(at(r, r)) + std::fabs(at(r + 1, r + 1));
            const float kept = std::fabs(col[0] / sum) * diag;
            if (std::fabs(at(r, r - 1)) * ((std::fabs(col[1]) + std::fabs(col[2])) / sum) <= kUnitRoundoff * kept)
                return {r, col};
        }
        return {lo, stalled_column(m, n, lo, hi, lo, its)};
    }
    // The shift and the first column of its polynomial are products of
    // two entries, formed in units that keep them finite and normal.
    const PowerOfTwoScale units = PowerOfTwoScale::for_max_magnitude(
        max_magnitude(std::array{at(lo, lo), at(lo, lo + 1), at(lo + 1, lo), at(lo + 1, lo + 1), at(lo + 2, lo + 1),
                                 at(hi - 1, hi - 2), at(hi - 1, hi - 1), at(hi - 1, hi), at(hi, hi - 1), at(hi, hi)}),
        support::power_of_two_scale::kProductsMinExponent, support::power_of_two_scale::kProductsMaxExponent);
    auto u = [&](std::size_t i, std::size_t j) { return units.apply(at(i, j)); };
    // The shifts are the eigenvalues of the trailing 2 x 2 window.
    const float a = u(hi - 1, hi - 1), b = u(hi - 1, hi), c = u(hi, hi - 1), d = u(hi, hi);
    return {lo, first_column(a + d, a * d - b * c, u(lo, lo), u(lo, lo + 1), u(lo + 1, lo), u(lo + 1, lo + 1),
                             u(lo + 2, lo + 1))};
}

template <Form form>
Status iterate(std::span<float> m, std::span<float> z, std::size_t n, Deflation deflation = Deflation::absorbed) {
    if (n <= 2) return {};
    float stack[kStackScratch];
    std::vector<float> heap;
    std::span<float> scratch(stack, n <= kStackScratch ? n : 0);
    if (n > kStackScratch) {
        heap.resize(n);
        scratch = heap;
    }
    auto at = [&](std::size_t i, std::size_t j) -> float& { return m[i * n + j]; };

    std::size_t hi = n - 1;
    unsigned its = 0;
    while (hi >= 1) {
        std::size_t l = 0;
        const bool stalled = its >= kStallSweeps;
        for (std::size_t i = hi; i >= 1; --i) {
            const float around =
                stalled ? (i >= 2 ? std::fabs(at(i - 1, i - 2)) : 0.0f) + (i + 1 < n ? std::fabs(at(i + 1, i)) : 0.0f)
                        : 0.0f;
            if (negligible(at(i - 1, i - 1), at(i - 1, i), at(i, i - 1), at(i, i), around, deflation, stalled)) {
                at(i, i - 1) = 0.0f;
                l = i;
                break;
            }
        }
        if (l == hi) {
            hi -= 1;
            its = 0;
            continue;
        }
        if (l == hi - 1) {
            if (l == 0) break;
            hi -= 2;
            its = 0;
            continue;
        }
        if (its == kMaxSweeps) return support::err(StorageError{"Schur QR iteration failed to converge"});
        ++its;

        const std::size_t lo = l;
        const Chase chase = chase_start(m, n, lo, hi, its);
        const std::size_t start = chase.start;
        float x = chase.column[0], y = chase.column[1], zz = chase.column[2];

        for (std::size_t k = start; k < hi; ++k) {
            const std::size_t len = k + 1 < hi ? 3 : 2;
            if (len == 2) zz = 0.0f;
            // zz is 0 when len is 2.
            const PowerOfTwoScale scale =
                squares::squares_units(std::max({std::fabs(x), std::fabs(y), std::fabs(zz)}));
            if (scale.active()) {
                x = scale.apply(x);
                y = scale.apply(y);
                zz = scale.apply(zz);
            }
            // The shared sum's order, x² + y² (+ z²), without its loop.
            float big = x * x + y * y;
            if (len == 3) big = big + zz * zz;
            if (big != 0.0f) {
                const float root = std::sqrt(big);
                const float alpha = x < 0.0f ? root : -root;
                const float v0 = x - alpha;
                float vv = y * y + v0 * v0;
                if (len == 3) vv = vv + zz * zz;
                if (!(vv <= 0.0f)) {
                    const std::array<float, 3> v{v0, y, zz};
                    const float tau = 2.0f / vv;
                    // The entries the reflector annihilates are set to zero
                    // rather than left as rounding residue: with vectors, the
                    // next chase would read that residue into its bulges, and
                    // a cluster of eigenvalues then stalls for thousands of
                    // sweeps while Q loses its orthogonality.
                    if (k == start && k > lo) {
                        // Column k − 1 holds only the negligible entry above
                        // the first column; the reflector scales it.
                        at(k, k - 1) -= tau * v0 * (v0 * at(k, k - 1));
                    } else if (k > lo) {
                        at(k, k - 1) = scale.undo(alpha);
                        at(k + 1, k - 1) = 0.0f;
                        if (len == 3) at(k + 2, k - 1) = 0.0f;
                    }
                    const std::size_t last = std::min(hi, k + len);
                    if constexpr (form == Form::values) {
                        apply_left(m, v, len, k, n, tau, k, hi, scratch);
                        for (std::size_t i = lo; i <= last; ++i) {
                            float h = at(i, k + 1) * v[1] + (at(i, k) * v[0] + 0.0f);
                            if (len == 3) h = h + at(i, k + 2) * v[2];
                            h = h * tau;
                            at(i, k) -= h * v[0];
                            at(i, k + 1) -= h * v[1];
                            if (len == 3) at(i, k + 2) -= h * v[2];
                        }
                    } else {
                        apply_left(m, v, len, k, n, tau, k, n - 1, scratch);
                        auto right = [&](std::span<float> w, std::size_t rows) {
                            for (std::size_t i = 0; i < rows; ++i) {
                                float* row = w.data() + i * n + k;
                                float d = 0.0f;
                                for (std::size_t r = 0; r < len; ++r) d = d + v[r] * row[r];
                                d = d * tau;
                                for (std::size_t r = 0; r < len; ++r) row[r] -= v[r] * d;
                            }
                        };
                        right(m, last + 1);
                        right(z, n);
                    }
                }
            }
            if (k + 1 < hi) {
                x = at(k + 1, k);
                y = at(k + 2, k);
                zz = k + 3 <= hi ? at(k + 3, k) : 0.0f;
            }
        }
    }
    return {};
}

}  // namespace

void apply_left(std::span<float> h, const std::array<float, 3>& v, std::size_t len, std::size_t k,
                std::size_t n, float tau, std::size_t first, std::size_t last, std::span<float> scratch) {
    if (last < first) return;
    float* r0 = h.data() + k * n;
    float* r1 = r0 + n;
    float* r2 = len == 3 ? r1 + n : nullptr;
    if (last - first <= 30) {
        for (std::size_t j = first; j <= last; ++j) {
            float s = v[1] * r1[j] + (v[0] * r0[j] + 0.0f);
            if (len == 3) s = s + v[2] * r2[j];
            s = s * tau;
            r0[j] = r0[j] - v[0] * s;
            r1[j] -= s * v[1];
            if (len == 3) r2[j] -= s * v[2];
        }
        return;
    }
    const std::size_t width = last - first + 1;
    std::span<float> w = scratch.first(width);
    std::fill(w.begin(), w.end(), 0.0f);
    float* rows[3] = {r0, r1, r2};
    for (std::size_t r = 0; r < len; ++r) F32::axpy_slice(v[r], {rows[r] + first, width}, w);
    for (float& e : w) e = e * tau;
    for (std::size_t r = 0; r < len; ++r) F32::axpy_slice(-v[r], w, {rows[r] + first, width});
}

Status run(std::span<float> h, std::size_t n, Deflation deflation) {
    return iterate<Form::values>(h, {}, n, deflation);
}

Status run(std::span<float> h, std::span<float> z, std::size_t n) { return iterate<Form::vectors>(h, z, n); }

}  // namespace pellam_ops::application::linalg::schur::francis
