#pragma once
// Checked narrowing of every count, offset, stride and extent handed to a
// GPU kernel: a value that does not fit is an error naming the quantity.

#include <cstdint>
#include <string_view>

#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokResult;

// value < 2^32, else KernelDispatchFailed "{label} {value} exceeds u32 range".
TarvokResult<std::uint32_t> to_u32(std::uint64_t value, std::string_view label);
// -2^31 <= value < 2^31, else KernelDispatchFailed "{label} {value} exceeds i32 range".
TarvokResult<std::int32_t> to_i32(std::int64_t value, std::string_view label);

}  // namespace tarvok_core::domain::planning
