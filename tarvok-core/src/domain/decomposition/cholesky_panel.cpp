/*
 * Host Cholesky factorisation of dense row-major blocks. `panel_cholesky_packed` overwrites an n x
 * n block with its lower factor L, zeroing everything above the diagonal. `factor_cholesky_panel`
 * factors the leading kb x kb block of a panel, then solves the t rows stored below it against
 * that factor.
 */
#include "tarvok_core/domain/decomposition/cholesky_panel.hpp"

#include <cmath>

#include "panel_scan.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"

namespace tarvok_core::domain::decomposition {

TarvokStatus panel_cholesky_packed(std::span<float> a, std::size_t n, FailurePlace where) {
    SUPPORT_TRY_VOID(detail::check_length(a, n, n));
    SUPPORT_TRY_VOID(detail::scan_finite(a, n, "Cholesky panel factorisation", where));
    // Column by column: the pivot is a[j][j] minus the squares of row j's factor entries to the
    // left of the diagonal.
    for (std::size_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (std::size_t m = 0; m < j; ++m) sum += a[j * n + m] * a[j * n + m];
        const float v = a[j * n + j] - sum;
        // A pivot that is not a number is refused too: inf - inf upstream.
        if (!(v > 0.0f)) {
            return detail::fail({.kind = PanelFailure::Kind::PivotNotPositive, .col = j, .value = v}, where);
        }
        const float d = std::sqrt(v);
        a[j * n + j] = d;
        for (std::size_t i = j + 1; i < n; ++i) {
            float dot = 0.0f;
            for (std::size_t c = 0; c < j; ++c) dot += a[i * n + c] * a[j * n + c];
            a[i * n + j] = (a[i * n + j] - dot) / d;
        }
        // Zeroing above the diagonal leaves exactly L in the block.
        for (std::size_t c = j + 1; c < n; ++c) a[j * n + c] = 0.0f;
    }
    return {};
}

TarvokStatus factor_cholesky_panel(std::span<float> panel, std::size_t kb, std::size_t t, FailurePlace where) {
    const auto block = support::checked_mul(kb, kb);
    support::fault_unless(block.has_value() && panel.size() >= *block,
                          "invariant: Cholesky panel holds its diagonal block");
    SUPPORT_TRY_VOID(panel_cholesky_packed(panel.first(*block), kb, where));
    support::fault_unless(panel.size() >= (kb + t) * kb, "invariant: Cholesky panel holds its rows");
    // Each row below the block is forward-substituted against L: entry j subtracts the
    // already-solved entries times L's row j, then divides by the pivot, which is positive after a
    // successful factorisation.
    for (std::size_t r = kb; r < kb + t; ++r) {
        float* row = &panel[r * kb];
        for (std::size_t j = 0; j < kb; ++j) {
            float sum = 0.0f;
            for (std::size_t l = 0; l < j; ++l) sum += row[l] * panel[j * kb + l];
            row[j] = (row[j] - sum) / panel[j * kb + j];
        }
    }
    return {};
}

}  // namespace tarvok_core::domain::decomposition
