/*
 * Builds a Householder reflector I − beta·v·vᵀ that maps a vector onto a multiple of its first
 * axis, and applies such a reflector from the left to a block of a row-major matrix. reflector
 * takes the norm through the scaled units of support::scaled_squares and keeps v in those units,
 * since any scaling of v cancels in beta·v·vᵀ. apply_left first forms w = beta·vᵀ·block in the
 * caller's scratch buffer, then subtracts v·wᵀ from the block's rows.
 */
#include "pellam_ops/application/linalg/householder.hpp"

#include <cmath>

#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/fault.hpp"
#include "support/run_sums.hpp"
#include "support/scaled_squares.hpp"

namespace pellam_ops::application::linalg::householder {

namespace squares = support::scaled_squares;

std::optional<HouseholderReflector> reflector(std::span<const float> x) {
    if (x.empty()) return std::nullopt;
    const auto [units, s] = squares::scaled_sum_of_squares(x);
    // A zero sum, as for an all-zero x, leaves nothing to reflect, so no reflector is returned.
    if (s == 0.0f) return std::nullopt;
    const float norm = std::sqrt(s);
    // alpha takes the sign opposite x[0] so that v[0] = x[0] − alpha adds magnitudes instead of
    // cancelling. In unit scale, x = (3, 4) gives norm 5, alpha −5, v = (8, 4), t = 80 and beta =
    // 0.025, so Hx = x − beta·(vᵀx)·v = x − v = (−5, 0).
    const float alpha = x[0] < 0.0f ? norm : -norm;
    std::vector<float> v(x.begin(), x.end());
    squares::to_units(std::span<float>(v), units);
    v[0] -= alpha;
    const float t = squares::sum_of_squares(std::span<const float>(v));
    if (t <= 0.0f) return std::nullopt;
    // The last field is alpha back in x's scale, which is the first entry of Hx.
    return HouseholderReflector{std::move(v), 2.0f / t, units.undo(alpha)};
}

void apply_left(const HouseholderReflector& h, std::span<float> data, std::size_t row_stride,
                std::size_t first_row, std::size_t first_col, std::size_t end_col, std::vector<float>& scratch) {
    if (first_col >= end_col) return;
    const std::size_t width = end_col - first_col;
    // Row first_row + i covers [start, start + width) of data.
    auto row = [&](std::size_t i) {
        std::size_t start = 0, end = 0;
        if (__builtin_mul_overflow(first_row + i, row_stride, &start) ||
            __builtin_add_overflow(start, first_col, &start) || __builtin_add_overflow(start, width, &end) ||
            end > data.size()) {
            support::raise_fault("householder block lies outside the matrix");
        }
        return data.subspan(start, width);
    };
    scratch.assign(width, 0.0f);
    // w = vᵀ·block: one chain per column down the rows, long ones in runs.
    support::run_sums::add_in_runs(h.vector.size(), support::run_sums::kChainTerms, std::span<float>(scratch),
                                   [&](std::size_t first, std::size_t count, std::span<float> w) {
                                       for (std::size_t i = first; i < first + count; ++i) {
                                           F32::axpy_slice(h.vector[i], row(i), w);
                                       }
                                   });
    for (float& w : scratch) w *= h.beta;
    // Row i loses v[i]·w, the rank-one update that completes H·block.
    for (std::size_t i = 0; i < h.vector.size(); ++i) F32::axpy_slice(-h.vector[i], scratch, row(i));
}

}  // namespace pellam_ops::application::linalg::householder
