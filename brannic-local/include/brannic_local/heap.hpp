#pragma once
// The allocator's entry points: blocks of a thread's own heap for small
// requests, mapped blocks for the rest. Any thread may free any block, given
// the size and alignment it was allocated with.

#include <cstddef>

namespace brannic_local {

// A block of at least `size` bytes aligned to `alignment` (a power of two),
// or null when no memory could be obtained.
void* thread_alloc(std::size_t size, std::size_t alignment) noexcept;

// Releases a block from any thread; null is ignored.
void thread_free(void* block, std::size_t size, std::size_t alignment) noexcept;

// Returns emptied segments of the calling thread's heap to the pools. Idle
// worker threads call it; it does nothing while the heap is busy.
void periodic_defragmentation_sweep() noexcept;

}  // namespace brannic_local
