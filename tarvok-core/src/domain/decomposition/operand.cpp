/*
 * Entry checks on a decomposition operand. `validate_square_operand` requires a square shape and
 * valid storage, returning the order n. `require_dense_operand` refuses any layout that is not
 * row-major, contiguous and zero-offset, with a message that gives its shape, strides and offset.
 */
#include "tarvok_core/domain/decomposition/operand.hpp"

#include <span>

#include "support/checked.hpp"
#include "support/format.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokError;

TarvokResult<std::size_t> validate_square_operand(const Layout2& layout, std::size_t len) {
    const std::size_t rows = layout.shape[0];
    const std::size_t cols = layout.shape[1];
    if (rows != cols) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("Decomposition requires a square matrix, got shape [{}, {}]", rows, cols)));
    }
    // A 0x0 matrix returns 0 before storage is validated, so any length is accepted for it.
    if (rows == 0) return std::size_t{0};
    if (auto checked = layout.validate_storage(len); !checked) {
        return support::err(
            TarvokError::kernel_dispatch_failed(support::format("layout rejected: {}", checked.error().message())));
    }
    return rows;
}

namespace {

// Walks the dimensions from last to first, expecting each stride to be the product of the later
// extents. Extents of 1 are skipped, so their strides do not matter: [3, 4] needs strides [4, 1],
// while [1, 4] needs only a column stride of 1.
bool is_dense(const Layout2& layout) {
    if (layout.offset != 0) return false;
    std::int64_t expected = 1;
    for (std::size_t d = layout.shape.size(); d-- > 0;) {
        if (layout.shape[d] == 1) continue;
        // An extent too large for int64, or an overflowing product, makes the layout non-dense
        // rather than an error.
        const auto extent = support::checked_cast<std::int64_t>(layout.shape[d]);
        if (!extent || layout.strides[d] != expected) return false;
        const auto next = support::checked_mul(expected, *extent);
        if (!next) return false;
        expected = *next;
    }
    return true;
}

}  // namespace

TarvokStatus require_dense_operand(std::string_view name, const Layout2& layout) {
    if (is_dense(layout)) return {};
    return support::err(TarvokError::kernel_dispatch_failed(support::format(
        "{} blocked decomposition requires a dense C-contiguous zero-offset operand; got shape {}, strides {}, "
        "offset {} \u2014 materialize the view first (e.g. an identity strided copy into a fresh buffer)",
        name, support::display_list(std::span<const std::size_t>(layout.shape)),
        support::display_list(std::span<const std::int64_t>(layout.strides)), layout.offset)));
}

}  // namespace tarvok_core::domain::decomposition
