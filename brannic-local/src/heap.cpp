#include "brannic_local/heap.hpp"

#include <bit>
#include <source_location>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/free_check.hpp"
#include "brannic_core/segment_sweep.hpp"
#include "brannic_local/thread_allocator.hpp"
#include "brannic_prof/prof.hpp"
#include "corvath/query.hpp"
#include "heap_state.hpp"
#include "page_queues.hpp"
#include "support/fault.hpp"

namespace brannic_local {

std::atomic<std::uint64_t> CROSS_THREAD_RECLAIMED_BLOCKS{0};

namespace {

using namespace internal;
using brannic_backend::MemoryBackendWrapper;
using brannic_core::corruption;
using brannic_core::kAddressLimit;
using brannic_core::kBlockAlign;
using brannic_core::kClassCapacity;
using brannic_core::kClassSize;
using brannic_core::kPageSize;
using brannic_core::kPagesPerSegment;
using brannic_core::kPointerMask;
using brannic_core::kSegmentMapping;
using brannic_core::page_bit;
using brannic_core::poison;
using brannic_core::QueueState;
using brannic_core::reclaim_remote_frees;
using brannic_core::reclaim_segment;
using brannic_core::segment_of;
using brannic_core::store_link;

// At load time rather than on first use: the large path takes pool locks
// before any heap exists, and an install on first use could itself be cut
// short by a fork in another thread.
[[maybe_unused]] const bool kForkHandlersInstalled = install_fork_handlers();

constexpr std::uint64_t kColdOpsPerSweep = 64;
constexpr std::size_t kFullPagesScanned = 128;
constexpr std::size_t kFreePagesScanned = 16;
constexpr std::uint64_t kSegmentsKeptBySweep = 4;

// ---- internal faults --------------------------------------------------------

[[noreturn]] void heap_fault(const char* message,
                             std::source_location where = std::source_location::current()) noexcept {
    // The entry points are noexcept: report and stop rather than unwind.
    support::report_fault(message, where);
    std::abort();
}

// ---- pages ----------------------------------------------------------------

using detail::take_block;

inline std::uint64_t reclaim(ThreadAllocator* h, Page* p) noexcept {
    std::uint64_t n = reclaim_remote_frees(p, segment_of(p));
    h->stats.remote_reclaimed += n;
    return n;
}

inline bool has_remote(const Page* p) noexcept {
    return (p->remote_free.load(std::memory_order_relaxed) & kPointerMask) != 0;
}

void* take_reclaimed_block(Page* p) noexcept {
    void* block = take_block(p);
    if (block == nullptr) heap_fault("invariant: reclaimed remote frees populate the page-local free list");
    return block;
}

void format_page(ThreadAllocator* h, Page* p, std::uint8_t k) noexcept {
    // Blocks freed by other threads count as out until they are taken back,
    // so a page with none out has no remote frees but frees of blocks that
    // were free already.
    if (has_remote(p)) corruption();
    SegmentHeader* seg = segment_of(p);
    p->block_size = kClassSize[k];
    p->size_class = k;
    if (p->used != 0) {
        p->used = 0;
        if (seg->current == 0) seg->live_pages &= ~page_bit(p);
    }
    p->magic = brannic_core::block_magic(kClassSize[k]);
    p->carved = 0;
    p->free_head = nullptr;
    // Blocks not yet carved are as untouchable as freed ones.
    poison(reinterpret_cast<void*>(brannic_core::page_start(p)), kPageSize);
    push_page(h, p, QueueState::Available);
}

// ---- defragmentation --------------------------------------------------------

// Takes back the remote frees of every segment the heap owns, so that a
// second free by another thread is caught by the next sweep at the latest.
// A page whose blocks it takes back stays in its queue, and the slow path
// must still find them there: a full page's by its scan of the full queue,
// which looks at each page's free list as well as its pending frees.
// Outside the current segment an emptied page goes to the free-page list,
// and an emptied segment back to the pools once the heap owns 4; the
// current segment keeps its emptied pages in their classes and stays.
void sweep(ThreadAllocator* h) noexcept {
    SegmentHeader* next = nullptr;
    for (SegmentHeader* seg = h->owned_head; seg != nullptr; seg = next) {
        next = seg->next;
        const bool current = seg == h->current;
        const std::uint64_t in_use = reclaim_segment(seg, [h, current](Page* p, std::uint64_t reclaimed) {
            h->stats.remote_reclaimed += reclaimed;
            if (!current && p->used == 0 &&
                (p->queue_state == QueueState::Available || p->queue_state == QueueState::Full) &&
                !only_available_page(h, p)) {
                to_free_pages(h, p);
            }
        });
        if (current || in_use != 0 || h->owned_count < kSegmentsKeptBySweep) continue;
        unlink_segment_pages(h, seg);
        drop_ownership(h, seg);
        --h->owned_count;
        brannic_arena::deallocate_segment(seg);
    }
}

// The heap's own sweep, every 64th cold operation; the cold operation holds
// the re-entrancy byte.
void run_periodic_defragmentation(ThreadAllocator* h) noexcept {
    h->cold_ops = 0;
    sweep(h);
}

// A sweep from outside the heap's operations: skipped while the heap is busy
// (a sweep from a profiler hook, or exit() called from one).
void sweep_unless_busy(ThreadAllocator* h) noexcept {
    if (h == nullptr || h->reentrant != 0) return;
    h->reentrant = 1;
    sweep(h);
    h->reentrant = 0;
}

// ---- segments -------------------------------------------------------------

SegmentHeader* acquire_policy_compatible_segment() noexcept {
    if (SegmentHeader* s = brannic_arena::allocate_segment_from_pools()) return s;
    void* mapping = MemoryBackendWrapper::allocate(kSegmentMapping);
    if (mapping == nullptr) return nullptr;
    // A segment's pages fill its 2 MiB: one huge page serves them all.
    MemoryBackendWrapper::advise_huge_pages(mapping, kSegmentMapping);
    auto init = brannic_arena::initialize_allocated_segment(mapping, corvath::current_numa_node());
    if (!init) {
        MemoryBackendWrapper::deallocate(mapping, kSegmentMapping);
        return nullptr;
    }
    // Only the aligned 2 MiB is used; the slack costs address space only.
    if (init->lead_end > init->lead_begin) {
        MemoryBackendWrapper::decommit(reinterpret_cast<void*>(init->lead_begin), init->lead_end - init->lead_begin);
    }
    if (init->trail_end > init->trail_begin) {
        MemoryBackendWrapper::decommit(reinterpret_cast<void*>(init->trail_begin),
                                       init->trail_end - init->trail_begin);
    }
    return init->segment;
}

// Takes over a segment that an exited thread left with live blocks: its live
// pages join this heap's queues, its empty ones the free-page list. Returns
// the first empty page, or null when every page still holds blocks.
Page* adopt_segment(ThreadAllocator* h, SegmentHeader* seg) noexcept {
    ++h->stats.adopted_segments;
    // A free may be looking at its lists.
    brannic_core::take_unowned(seg, h);
    take_ownership(h, seg);
    make_current(h, seg);
    h->next_fresh_page = static_cast<std::uint32_t>(kPagesPerSegment);
    seg->linked_pages = 0;
    Page* chosen = nullptr;
    for (std::size_t i = 1; i < kPagesPerSegment; ++i) {
        Page* p = &seg->pages[i];
        p->queue_state = QueueState::None;
        p->next = nullptr;
        p->prev = nullptr;
        if (p->block_size != 0) {
            reclaim(h, p);
            if (p->used > 0) {
                push_page(h, p, p->used < kClassCapacity[p->size_class] ? QueueState::Available : QueueState::Full);
                continue;
            }
        }
        if (chosen == nullptr) {
            chosen = p;
        } else {
            push_page(h, p, QueueState::FreePages);
        }
    }
    return chosen;
}

// Finds or makes a page of class k and takes one block; null when no segment
// can be obtained.
void* alloc_cold(ThreadAllocator* h, std::uint8_t k) noexcept {
    if (++h->cold_ops >= kColdOpsPerSweep) run_periodic_defragmentation(h);

    if (Page* head = h->available[k]) {
        if (has_remote(head) && reclaim(h, head) != 0) return take_reclaimed_block(head);
        move_page(h, head, QueueState::Full);
        if (Page* next = h->available[k]) {
            if (void* block = take_block(next)) return block;
            if (has_remote(next) && reclaim(h, next) != 0) return take_reclaimed_block(next);
        }
    }

    std::size_t scanned = 0;
    for (Page* p = h->full[k]; p != nullptr && scanned < kFullPagesScanned; p = p->next, ++scanned) {
        // Other threads' frees: pending, or already on the list, taken back
        // by a sweep (which leaves the page where it is).
        if (p->free_head == nullptr && (!has_remote(p) || reclaim(h, p) == 0)) continue;
        void* block = take_reclaimed_block(p);
        if (p->used < kClassCapacity[k] && p->queue_state == QueueState::Full) {
            move_page(h, p, QueueState::Available);
        }
        return block;
    }

    Page* chosen = nullptr;
    while (chosen == nullptr) {
        if (h->free_pages != nullptr) {
            // Prefer a page of a segment still in use, so that idle segments can drain.
            chosen = h->free_pages;
            std::size_t n = 0;
            for (Page* p = h->free_pages; p != nullptr && n < kFreePagesScanned; p = p->next, ++n) {
                if (segment_of(p)->live_pages != 0) {
                    chosen = p;
                    break;
                }
            }
            unlink_page(h, chosen);
            format_page(h, chosen, k);
            ++h->stats.pages_from_free_list;
        } else if (h->current != nullptr && h->next_fresh_page < kPagesPerSegment) {
            chosen = &h->current->pages[h->next_fresh_page++];
            format_page(h, chosen, k);
            ++h->stats.fresh_pages;
        } else {
            SegmentHeader* seg = acquire_policy_compatible_segment();
            if (seg == nullptr) return nullptr;
            if (seg->pages[1].block_size != 0) {
                chosen = adopt_segment(h, seg);
                if (chosen != nullptr) format_page(h, chosen, k);
                // With no empty page, its pages serve later requests; look again.
            } else {
                ++h->stats.fresh_segments;
                take_ownership(h, seg);
                make_current(h, seg);
                chosen = &seg->pages[1];
                h->next_fresh_page = 2;
                format_page(h, chosen, k);
                ++h->stats.fresh_pages;
            }
        }
    }

    ++h->stats.cold_allocations;
    void* block = take_block(chosen);
    if (chosen->used == kClassCapacity[k]) move_page(h, chosen, QueueState::Full);
    return block;
}

}  // namespace

namespace detail {

thread_local constinit ThreadAllocator* CACHED_SLOT_PTR __attribute__((tls_model("initial-exec"))) = nullptr;

// ---- slow and fast paths ----------------------------------------------------

namespace {

inline void* large_for_request(std::size_t size, std::size_t alignment) noexcept {
    // A request may have size 0, which the large path refuses.
    return brannic_arena::allocate_large_or_huge(size == 0 ? 1 : size, alignment);
}

}  // namespace

void* thread_alloc_cold(std::uint8_t k, std::size_t size, std::size_t alignment,
                                          ThreadAllocator* h) noexcept {
    if (h == nullptr) {
        if (SLOT_STATE == kStateDestroyed) return large_for_request(size, alignment);
        if (read_options_before_mapping() && brannic_prof::profiling_or_hooks_active()) {
            // This allocation passed the profiling test before the options
            // switched profiling on: it is the thread's first and is checked too.
            void* block = thread_alloc_cold(k, size, alignment, nullptr);
            if (block != nullptr) brannic_prof::allocation_check(block, size);
            return block;
        }
        h = CACHED_SLOT_PTR;
        if (h == nullptr) h = register_heap();
        if (h == nullptr) return large_for_request(size, alignment);
    }
    if (h->reentrant == 0) {
        h->reentrant = 1;
        void* block = alloc_cold(h, k);
        h->reentrant = 0;
        if (block != nullptr) return block;
    }
    return large_for_request(size, alignment);
}

// The head page of the class gave no block: take its remote frees, or go cold.
void* alloc_from_exhausted(ThreadAllocator* h, Page* page, std::uint8_t k, std::size_t size,
                                             std::size_t alignment) noexcept {
    if (has_remote(page) && reclaim(h, page) != 0) return take_reclaimed_block(page);
    return thread_alloc_cold(k, size, alignment, h);
}

namespace {

// Pushes `block` on the page's remote-free chain: the old first pointer goes
// into the block's word `link_word`, and the new one carries `mark`.
template <std::size_t link_word>
inline void push_on_chain(void* block, Page* page, std::uintptr_t mark) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    // Poisoned before it is published: once the push lands, the owner may
    // hand the block out again.
    poison(block, page->block_size);
    std::uint64_t w = page->remote_free.load(std::memory_order_relaxed);
    for (;;) {
        if (((w ^ a) & (kPointerMask & ~brannic_core::kKeyedPush)) == 0) corruption();  // pushed twice in a row
        brannic_core::store_word(block, link_word, w & kPointerMask);
        const std::uint64_t count = ((w >> 48) + 1) & 0xFFFF;
        if (page->remote_free.compare_exchange_weak(w, a | mark | (count << 48), std::memory_order_release,
                                                    std::memory_order_relaxed)) {
            return;
        }
    }
}

inline void push_remote(void* block, Page* page, std::uintptr_t key) noexcept {
    static_cast<std::uintptr_t*>(block)[1] = key;
    push_on_chain<0>(block, page, 0);
}

// A remote free of a block that holds its key: freed already, unless the
// key is the caller's data. The lists of a page that a living heap owns
// change under this thread, so their verdict is the owner's, when it takes
// the chain back: the block goes on the chain marked, its first word kept.
[[gnu::noinline]] void push_remote_keyed(void* block, Page* page, std::uintptr_t key) noexcept {
    if (brannic_core::no_block_out(page)) corruption();
    SegmentHeader* seg = segment_of(block);
    if (!brannic_core::claim_for_free(seg)) return push_on_chain<1>(block, page, brannic_core::kKeyedPush);
    const bool free = brannic_core::on_free_lists(page, block);
    brannic_core::end_free_claim(seg);
    if (free) corruption();
    push_remote(block, page, key);
}

}  // namespace

// Remote free: push onto the page's lock-free chain for its owner to reclaim.
// The look-up of a keyed block leaves by a tail call, so the common push
// saves no registers.
void thread_free_cold(void* block, Page* page) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    if (a >= kAddressLimit || !brannic_core::carved_block(page, a, brannic_core::carved_as_it_stands(page))) {
        corruption();
    }
    const std::uintptr_t key = brannic_core::free_key(segment_of(block), block);
    if (brannic_core::key_word(block) == key) [[unlikely]]
        return push_remote_keyed(block, page, key);
    push_remote(block, page, key);
}

