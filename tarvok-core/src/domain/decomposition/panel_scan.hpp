#pragma once
// The entry checks every host panel routine makes before it computes.

#include <cstddef>
#include <span>
#include <string_view>

#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition::detail {

// HostLengthMismatch unless `a` holds exactly rows x cols elements.
error::TarvokStatus check_length(std::span<const float> a, std::size_t rows, std::size_t cols);

// The first element that is not finite fails "{stage} failed: entry {} is non-finite ({})".
error::TarvokStatus scan_finite(std::span<const float> a, std::string_view stage);

}  // namespace tarvok_core::domain::decomposition::detail
