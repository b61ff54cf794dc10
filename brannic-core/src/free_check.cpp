#include "brannic_core/free_check.hpp"

#include <atomic>
#include <bitset>

#include "brannic_core/poison.hpp"
#include "brannic_core/spin_lock.hpp"

namespace brannic_core {

namespace {

// A chain with keyed pushes holds blocks in which other threads found their
// keys: blocks that were out and whose callers' data held the key, or blocks
// freed twice. Such a block kept its first word, so the page's free list,
// which only the caller can change, is whole and tells them apart. Then the
// chain is made an ordinary one: links in first words, keys in second words.
[[gnu::noinline, gnu::cold]] void settle_keyed_pushes(const Page* page, const SegmentHeader* segment,
                                                     std::uintptr_t first, std::uint64_t count) noexcept {
    std::bitset<kPageSize / kBlockAlign> chain;  // bit i: the block at 16-byte granule i of the page
    const auto granule = [page](std::uintptr_t b) { return (b - page_start(page)) / kBlockAlign; };
    std::uintptr_t entry = first;
    for (std::uint64_t i = 0; i < count; ++i, entry = chain_link(entry)) {
        const std::uintptr_t b = entry & ~kKeyedPush;
        if (chain.test(granule(b))) corruption();  // pushed twice
        chain.set(granule(b));
    }
    std::uintptr_t b = reinterpret_cast<std::uintptr_t>(page->free_head);
    for (std::size_t n = 0; b != 0; ++n, b = load_link(reinterpret_cast<const void*>(b))) {
        if (n >= kPageSize / kBlockAlign || !block_of_page(page, b)) corruption();
        if (chain.test(granule(b))) corruption();  // freed while on the free list
    }
    entry = first;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto* block = reinterpret_cast<void*>(entry & ~kKeyedPush);
        const std::uintptr_t next = chain_link(entry);
        store_link(block, next & ~kKeyedPush);
        if ((entry & kKeyedPush) != 0) store_word(block, 1, free_key(segment, block));
        entry = next;
    }
}

}  // namespace

std::uint64_t reclaim_remote_frees(Page* page, SegmentHeader* segment) noexcept {
    const std::uint64_t word = page->remote_free.exchange(0, std::memory_order_acq_rel);
    const std::uintptr_t first = word & kPointerMask;
    if (first == 0) return 0;
    const std::uint64_t count = word >> 48;
    if (count == 0 || count > page->used) corruption();
    page->used -= count;
    if (page->used == 0 && segment->current == 0) segment->live_pages &= ~page_bit(page);

    std::uintptr_t entry = first;
    std::uintptr_t last = 0;
    bool keyed = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Outside the page, no block start, or not freed by a remote free.
        if (!block_of_page(page, entry)) [[unlikely]] {
            // A marked pointer names no block start; the block holds its link in place of its key.
            if ((entry & kKeyedPush) == 0 || !block_of_page(page, entry ^ kKeyedPush)) corruption();
            keyed = true;
            last = entry ^ kKeyedPush;
            entry = load_word(reinterpret_cast<const void*>(last), 1);
            continue;
        }
        if (load_word(reinterpret_cast<const void*>(entry), 1) != free_key(segment, reinterpret_cast<void*>(entry))) {
            corruption();
        }
        last = entry;
        entry = load_link(reinterpret_cast<const void*>(entry));
    }
    if (entry != 0) corruption();  // the chain is longer than its count
    if (keyed) settle_keyed_pushes(page, segment, first, count);
    store_link(reinterpret_cast<void*>(last), reinterpret_cast<std::uintptr_t>(page->free_head));
    page->free_head = reinterpret_cast<void*>(first & ~kKeyedPush);
    return count;
}

namespace {

// The blocks of a list (or a remote-free chain) from `first`, as long as
// each pointer leads to a block start in the page, at most as many as the
// page holds; true when `target` is among them.
bool listed(const Page* page, std::uintptr_t first, std::uintptr_t target) noexcept {
    std::uintptr_t entry = first;
    for (std::size_t n = 0; n <= kPageSize / kBlockAlign; ++n, entry = chain_link(entry)) {
        const std::uintptr_t b = entry & ~kKeyedPush;
        if (!block_of_page(page, b)) return false;
        if (b == target) return true;
    }
    return false;
}

}  // namespace

bool on_free_lists(const Page* page, const void* block) noexcept {
    const auto target = reinterpret_cast<std::uintptr_t>(block);
    return listed(page, page->remote_free.load(std::memory_order_acquire) & kPointerMask, target) ||
           listed(page, reinterpret_cast<std::uintptr_t>(page->free_head), target);
}

namespace {

// The owner word's marks while no heap owns the segment; never a heap's
// address (heaps are 64-byte aligned).
brannic_local::ThreadAllocator* free_claimant() noexcept {
    return reinterpret_cast<brannic_local::ThreadAllocator*>(std::uintptr_t{1});
}
brannic_local::ThreadAllocator* decay_holder() noexcept {
    return reinterpret_cast<brannic_local::ThreadAllocator*>(std::uintptr_t{2});
}

// Held for the length of every free's claim, so that a fork, which takes it
// first, never leaves a child a segment claimed by a thread it lacks.
constinit SpinLock g_claims;

// Puts `holder` in the owner word once it is null. A claim lasts one walk
// of two lists of a page, a hold one taking back of a segment's chains.
void wait_and_take(SegmentHeader* segment, brannic_local::ThreadAllocator* holder) noexcept {
    for (int spins = 0;; spin_wait(spins)) {
        brannic_local::ThreadAllocator* expected = nullptr;
        // Acquire: the lists as the last owner, claimant or holder left them.
        if (segment->owner.compare_exchange_weak(expected, holder, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return;
        }
    }
}

}  // namespace

bool claim_for_free(SegmentHeader* segment) noexcept {
    // A look first: a failed exchange would still take the owner's line from it.
    if (segment->owner.load(std::memory_order_relaxed) != nullptr) return false;
    g_claims.lock();
    brannic_local::ThreadAllocator* expected = nullptr;
    // Acquire: the lists as the last owner (or the decay step) left them.
    if (segment->owner.compare_exchange_strong(expected, free_claimant(), std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return true;
    }
    g_claims.unlock();
    return false;
}

void end_free_claim(SegmentHeader* segment) noexcept {
    brannic_local::ThreadAllocator* expected = free_claimant();
    segment->owner.compare_exchange_strong(expected, nullptr, std::memory_order_release, std::memory_order_relaxed);
    g_claims.unlock();
}

void hold_for_decay(SegmentHeader* segment) noexcept { wait_and_take(segment, decay_holder()); }

void end_decay_hold(SegmentHeader* segment) noexcept {
    // Release: a free that then claims the segment sees its lists as the step left them.
    segment->owner.store(nullptr, std::memory_order_release);
}

void take_unowned(SegmentHeader* segment, brannic_local::ThreadAllocator* owner) noexcept {
    wait_and_take(segment, owner);
}

void lock_claims_for_fork() noexcept { g_claims.lock(); }
void unlock_claims_after_fork() noexcept { g_claims.unlock(); }

}  // namespace brannic_core
