#pragma once
// What the segment pools and the large-block cache share inside the library.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brannic_core/geometry.hpp"
#include "corvath/query.hpp"

namespace brannic_arena::pool_support {

inline std::uintptr_t address(const brannic_core::SegmentHeader* h) noexcept {
    return reinterpret_cast<std::uintptr_t>(h);
}
inline brannic_core::SegmentHeader* header_at(std::uintptr_t a) noexcept {
    return reinterpret_cast<brannic_core::SegmentHeader*>(a);
}

// Counters changed only under a lock and read elsewhere as hints.
inline void add_locked(std::atomic<std::uint64_t>& counter, std::uint64_t delta) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
inline void sub_locked(std::atomic<std::uint64_t>& counter, std::uint64_t delta) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) - delta, std::memory_order_relaxed);
}

// The pools of the calling thread's node, the node id modulo the slots.
inline std::size_t node_slot_of_thread(std::size_t slots) noexcept { return corvath::current_numa_node() % slots; }

}  // namespace brannic_arena::pool_support
