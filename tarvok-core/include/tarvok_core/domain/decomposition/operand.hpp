#pragma once
// Operand checks shared by the GPU decompositions.

#include <cstddef>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokResult;
using error::TarvokStatus;
using Layout2 = pellam::domain::layout::Layout<2>;

// The order n of a square layout that stays inside a buffer of `len`
// elements; an empty square passes without consulting the buffer.
TarvokResult<std::size_t> validate_square_operand(const Layout2& layout, std::size_t len);

// The blocked drivers read panels straight out of the buffer, so the operand
// must be row-major from offset 0 (an axis of extent 1 may have any stride).
TarvokStatus require_dense_operand(std::string_view name, const Layout2& layout);

}  // namespace tarvok_core::domain::decomposition
