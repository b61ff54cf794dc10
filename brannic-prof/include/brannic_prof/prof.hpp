#pragma once
// The sampling profiler: the allocator's fast paths test one summary flag
// and call in here only when sampling or the leak detector is on. A sampled
// allocation records its block, requested size and interned call stack in a
// sharded table; freeing the block removes the record. Both services are
// switched on only by the allocator's option reader, never off.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "brannic_core/geometry.hpp"
#include "brannic_core/spin_lock.hpp"
#include "brannic_prof/interval.hpp"
#include "brannic_prof/stack_interner.hpp"

namespace brannic_prof {

extern std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE;
extern std::atomic<bool> LEAK_DETECTOR_ACTIVE;
extern std::atomic<std::uint64_t> SAMPLE_INTERVAL;

inline bool profiling_or_hooks_active() noexcept {
    return PROFILING_OR_HOOKS_ACTIVE.load(std::memory_order_relaxed);
}

void enable_profiling(std::uint64_t interval) noexcept;
void enable_leak_detector() noexcept;
bool profiling_active() noexcept;
bool leak_detector_active() noexcept;

struct ThreadState {
    std::int64_t countdown;    // bytes left before the next sample
    std::uint64_t rng;         // xorshift state, never 0
    std::uint8_t in_profiler;  // set while this thread runs profiler code
};
// Initial-exec: read on every profiled allocation of a module loaded at run time.
extern thread_local constinit ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));

void on_alloc_cold(void* address, std::size_t size) noexcept;

// The allocation check of the fast path, for a non-null block of `size`
// requested bytes: a countdown subtraction unless a sample is due.
inline void allocation_check(void* block, std::size_t size) noexcept {
    ThreadState& t = THREAD_STATE;
    if (t.in_profiler != 0) return;
    const std::int64_t s = saturating_i64(size);
    if (!LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed) && t.countdown > s) {
        t.countdown -= s;
        return;
    }
    on_alloc_cold(block, size);
}

void on_free_cold(void* address, std::size_t size) noexcept;

struct SampleMap;  // block address -> Sample

// A shard of the live-sample table: an address's shard is bits 6 to 11 of it.
struct alignas(64) SampleShard {
    brannic_core::SpinLock lock;
    SampleMap* map = nullptr;  // made on the first insertion, never freed
    // Read without the lock, so that frees of unsampled blocks stay cheap.
    std::atomic<bool> has_entries{false};
};
inline constexpr std::size_t kSampleShards = 64;
extern constinit SampleShard ACTIVE_SAMPLES[kSampleShards];

inline SampleShard& sample_shard(std::uintptr_t address) noexcept {
    return ACTIVE_SAMPLES[(address >> 6) & (kSampleShards - 1)];
}

// Every free while the summary flag is set. `page` is null for a large
// block, whose descriptor must not be read; the size is not recorded. Only
// a shard that holds samples is looked into.
inline void record_free_profile(void* block, const brannic_core::Page* page, std::size_t) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    if (!sample_shard(a).has_entries.load(std::memory_order_acquire) || THREAD_STATE.in_profiler != 0) return;
    on_free_cold(block, page != nullptr ? page->block_size : 0);
}

// The next exponential interval from this thread's generator.
std::uint64_t next_sample_interval() noexcept;

// Up to kMaxFrames return addresses of the calling thread's stack, innermost
// first, zero addresses skipped. Uses the platform unwinder under one
// process-wide lock; allocates nothing through this allocator.
std::size_t capture_stack_frames(std::span<std::uint64_t, kMaxFrames> out) noexcept;

// Every profiler lock (flags, stack walk, interner, sample shards), taken in
// one fixed order before the process forks and released after it, in the
// parent and in the child, by the forking thread.
void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;

struct Sample {
    std::uint64_t size;  // as requested
    StackId stack;
};

namespace testing {

std::optional<Sample> sample_at(const void* address);
std::size_t sample_count();

}  // namespace testing

}  // namespace brannic_prof
