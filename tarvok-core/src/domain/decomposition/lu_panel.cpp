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

std::size_t product(std::size_t a, std::size_t b) {
    const auto p = support::checked_mul(a, b);
    support::fault_unless(p.has_value(), "invariant: panel dimensions fit in usize");
    return *p;
}

}  // namespace

TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t n, FailurePlace where) {
    SUPPORT_TRY_VOID(detail::check_length(a, n, n));
    SUPPORT_TRY_VOID(detail::scan_finite(a, n, "LU panel factorisation", where));
    std::vector<std::size_t> pivots(n, 0);
    for (std::size_t e = 0; e < n; ++e) {
        std::size_t winner = e;
        float largest = std::fabs(a[e * n + e]);
        for (std::size_t r = e + 1; r < n; ++r) {
            const float v = std::fabs(a[r * n + e]);
            if (v > largest) {
                largest = v;
                winner = r;
            }
        }
        if (winner != e) swap_rows(a, n, e, winner);
        pivots[e] = winner;
        if (largest == 0.0f) {
            return detail::fail({.kind = PanelFailure::Kind::ZeroPivotColumn, .col = e}, where);
        }
        const float pivot = a[e * n + e];
        for (std::size_t r = e + 1; r < n; ++r) {
            const float l = a[r * n + e] / pivot;
            a[r * n + e] = l;
            for (std::size_t j = e + 1; j < n; ++j) a[r * n + j] -= a[e * n + j] * l;
        }
    }
    return pivots;
}

TarvokStatus factor_lu_panel(std::span<float> panel, std::span<float> rows, std::span<float> scratch,
                             std::size_t k, std::size_t kb, std::size_t n, std::size_t t,
                             std::span<std::size_t> permutation, std::int8_t& sign, FailurePlace where) {
    const std::size_t block = product(kb, kb);
    support::fault_unless(panel.size() >= product(kb + t, kb) && rows.size() >= product(kb, n) &&
                              scratch.size() >= block && permutation.size() >= k + kb && k + kb + t == n,
                          "invariant: LU panel spans match their dimensions");

    const std::span<float> diag = scratch.first(block);
    std::copy_n(panel.begin(), block, diag.begin());
    SUPPORT_TRY(const std::vector<std::size_t> pivots, panel_lu_packed(diag, kb, where));

    for (std::size_t e = 0; e < kb; ++e) {
        const std::size_t p = pivots[e];
        if (p == e) continue;
        std::swap(permutation[k + e], permutation[k + p]);
        sign = static_cast<std::int8_t>(-sign);
        swap_rows(rows, n, e, p);
    }

    if (t > 0) {
        // L21 = A21 U11^-1, column by column.
        for (std::size_t r = kb; r < kb + t; ++r) {
            float* row = &panel[r * kb];
            for (std::size_t c = 0; c < kb; ++c) {
                float sum = 0.0f;
                for (std::size_t l = 0; l < c; ++l) sum += row[l] * diag[l * kb + c];
                row[c] = (row[c] - sum) / diag[c * kb + c];
            }
        }
        // U12 = L11^-1 A12 on the exchanged rows.
        for (std::size_t j = k + kb; j < n; ++j) {
            for (std::size_t l = 0; l < kb; ++l) {
                float sum = 0.0f;
                for (std::size_t m = 0; m < l; ++m) sum += diag[l * kb + m] * rows[m * n + j];
                rows[l * n + j] -= sum;
            }
        }
    }

    for (std::size_t r = 0; r < kb; ++r) std::copy_n(&diag[r * kb], kb, &rows[r * n + k]);
    return {};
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
