#pragma once
// Householder QR of one host panel.

#include <cstddef>
#include <span>
#include <vector>

#include "tarvok_core/domain/decomposition/panel_failure.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokResult;

// Reflector k is v = (heads[k], a[k+1][k], ..., a[m-1][k]) with
// H_k = I - betas[k] v v^T on rows k..m-1. A column far from 1 in magnitude
// leaves v and beta in the units of support/scaled_squares.hpp (the same H),
// so that v's products with the trailing columns stay in range.
struct PanelReflectors {
    std::vector<float> heads;
    std::vector<float> betas;
};

// Factors the m x n panel `a` (m >= n) in place: R on and above the diagonal,
// the lower reflector entries below it.
TarvokResult<PanelReflectors> panel_qr_packed(std::span<float> a, std::size_t m, std::size_t n,
                                              FailurePlace where = nullptr);

}  // namespace tarvok_core::domain::decomposition
