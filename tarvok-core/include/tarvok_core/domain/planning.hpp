#pragma once
// Checked narrowing of every count, offset, stride and extent handed to a
// GPU kernel: a value that does not fit is an error naming the quantity.

#include <cstdint>
#include <string_view>
#include <utility>

#include "support/format.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokError;
using error::TarvokResult;

// The one 32-bit range check: value < 2^32 as 32 bits, else the error
// `refusal(value)` gives (each kernel words its own).
template <class Refusal>
TarvokResult<std::uint32_t> narrow_u32(std::uint64_t value, Refusal&& refusal) {
    if (value >> 32 == 0) return static_cast<std::uint32_t>(value);
    return support::err(std::forward<Refusal>(refusal)(value));
}

// A refusal in a kernel's own words: KernelDispatchFailed with `text`, whose
// one "{}" names the value ("GEMM m {} exceeds u32").
inline auto dispatch_refusal(std::string_view text) {
    return [text](std::uint64_t value) { return TarvokError::kernel_dispatch_failed(support::format(text, value)); };
}

// The workgroups of `workgroup_size` (above 0) covering `len` elements; "dispatch
// size {len} exceeds u32 workgroup range" when the count does not fit 32 bits.
// The device's per-dimension limit is not applied here.
TarvokResult<std::uint32_t> workgroup_count(std::uint64_t len, std::uint32_t workgroup_size);

// value < 2^32, else KernelDispatchFailed "{label} {value} exceeds u32 range".
TarvokResult<std::uint32_t> to_u32(std::uint64_t value, std::string_view label);
// -2^31 <= value < 2^31, else KernelDispatchFailed "{label} {value} exceeds i32 range".
TarvokResult<std::int32_t> to_i32(std::int64_t value, std::string_view label);

}  // namespace tarvok_core::domain::planning
