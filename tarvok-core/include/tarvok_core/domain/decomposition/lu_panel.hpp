#pragma once
// Host steps of the blocked LU: the pivoted factorisation of a panel, one
// whole panel step, and the split of a packed factor.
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

// Partial pivoting down the whole of each column of the rows x cols block
// `a` (rows >= cols), factored in place: the unit lower multipliers below the
// diagonal, U on and above it. The pivot list has cols entries, rows local to
// the block.
TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t rows, std::size_t cols,
                                                       FailurePlace where = nullptr);
// The square block of order n.
TarvokResult<std::vector<std::size_t>> panel_lu_packed(std::span<float> a, std::size_t n,
                                                       FailurePlace where = nullptr);

// One panel step at column k of width kb of an order-n matrix: `panel` holds
// rows k..n-1 of the panel columns ((n - k) x kb), and is factored with its
// pivots chosen among all of those rows. Its exchanges are applied to
// `permutation` (entries k..n-1) and `sign`; the pivot list (kb entries, row
// e of the panel exchanged with row pivots[e]) is returned for the caller to
// apply to the columns outside the panel.
TarvokResult<std::vector<std::size_t>> factor_lu_panel(std::span<float> panel, std::size_t k, std::size_t kb,
                                                       std::size_t n, std::span<std::size_t> permutation,
                                                       std::int8_t& sign, FailurePlace where = nullptr);

// (L, U) of a packed n x n factor: L unit lower, U upper, both row-major.
TarvokResult<std::pair<std::vector<float>, std::vector<float>>> split_packed_lu(std::span<const float> packed,
                                                                                 std::size_t n);

}  // namespace tarvok_core::domain::decomposition
