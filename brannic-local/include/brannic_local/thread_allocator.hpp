#pragma once
// The per-thread heap behind thread_alloc and thread_free: pages of each size
// class in available and full queues, a free-page list, the segments it owns
// and the one it carves fresh pages from. Touched only by its own thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brannic_core/geometry.hpp"

namespace brannic_local {

using brannic_core::kClassCount;
using brannic_core::Page;
using brannic_core::SegmentHeader;

struct HeapStats {
    std::uint64_t cold_allocations = 0;
    std::uint64_t pages_from_free_list = 0;
    std::uint64_t fresh_pages = 0;
    std::uint64_t fresh_segments = 0;
    std::uint64_t adopted_segments = 0;
    std::uint64_t remote_reclaimed = 0;
};

struct alignas(64) ThreadAllocator {
    Page* available[kClassCount];
    Page* full[kClassCount];
    Page* free_pages;
    SegmentHeader* current;
    std::uint32_t next_fresh_page;  // 1..31; 32 when the current segment has none left
    SegmentHeader* owned_head;      // newest first
    std::uint64_t owned_count;
    HeapStats stats;
    std::uint64_t cold_ops;
    // Set while a cold operation, a page transition or a sweep runs, so that
    // re-entry (profiler, idle sweep) never sees the heap half-changed.
    std::uint8_t reentrant;
    ThreadAllocator* next_record;  // link while the record is unused
};

// Heap records are mapped this many bytes at a time and never unmapped.
inline constexpr std::size_t kHeapRecordChunk = std::size_t{64} << 10;

// Blocks handed back across threads, summed over heaps at their thread's exit.
extern std::atomic<std::uint64_t> CROSS_THREAD_RECLAIMED_BLOCKS;

namespace testing {

enum class SlotState : std::uint8_t { Unregistered = 0, Registered = 1, Destroyed = 2 };

struct HeapView {
    SlotState state;
    const ThreadAllocator* heap;  // null unless registered
};

// The calling thread's heap as it stands.
HeapView current_heap() noexcept;

}  // namespace testing

}  // namespace brannic_local
