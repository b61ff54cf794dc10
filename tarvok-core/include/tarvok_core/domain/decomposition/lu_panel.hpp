#pragma once
// Host steps of the blocked LU: the pivoted factorisation of one diagonal
// block, one whole panel step, and the split of a packed factor.
//
// Spans are row-major; pivot lists follow the exchange convention (entry e
// names the row swapped with row e at step e), local to the factored block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tarvok_core/domain/decomposition/panel_failure.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokResult;
using error::TarvokStatus;

// Partial pivoting inside the n x n block `a`, factored in place into L\U.
TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t n,
                                                       FailurePlace where = nullptr);

// One panel step at column k of width kb of an order-n matrix, t = n - k - kb.
// `panel`: rows k..n-1 of the panel columns ((kb + t) x kb); `rows`: rows
// k..k+kb-1, all n columns; `scratch`: at least kb x kb. Pivoting chooses only
// among the kb rows of the diagonal block. Afterwards `rows` holds the earlier
// multipliers, L11\U11 and U12, and the panel rows below the block hold L21.
TarvokStatus factor_lu_panel(std::span<float> panel, std::span<float> rows, std::span<float> scratch,
                             std::size_t k, std::size_t kb, std::size_t n, std::size_t t,
                             std::span<std::size_t> permutation, std::int8_t& sign, FailurePlace where = nullptr);

// (L, U) of a packed n x n factor: L unit lower, U upper, both row-major.
TarvokResult<std::pair<std::vector<float>, std::vector<float>>> split_packed_lu(std::span<const float> packed,
                                                                                 std::size_t n);

}  // namespace tarvok_core::domain::decomposition
