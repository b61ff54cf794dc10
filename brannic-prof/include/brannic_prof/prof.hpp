#pragma once
// The profiler's side of the allocation and free paths. The paths test one
// summary flag; only when it is set do they call in here. Switching sampling
// or leak detection on records the request; the recording itself (samples,
// call stacks) is built separately, so the hooks below do not record yet.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brannic_core/geometry.hpp"

namespace brannic_prof {

extern std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE;
extern std::atomic<std::uint64_t> SAMPLE_INTERVAL;

inline bool profiling_or_hooks_active() noexcept {
    return PROFILING_OR_HOOKS_ACTIVE.load(std::memory_order_relaxed);
}

void enable_profiling(std::uint64_t interval) noexcept;
void enable_leak_detector() noexcept;
bool profiling_active() noexcept;
bool leak_detector_active() noexcept;

// Allocation check of the fast path, for a non-null block of `size` bytes.
void allocation_check(void* block, std::size_t size) noexcept;
void on_alloc_cold(void* address, std::size_t size) noexcept;
// Every free while the flag is set. `page` is null for a large block, whose
// descriptor must not be read.
void record_free_profile(void* block, const brannic_core::Page* page, std::size_t page_index) noexcept;

}  // namespace brannic_prof
