#pragma once
// The entry checks every host panel routine makes before it computes.

#include <cstddef>
#include <span>
#include <string_view>

#include "tarvok_core/domain/decomposition/panel_failure.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition::detail {

// HostLengthMismatch unless `a` holds exactly rows x cols elements.
error::TarvokStatus check_length(std::span<const float> a, std::size_t rows, std::size_t cols);

// The first element that is not finite fails "{stage} failed: entry {} is non-finite ({})";
// `a` holds rows of `width` elements.
error::TarvokStatus scan_finite(std::span<const float> a, std::size_t width, std::string_view stage,
                                FailurePlace where);

// The failure's error, its place recorded for whoever asked.
support::Err<error::TarvokError> fail(const PanelFailure& failure, FailurePlace where);

}  // namespace tarvok_core::domain::decomposition::detail