inline void push_local(Page* p, void* block) noexcept {
    auto* words = static_cast<std::uintptr_t*>(block);
    words[0] = reinterpret_cast<std::uintptr_t>(p->free_head);
    words[1] = brannic_core::free_key(segment_of(block), block);
    poison(block, p->block_size);
    p->free_head = block;
}

// An owner free that empties a page outside the current segment.
void free_emptying(ThreadAllocator* h, Page* p, SegmentHeader* seg, void* block) noexcept {
    if (h->reentrant != 0) return thread_free_cold(block, p);
    h->reentrant = 1;
    push_local(p, block);
    p->used = 0;
    seg->live_pages &= ~page_bit(p);
    // The class keeps one page even when it is empty.
    if (!only_available_page(h, p)) to_free_pages(h, p);
    if (++h->cold_ops >= kColdOpsPerSweep) run_periodic_defragmentation(h);
    h->reentrant = 0;
}

// An owner free into a page of the full queue.
void free_into_full(ThreadAllocator* h, Page* p, SegmentHeader* seg, void* block) noexcept {
    if (h->reentrant != 0) return thread_free_cold(block, p);
    push_local(p, block);
    --p->used;
    const bool emptied = p->used == 0 && seg->current == 0;
    if (emptied) {
        seg->live_pages &= ~page_bit(p);
        to_free_pages(h, p);
    } else {
        move_page(h, p, QueueState::Available);
    }
}

