/*
 * Builds the error for a result past the float range, and scans float or complex results for their
 * first non-finite entry, which that error names.
 */
#include "float_range.hpp"

#include <optional>
#include <string>

#include "support/format.hpp"
#include "tarvok_core/domain/decomposition/panel_failure.hpp"

namespace tarvok_gpu::application::decomposition::detail {

namespace core = tarvok_core::domain::decomposition;

TarvokError past_float_range(std::string_view failure, std::string_view place) {
    // The place text is nested inside the routine's own failure template.
    return TarvokError::kernel_dispatch_failed(
        support::format(failure, support::format("result passes the float range: {}", place)));
}

TarvokStatus require_in_range(std::string_view failure, std::string_view factor, std::span<const float> values,
                              std::size_t cols) {
    const std::optional<std::size_t> at = core::first_non_finite(values);
    if (!at) return {};
    // A flat position becomes a row and column: with cols = 3, position 7 reads [2, 1]. With cols
    // 0 it stays flat, as [7].
    const std::string index =
        cols == 0 ? support::format("[{}]", *at) : support::format("[{}, {}]", *at / cols, *at % cols);
    return support::err(
        past_float_range(failure, support::format("{} entry {} is {}", factor, index, values[*at])));
}

TarvokStatus require_in_range(std::string_view failure, std::string_view factor,
                              std::span<const lumbrel::types::Complex> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const lumbrel::types::Complex v = values[i];
        // A complex entry is refused if either of its parts is non-finite, and it is named by its
        // list index alone.
        if (core::non_finite(v.re) || core::non_finite(v.im)) {
            return support::err(past_float_range(
                failure, support::format("{} entry [{}] is {}", factor, i, support::display_pair(v.re, v.im))));
        }
    }
    return {};
}

}  // namespace tarvok_gpu::application::decomposition::detail
