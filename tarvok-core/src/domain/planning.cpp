/*
 * Narrowing helpers for the dispatch planners. Each one turns a 64-bit count or value into the
 * 32-bit word a kernel receives, or into a kernel-dispatch error that names the value and its
 * label.
 */
#include "tarvok_core/domain/planning.hpp"

#include "support/checked.hpp"
#include "support/format.hpp"

namespace tarvok_core::domain::planning {

// Rounds up, so 257 elements at a workgroup size of 256 need 2 workgroups. The error message names
// the element count, not the workgroup count.
TarvokResult<std::uint32_t> workgroup_count(std::uint64_t len, std::uint32_t workgroup_size) {
    return narrow_u32(support::ceil_div(len, workgroup_size), [len](std::uint64_t) {
        return TarvokError::kernel_dispatch_failed(support::format("dispatch size {} exceeds u32 workgroup range", len));
    });
}

TarvokResult<std::uint32_t> to_u32(std::uint64_t value, std::string_view label) {
    return narrow_u32(value, [label](std::uint64_t v) {
        return TarvokError::kernel_dispatch_failed(support::format("{} {} exceeds u32 range", label, v));
    });
}

// The round trip detects loss: 2147483648 casts to a different 32-bit value and compares unequal,
// while -5 survives and is returned.
TarvokResult<std::int32_t> to_i32(std::int64_t value, std::string_view label) {
    const auto narrowed = static_cast<std::int32_t>(value);
    if (narrowed == value) return narrowed;
    return support::err(TarvokError::kernel_dispatch_failed(support::format("{} {} exceeds i32 range", label, value)));
}

}  // namespace tarvok_core::domain::planning
