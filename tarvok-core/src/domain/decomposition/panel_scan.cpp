/*
 * Entry checks shared by the host panel routines, plus the reporting of their failures.
 */
#include "panel_scan.hpp"

#include "support/checked.hpp"
#include "support/fault.hpp"

namespace tarvok_core::domain::decomposition::detail {

using error::TarvokError;

error::TarvokStatus check_length(std::span<const float> a, std::size_t rows, std::size_t cols) {
    const auto expected = support::checked_mul(rows, cols);
    support::fault_unless(expected.has_value(), "invariant: panel dimensions fit in usize");
    // A mismatch reports the expected count, then the actual one.
    if (a.size() != *expected) return support::err(TarvokError::host_length_mismatch(*expected, a.size()));
    return {};
}

error::TarvokStatus scan_finite(std::span<const float> a, std::size_t width, std::string_view stage,
                                FailurePlace where) {
    const std::optional<std::size_t> i = first_non_finite(a);
    if (!i) return {};
    // The flat index is split into a row and a column of `width`: index 7 in rows of 3 gives row
    // 2, column 1.
    return fail({PanelFailure::Kind::NonFiniteEntry, stage, *i / width, *i % width, width, a[*i]}, where);
}

support::Err<error::TarvokError> fail(const PanelFailure& failure, FailurePlace where) {
    // A null `where` means the caller wants only the error.
    if (where != nullptr) *where = failure;
    return support::err(failure.error());
}

}  // namespace tarvok_core::domain::decomposition::detail
