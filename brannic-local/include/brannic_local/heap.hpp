#pragma once
// The allocator's entry points: blocks of a thread's own heap for small
// requests, mapped blocks for the rest. Any thread may free any block, given
// the size and alignment it was allocated with.
//
// The common cases are inline so that callers compile them into their own
// code: a table lookup, a thread-local read and a pop or bump on a page for
// an allocation; an owner check and a push for a free. Everything else is a
// call into the library.

#include <cstddef>
#include <cstdint>

#include "brannic_core/free_check.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_core/poison.hpp"
#include "brannic_local/thread_allocator.hpp"
#include "brannic_prof/prof.hpp"

namespace brannic_local {

// A block of at least `size` bytes aligned to `alignment` (a power of two),
// or null when no memory could be obtained.
inline void* thread_alloc(std::size_t size, std::size_t alignment) noexcept;

// Releases a block from any thread; null is ignored. A second free of a
// block that has not been handed out again, or a pointer into a block, ends
// the process (exactly what is caught, and when: brannic_core/free_check.hpp).
inline void thread_free(void* block, std::size_t size, std::size_t alignment) noexcept;

// Returns emptied segments of the calling thread's heap to the pools. Idle
// worker threads call it; it does nothing while the heap is busy.
void periodic_defragmentation_sweep() noexcept;

namespace detail {

// The calling thread's heap once registered; null before and after.
extern thread_local constinit ThreadAllocator* CACHED_SLOT_PTR __attribute__((tls_model("initial-exec")));

void* thread_alloc_cold(std::uint8_t size_class, std::size_t size, std::size_t alignment,
                        ThreadAllocator* heap) noexcept;
void* alloc_from_exhausted(ThreadAllocator* heap, Page* page, std::uint8_t size_class, std::size_t size,
                           std::size_t alignment) noexcept;
void thread_free_cold(void* block, Page* page) noexcept;
void free_emptying(ThreadAllocator* heap, Page* page, SegmentHeader* segment, void* block) noexcept;
void free_into_full(ThreadAllocator* heap, Page* page, SegmentHeader* segment, void* block) noexcept;
void free_keyed(ThreadAllocator* heap, Page* page, SegmentHeader* segment, void* block) noexcept;
void* alloc_large(std::size_t size, std::size_t alignment) noexcept;
void free_large(void* block, std::size_t alignment) noexcept;
void* alloc_profiled(std::size_t size, std::size_t alignment) noexcept;
void free_profiled(void* block, std::size_t size, std::size_t alignment) noexcept;

// One block from the page: the head of its free list, else the next block
// never handed out; null when the page has neither.
[[gnu::always_inline]] inline void* take_block(Page* page) noexcept {
    using namespace brannic_core;
    SegmentHeader* seg = segment_of(page);
    void* block = page->free_head;
    if (block != nullptr) [[likely]] {
        // A link to no block start of the page, or to a block without its
        // key, means the heap was overwritten (or a free list holds a block
        // that is out).
        if (!block_of_page(page, reinterpret_cast<std::uintptr_t>(block))) corruption();
        unpoison(block, page->block_size);
        if (static_cast<const std::uintptr_t*>(block)[1] != free_key(seg, block)) corruption();
        page->free_head = *static_cast<void**>(block);
    } else if (page->carved < kClassCapacity[page->size_class]) {
        block = reinterpret_cast<void*>(page_start(page) + page->carved * page->block_size);
        ++page->carved;
        unpoison(block, page->block_size);
    } else {
        return nullptr;
    }
    static_cast<std::uintptr_t*>(block)[1] = 0;  // a block that is out holds no key
    if (page->used++ == 0) [[unlikely]]
        seg->live_pages |= page_bit(page);
    return block;
}

// The owner's free of a block whose second word does not hold `key`, its key.
[[gnu::always_inline]] inline void free_owned(ThreadAllocator* h, Page* p, SegmentHeader* seg, void* block,
                                              std::uintptr_t key) noexcept {
    using namespace brannic_core;
    if (p->queue_state == QueueState::Full) [[unlikely]]
        return free_into_full(h, p, seg, block);
    if (p->used <= 1) [[unlikely]] {
        if (p->used == 0) corruption();  // more frees than blocks handed out
        if (seg->current == 0) return free_emptying(h, p, seg, block);
    }
    auto* words = static_cast<std::uintptr_t*>(block);
    words[0] = reinterpret_cast<std::uintptr_t>(p->free_head);
    words[1] = key;
    poison(block, p->block_size);
    p->free_head = block;
    --p->used;
}

// Every uncommon case leaves by a tail call, so the common one needs no
// saved registers.
[[gnu::always_inline]] inline void* alloc_unprofiled(std::size_t size, std::size_t alignment) noexcept {
    using namespace brannic_core;
    if (!is_small(size, alignment)) [[unlikely]]
        return alloc_large(size, alignment);
    const std::uint8_t k = class_of_small(size, alignment);
    ThreadAllocator* h = CACHED_SLOT_PTR;
    if (h == nullptr || h->reentrant != 0) [[unlikely]]
        return thread_alloc_cold(k, size, alignment, h);
    Page* page = h->available[k];
    if (page == nullptr) [[unlikely]]
        return thread_alloc_cold(k, size, alignment, h);
    void* block = take_block(page);
    if (block == nullptr) [[unlikely]]
        return alloc_from_exhausted(h, page, k, size, alignment);
    return block;
}

[[gnu::always_inline]] inline void free_unprofiled(void* block, std::size_t size, std::size_t alignment) noexcept {
    using namespace brannic_core;
    // Only a request that passes the small-path test may read a page
    // descriptor: a large block aligned to 2 MiB has none of its own.
    if (!is_small(size, alignment)) [[unlikely]]
        return free_large(block, alignment);
    Page* p = page_of(block);
    // A small request that the slow path served from the large path.
    if (p->block_size == 0) [[unlikely]]
        return free_large(block, alignment);
    SegmentHeader* seg = segment_of(block);
    ThreadAllocator* h = CACHED_SLOT_PTR;
    if (h == nullptr || seg->owner.load(std::memory_order_relaxed) != h) [[unlikely]]
        return thread_free_cold(block, p);
    if (!carved_block(p, reinterpret_cast<std::uintptr_t>(block), p->carved)) [[unlikely]]
        corruption();  // not where a block starts that was ever handed out
    // Freed already, or the caller's data looks the same.
    const std::uintptr_t key = free_key(seg, block);
    if (key_word(block) == key) [[unlikely]]
        return free_keyed(h, p, seg, block);
    free_owned(h, p, seg, block, key);
}

}  // namespace detail

inline void* thread_alloc(std::size_t size, std::size_t alignment) noexcept {
    if (brannic_prof::profiling_or_hooks_active()) [[unlikely]]
        return detail::alloc_profiled(size, alignment);
    return detail::alloc_unprofiled(size, alignment);
}

inline void thread_free(void* block, std::size_t size, std::size_t alignment) noexcept {
    if (block == nullptr) return;
    if (brannic_prof::profiling_or_hooks_active()) [[unlikely]]
        return detail::free_profiled(block, size, alignment);
    detail::free_unprofiled(block, size, alignment);
}

}  // namespace brannic_local