// An owner free of a block whose second word holds its key: freed already,
// unless the key is the caller's data.
void free_keyed(ThreadAllocator* h, Page* p, SegmentHeader* seg, void* block) noexcept {
    if (brannic_core::on_free_lists(p, block)) corruption();
    free_owned(h, p, seg, block, brannic_core::free_key(seg, block));
}

void* alloc_profiled(std::size_t size, std::size_t alignment) noexcept {
    void* block = alloc_unprofiled(size, alignment);
    if (block != nullptr) brannic_prof::allocation_check(block, size);
    return block;
}

void free_profiled(void* block, std::size_t size, std::size_t alignment) noexcept {
    if (!brannic_core::is_small(size, alignment)) {
        brannic_prof::record_free_profile(block, nullptr, 0);
    } else {
        const Page* p = brannic_core::page_of(block);
        brannic_prof::record_free_profile(block, p, p->page_index);
    }
    free_unprofiled(block, size, alignment);
}

namespace {

// A large request before the options are read: the process's first mapping.
[[gnu::noinline, gnu::cold]] void* alloc_large_first(std::size_t size, std::size_t alignment) noexcept {
    if (init_options_from_env() && brannic_prof::profiling_or_hooks_active()) {
        // This allocation passed the profiling test before the options switched profiling on.
        void* block = large_for_request(size, alignment);
        if (block != nullptr) brannic_prof::allocation_check(block, size);
        return block;
    }
    return large_for_request(size, alignment);
}

}  // namespace

void* alloc_large(std::size_t size, std::size_t alignment) noexcept {
    if (!brannic_core::options::OPTIONS_INIT.load(std::memory_order_acquire)) [[unlikely]]
        return alloc_large_first(size, alignment);
    return large_for_request(size, alignment);
}

void free_large(void* block, std::size_t alignment) noexcept {
    brannic_arena::deallocate_large_or_huge(block, brannic_arena::large_block_header(block, alignment));
}

}  // namespace detail

namespace internal {

void sweep_at_exit() noexcept { sweep_unless_busy(detail::CACHED_SLOT_PTR); }

}  // namespace internal

void periodic_defragmentation_sweep() noexcept {
    if (SLOT_STATE == kStateDestroyed) return;
    ThreadAllocator* h = detail::CACHED_SLOT_PTR;
    if (h == nullptr) h = register_heap();
    sweep_unless_busy(h);
}

namespace testing {

HeapView current_heap() noexcept {
    return HeapView{static_cast<SlotState>(SLOT_STATE), detail::CACHED_SLOT_PTR};
}

}  // namespace testing

}  // namespace brannic_local
