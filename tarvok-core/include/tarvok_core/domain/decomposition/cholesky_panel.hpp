#pragma once
// Host steps of the blocked Cholesky.

#include <cstddef>
#include <span>

#include "tarvok_core/domain/decomposition/panel_failure.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokStatus;

// The n x n block `a` becomes L (zeros above the diagonal).
TarvokStatus panel_cholesky_packed(std::span<float> a, std::size_t n, FailurePlace where = nullptr);

// `panel`: kb + t rows of kb columns from the diagonal down. The top block
// becomes L11, the rows below it L21 = A21 L11^-T.
TarvokStatus factor_cholesky_panel(std::span<float> panel, std::size_t kb, std::size_t t,
                                   FailurePlace where = nullptr);

}  // namespace tarvok_core::domain::decomposition
