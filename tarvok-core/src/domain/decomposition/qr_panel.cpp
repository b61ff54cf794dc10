#include "tarvok_core/domain/decomposition/qr_panel.hpp"

#include <cmath>
#include <optional>

#include "panel_scan.hpp"
#include "support/format.hpp"
#include "support/run_sums.hpp"
#include "support/scaled_squares.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokError;

namespace {

namespace squares = support::scaled_squares;

// One column's reflector, formed in the units of support/scaled_squares.hpp:
// the column from the diagonal down is brought into those units in place, so
// v = (head, a[k+1][k], ...) and beta give the same H as unscaled ones would,
// and v's entries stay near 1 however large or small the column is.
struct Reflector {
    float alpha;  // in the panel's units
    float head;
    float beta;
};

// None when the column is zero from the diagonal down.
std::optional<Reflector> column_reflector(std::span<float> a, std::size_t m, std::size_t n, std::size_t k) {
    const squares::MutableColumn column(&a[k * n + k], m - k, n);
    const auto [units, s] = squares::scaled_sum_of_squares(column);
    if (s == 0.0f) return std::nullopt;
    squares::to_units(column, units);
    const float diag = column[0];
    const float alpha = diag > 0.0f ? -std::sqrt(s) : std::sqrt(s);
    const float h = diag - alpha;
    const float w = h * h + squares::sum_of_squares(column.tail(1));
    return Reflector{units.undo(alpha), h, 2.0f / w};
}

}  // namespace

TarvokResult<PanelReflectors> panel_qr_packed(std::span<float> a, std::size_t m, std::size_t n,
                                              FailurePlace where) {
    SUPPORT_TRY_VOID(detail::check_length(a, m, n));
    if (m < n) {
        return support::err(
            TarvokError::kernel_dispatch_failed(support::format("QR panel requires m \u2265 n, got [{}, {}]", m, n)));
    }
    SUPPORT_TRY_VOID(detail::scan_finite(a, n, "QR panel factorisation", where));
    PanelReflectors out{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (std::size_t k = 0; k < n; ++k) {
        const std::optional<Reflector> reflector = column_reflector(a, m, n, k);
        if (!reflector) {
            return detail::fail({.kind = PanelFailure::Kind::ZeroNormColumn, .col = k}, where);
        }
        const Reflector& r = *reflector;
        const float h = r.head;
        for (std::size_t l = k + 1; l < n; ++l) {
            // vᵀ·column l, a long column in runs.
            const float d = support::run_sums::sum_in_runs(
                m - k - 1, support::run_sums::kChainTerms, [&](std::size_t first, std::size_t count) {
                    float sum = first == 0 ? h * a[k * n + l] : 0.0f;
                    for (std::size_t i = k + 1 + first; i < k + 1 + first + count; ++i) {
                        sum += a[i * n + k] * a[i * n + l];
                    }
                    return sum;
                });
            const float db = d * r.beta;
            a[k * n + l] = a[k * n + l] - h * db;
            for (std::size_t i = k + 1; i < m; ++i) a[i * n + l] -= a[i * n + k] * db;
        }
        a[k * n + k] = r.alpha;
        out.heads[k] = h;
        out.betas[k] = r.beta;
    }
    return out;
}

}  // namespace tarvok_core::domain::decomposition
