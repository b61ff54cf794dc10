#pragma once
// The process-wide side of the allocator: per-node pools of retained (empty)
// and abandoned (still live) segments, and the per-node cache of large
// mappings (the large-block path: brannic_arena/large_cache.hpp).
// Everything is indexed by node slot, the node id modulo 16; a thread looks
// in its own slot first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "brannic_arena/large_cache.hpp"
#include "brannic_arena/header_stack.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_core/spin_lock.hpp"

namespace brannic_arena {

using brannic_core::SegmentHeader;

inline constexpr std::size_t kNodeSlots = 16;

using brannic_core::SpinLock;

struct GlobalSegmentPool {
    alignas(64) SpinLock lock;
    alignas(64) HeaderStack stack;
    alignas(64) std::atomic<std::uint64_t> count{0};
    alignas(64) std::atomic<std::uint64_t> decay_steps{0};  // kept for the decay step
    std::atomic<std::uint64_t> decay_unmapped{0};

    void push(SegmentHeader* segment) noexcept;
    SegmentHeader* try_pop() noexcept;
    // Takes the whole stack under the lock and zeroes the count.
    SegmentHeader* take_all() noexcept;

    // One segment from a set of 16 pools, the calling thread's node first.
    static SegmentHeader* pop(GlobalSegmentPool (&pools)[kNodeSlots]) noexcept;
};
static_assert(sizeof(GlobalSegmentPool) == 256);

struct PoolSet {
    GlobalSegmentPool retained[kNodeSlots];
    GlobalSegmentPool abandoned[kNodeSlots];
    GlobalHugePool huge[kNodeSlots];
};

// Zero-initialised, never destroyed: nothing is torn down at exit.
extern constinit PoolSet WRAPPER_BACKEND_POOLS;

// ---- segments -------------------------------------------------------------

// A retained segment reset for a new owner, else an abandoned one as it is.
SegmentHeader* allocate_segment_from_pools() noexcept;

struct InitializedSegment {
    SegmentHeader* segment;
    std::uintptr_t lead_begin, lead_end;    // slack before the segment
    std::uintptr_t trail_begin, trail_end;  // slack after it
};
// Formats the 2 MiB-aligned segment inside a fresh 4 MiB mapping.
std::optional<InitializedSegment> initialize_allocated_segment(void* mapping, std::uint32_t node) noexcept;

// Retains a segment no heap owns any more, or unmaps it past the limit.
void deallocate_segment(SegmentHeader* segment) noexcept;
// Hands a segment that still holds live blocks to the pool of its node.
void push_abandoned(SegmentHeader* segment) noexcept;

// ---- fork -----------------------------------------------------------------

// Every pool and bin lock, taken in one fixed order so that no other thread
// is inside a pool when the process forks; released in reverse, in the
// parent and in the child alike.
void lock_pools_for_fork() noexcept;
void unlock_pools_after_fork() noexcept;

// ---- inspection -----------------------------------------------------------

struct PoolCounts {
    std::uint64_t retained[kNodeSlots];
    std::uint64_t abandoned[kNodeSlots];
    std::uint64_t huge_cached[kNodeSlots];
    std::uint64_t huge_cached_bytes[kNodeSlots];
    std::uint64_t huge_bin[kNodeSlots][kHugeBins];
};
PoolCounts pool_counts() noexcept;

}  // namespace brannic_arena
