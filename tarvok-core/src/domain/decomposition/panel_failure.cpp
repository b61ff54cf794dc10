/*
 * Tells where and why a host panel routine stopped: a test for finite values, the move of a
 * failure from panel coordinates to whole-matrix coordinates, and the error message for each kind.
 */
#include "tarvok_core/domain/decomposition/panel_failure.hpp"

#include <bit>
#include <cstdint>

#include "support/fault.hpp"
#include "support/format.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokError;

// With the sign bit cleared, any pattern above that of the largest finite float is an infinity or
// a NaN.
bool non_finite(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) > 0x7F7FFFFFu; }

std::optional<std::size_t> first_non_finite(std::span<const float> a) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (non_finite(a[i])) return i;
    return std::nullopt;
}

// The column is always shifted by the panel's origin; the row and width change only for a
// non-finite entry, whose message alone uses them. Panel (1, 2) at origin (8, 4) in 16 columns
// becomes (9, 6), reported as entry 150.
PanelFailure PanelFailure::within(std::size_t row0, std::size_t col0, std::size_t cols) const {
    PanelFailure out = *this;
    out.col = col0 + col;
    if (kind == Kind::NonFiniteEntry) {
        out.row = row0 + row;
        out.width = cols;
    }
    return out;
}

TarvokError PanelFailure::error() const {
    switch (kind) {
        case Kind::NonFiniteEntry:
            return TarvokError::kernel_dispatch_failed(
                support::format("{} failed: entry {} is non-finite ({})", stage, row * width + col, value));
        case Kind::ZeroPivotColumn:
            return TarvokError::kernel_dispatch_failed(
                support::format("LU panel factorisation failed: pivot column {} is exactly zero", col));
        case Kind::PivotNotPositive:
            return TarvokError::kernel_dispatch_failed(support::format(
                "Cholesky panel factorisation failed: pivot {} is not positive ({}); matrix is not positive-definite",
                col, value));
        case Kind::ZeroNormColumn:
            return TarvokError::kernel_dispatch_failed(
                support::format("QR pivot column {} has zero norm: matrix is rank-deficient", col));
    }
    // Reached only when `kind` holds a value outside its enumerators.
    support::raise_fault("invariant: a panel failure of a known kind");
}

}  // namespace tarvok_core::domain::decomposition
