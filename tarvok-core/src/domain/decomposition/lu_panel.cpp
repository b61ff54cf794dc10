/*
 * Host LU with partial pivoting over dense row-major panels. `panel_lu_packed` factors a rows x
 * cols panel in place: multipliers of the unit-lower L go below the diagonal and U sits on and
 * above it. It returns, for each column, the panel row swapped into place. `factor_lu_panel` runs
 * it on the panel from row k down, folding the swaps into the global permutation and the
 * determinant sign. `split_packed_lu` unpacks a square result into separate L and U matrices.
 */
#include "tarvok_core/domain/decomposition/lu_panel.hpp"

#include <algorithm>
#include <cmath>

#include "panel_scan.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"

namespace tarvok_core::domain::decomposition {

namespace {

void swap_rows(std::span<float> a, std::size_t cols, std::size_t r, std::size_t s) {
    std::swap_ranges(a.begin() + r * cols, a.begin() + (r + 1) * cols, a.begin() + s * cols);
}

// An overflowing product is a fault, not a reported error.
std::size_t product(std::size_t a, std::size_t b) {
    const auto p = support::checked_mul(a, b);
    support::fault_unless(p.has_value(), "invariant: panel dimensions fit in usize");
    return *p;
}

}  // namespace

TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t rows, std::size_t cols,
                                                       FailurePlace where) {
    support::fault_unless(rows >= cols, "invariant: an LU panel is at least as tall as it is wide");
    SUPPORT_TRY_VOID(detail::check_length(a, rows, cols));
    // The scan uses width `cols`, so a failing entry is reported by its panel row and column.
    SUPPORT_TRY_VOID(detail::scan_finite(a, cols, "LU panel factorisation", where));
    std::vector<std::size_t> pivots(cols, 0);
    for (std::size_t e = 0; e < cols; ++e) {
        // The largest magnitude at or below the diagonal wins; the strict `>` keeps the earliest
        // row on ties.
        std::size_t winner = e;
        float largest = std::fabs(a[e * cols + e]);
        for (std::size_t r = e + 1; r < rows; ++r) {
            const float v = std::fabs(a[r * cols + e]);
            if (v > largest) {
                largest = v;
                winner = r;
            }
        }
        // The swap and its record happen before the zero test, so a failing panel already holds
        // this column's swap.
        if (winner != e) swap_rows(a, cols, e, winner);
        pivots[e] = winner;
        // A largest magnitude of zero means the column is zero from the diagonal down, so there is
        // no pivot to divide by.
        if (largest == 0.0f) {
            return detail::fail({.kind = PanelFailure::Kind::ZeroPivotColumn, .col = e}, where);
        }
        const float pivot = a[e * cols + e];
        const float* const top = &a[e * cols];
        // Each lower row stores its multiplier in column e, then subtracts the multiplier times
        // the pivot row from its remaining columns.
        for (std::size_t r = e + 1; r < rows; ++r) {
            float* const row = &a[r * cols];
            const float l = row[e] / pivot;
            row[e] = l;
            for (std::size_t j = e + 1; j < cols; ++j) row[j] -= top[j] * l;
        }
    }
    return pivots;
}

TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t n, FailurePlace where) {
    return panel_lu_packed(a, n, n, where);
}

TarvokResult<std::vector<std::size_t>> factor_lu_panel(std::span<float> panel, std::size_t k, std::size_t kb,
                                                       std::size_t n, std::span<std::size_t> permutation,
                                                       std::int8_t& sign, FailurePlace where) {
    support::fault_unless(k + kb <= n && panel.size() == product(n - k, kb) && permutation.size() == n,
                          "invariant: LU panel spans match their dimensions");
    SUPPORT_TRY(std::vector<std::size_t> pivots, panel_lu_packed(panel, n - k, kb, where));
    // Pivots count from the panel's first row, so panel row p is global row k+p. Swaps are applied
    // in order because each acts on rows already permuted. Each real swap flips the sign, so two
    // swaps leave it unchanged.
    for (std::size_t e = 0; e < kb; ++e) {
        const std::size_t p = pivots[e];
        if (p == e) continue;
        std::swap(permutation[k + e], permutation[k + p]);
        sign = static_cast<std::int8_t>(-sign);
    }
    return pivots;
}

TarvokResult<std::pair<std::vector<float>, std::vector<float>>> split_packed_lu(std::span<const float> packed,
                                                                                 std::size_t n) {
    SUPPORT_TRY_VOID(detail::check_length(packed, n, n));
    std::vector<float> lower(packed.size(), 0.0f);
    std::vector<float> upper(packed.size(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const float v = packed[i * n + j];
            if (i == j) {
                // L takes a unit diagonal, and the stored diagonal belongs to U.
                lower[i * n + i] = 1.0f;
                upper[i * n + i] = v;
            } else if (j < i) {
                lower[i * n + j] = v;
            } else {
                upper[i * n + j] = v;
            }
        }
    }
    return std::pair{std::move(lower), std::move(upper)};
}

}  // namespace tarvok_core::domain::decomposition
