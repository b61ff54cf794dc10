#pragma once
// A panel step's failure and the place it names. The panel routines count
// places within their own block; a driver that cut the block from a larger
// matrix restates the same failure in that matrix's terms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition {

struct PanelFailure {
    enum class Kind : std::uint8_t { NonFiniteEntry, ZeroPivotColumn, PivotNotPositive, ZeroNormColumn };

    Kind kind;
    std::string_view stage = {};  // NonFiniteEntry: the scanning routine's stage name
    std::size_t row = 0;          // NonFiniteEntry: the entry's row
    std::size_t col = 0;          // the entry's column, or the pivot's
    std::size_t width = 0;        // NonFiniteEntry: the row length its flat index counts in
    float value = 0.0f;           // the entry, or the pivot

    // The same failure in a matrix of `cols` columns that holds the block
    // with its first element at (row0, col0).
    PanelFailure within(std::size_t row0, std::size_t col0, std::size_t cols) const;

    error::TarvokError error() const;
};

// Not finite: its bits, sign cleared, above those of the largest float.
bool non_finite(float v);
// The index of the first element that is not finite.
std::optional<std::size_t> first_non_finite(std::span<const float> a);

// Where a panel routine records the place of its failure; null when nobody asks.
using FailurePlace = std::optional<PanelFailure>*;

}  // namespace tarvok_core::domain::decomposition
