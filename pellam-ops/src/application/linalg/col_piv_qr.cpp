#include "pellam_ops/application/linalg/col_piv_qr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/householder.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "reflect_rows.hpp"
#include "support/run_sums.hpp"
#include "support/scaled_squares.hpp"

namespace pellam_ops::application::linalg::col_piv_qr {


Array<float, 2> ColPivQrDecomposition::q() const {
    return owned_matrix(q_values, rows, rows, "Q shape matches storage");
}

Array<float, 2> ColPivQrDecomposition::r() const {
    return owned_matrix(r_values, rows, cols, "R shape matches storage");
}

namespace decompose {

namespace squares = support::scaled_squares;

Result<ColPivQrDecomposition> factor(const ArrayView<float>& a) {
    const auto [m, n] = a.shape();
    std::vector<float> r = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(operand::require_finite(r, "ColPivQR input contains a non-finite value"));
    // Squared column norms of entries far from 1 overflow or vanish in floats.
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(r);
    scale.apply(r);
    std::vector<float> q(m * m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) q[i * m + i] = 1.0f;
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});

    // Column norms (and, per step, trailing squared norms) are summed down
    // each column in row order; walking the rows keeps the reads contiguous.
    std::vector<float> sums(n);
    // A long column is summed in runs (support/run_sums.hpp).
    auto column_sums = [&](std::size_t first_row, std::size_t first_col, const squares::PowerOfTwoScale& units) {
        const std::span<float> out = std::span<float>(sums).subspan(first_col);
        std::fill(out.begin(), out.end(), 0.0f);
        support::run_sums::add_in_runs(
            m - first_row, support::run_sums::kChainTerms, out,
            [&](std::size_t first, std::size_t count, std::span<float> partial) {
                for (std::size_t i = first_row + first; i < first_row + first + count; ++i) {
                    const float* row = r.data() + i * n + first_col;
                    if (!units.active()) {
                        for (std::size_t j = 0; j < partial.size(); ++j) partial[j] += row[j] * row[j];
                        continue;
                    }
                    for (std::size_t j = 0; j < partial.size(); ++j) {
                        const float y = units.apply(row[j]);
                        partial[j] += y * y;
                    }
                }
            });
    };
    // The first column with the largest sum from column k on.
    auto largest_sum = [&](std::size_t k) {
        std::size_t p = k;
        for (std::size_t j = k + 1; j < n; ++j) {
            if (sums[j] > sums[p]) p = j;
        }
        return p;
    };
    // Past the rank, what is left may be so small that its squares vanish:
    // the trailing norms are then summed in the squares units of the
    // trailing block, so the pivots keep falling down to the last.
    auto trailing_units = [&](std::size_t k) {
        float top = 0.0f;
        for (std::size_t i = k; i < m; ++i) {
            top = std::max(top, support::power_of_two_scale::max_magnitude(
                                    std::span<const float>(r.data() + i * n + k, n - k)));
        }
        return squares::squares_units(top);
    };
    const float squares_floor = std::ldexp(1.0f, 2 * support::power_of_two_scale::kSquaresMinExponent);
    // Below max(rows, cols)·eps of the largest column, a trailing column is
    // rounding noise of the steps taken so far.
    float tol = 0.0f;
    if (m > 0) {
        column_sums(0, 0, {});
        float largest = 0.0f;
        for (std::size_t j = 0; j < n; ++j) largest = std::max(largest, std::sqrt(sums[j]));
        tol = static_cast<float>(std::max(m, n)) * std::numeric_limits<float>::epsilon() * largest;
    }

    const std::size_t steps = std::min(m, n);
    std::size_t rank = steps;
    std::vector<float> column;
    std::vector<float> scratch;
    column.reserve(m);
    for (std::size_t k = 0; k < steps; ++k) {
        column_sums(k, k, {});
        std::size_t p = largest_sum(k);
        squares::PowerOfTwoScale units;
        if (sums[p] < squares_floor) {
            units = trailing_units(k);
            if (units.active()) {
                column_sums(k, k, units);
                p = largest_sum(k);
            }
        }
        // The rank counts the pivots above the noise. The factorisation goes
        // on below it: left unpivoted, the residual's diagonal would say
        // nothing of the small singular values and could rise again.
        if (rank == steps && static_cast<double>(tol) >= units.unscaled(std::sqrt(sums[p]))) rank = k;
        if (sums[p] == 0.0f) break;
        if (p != k) {
            for (std::size_t i = 0; i < m; ++i) std::swap(r[i * n + k], r[i * n + p]);
            std::swap(perm[k], perm[p]);
        }
        column.clear();
        for (std::size_t i = k; i < m; ++i) column.push_back(r[i * n + k]);
        auto h = householder::reflector(column);
        if (!h) continue;
        householder::apply_left(*h, r, n, k, k, n, scratch);
        householder::apply_right_rows(*h, q, m, m, k);
    }
    for (std::size_t i = 1; i < m; ++i) {
        std::fill_n(r.data() + i * n, std::min(i, n), 0.0f);
    }
    scale.undo(r);
    return ColPivQrDecomposition{std::move(q), std::move(r), std::move(perm), rank, m, n};
}

}  // namespace decompose

}  // namespace pellam_ops::application::linalg::col_piv_qr
