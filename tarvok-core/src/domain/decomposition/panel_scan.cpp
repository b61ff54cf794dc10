#include "panel_scan.hpp"

#include <bit>
#include <cstdint>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace tarvok_core::domain::decomposition::detail {

using error::TarvokError;

error::TarvokStatus check_length(std::span<const float> a, std::size_t rows, std::size_t cols) {
    const auto expected = support::checked_mul(rows, cols);
    support::fault_unless(expected.has_value(), "invariant: panel dimensions fit in usize");
    if (a.size() != *expected) return support::err(TarvokError::host_length_mismatch(*expected, a.size()));
    return {};
}

error::TarvokStatus scan_finite(std::span<const float> a, std::string_view stage) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((std::bit_cast<std::uint32_t>(a[i]) & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
            return support::err(TarvokError::kernel_dispatch_failed(
                support::format("{} failed: entry {} is non-finite ({})", stage, i, a[i])));
        }
    }
    return {};
}

}  // namespace tarvok_core::domain::decomposition::detail
