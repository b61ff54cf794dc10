#pragma once
// Job priority: the index of the deque a job goes to; higher is served first.

#include <cstddef>
#include <cstdint>

namespace sorvan_core::task::id_and_context {

enum class Priority : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };

inline constexpr std::size_t kPriorityLevels = 4;

}  // namespace sorvan_core::task::id_and_context

namespace sorvan_core {
using task::id_and_context::Priority;
using task::id_and_context::kPriorityLevels;
}  // namespace sorvan_core
