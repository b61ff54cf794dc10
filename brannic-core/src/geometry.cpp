#include "brannic_core/geometry.hpp"

#include "brannic_core/poison.hpp"
#include "brannic_core/spin_lock.hpp"

#include <atomic>
#include <bitset>
#include <chrono>

namespace brannic_core {

namespace {

void clear_descriptors(SegmentHeader* h) noexcept {
    for (std::size_t i = 0; i < kPagesPerSegment; ++i) {
        Page& p = h->pages[i];
        p.free_head = nullptr;
        p.remote_free.store(0, std::memory_order_relaxed);
        p.block_size = 0;
        p.used = 0;
        p.carved = 0;
        p.next = nullptr;
        p.prev = nullptr;
        p.size_class = 0;
        p.queue_state = QueueState::None;
        p.page_index = static_cast<std::uint8_t>(i);
        p.reserved = 0;
        p.magic = 0;
    }
}

// Unpredictable enough that no caller's data matches a key but by copying
// one; never zero and never an address, so neither is a key.
std::uintptr_t new_secret(const SegmentHeader* h) noexcept {
    static std::atomic<std::uint64_t> drawn{0};
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(h) ^
                      (drawn.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x | (std::uint64_t{1} << 63);
}

}  // namespace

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

brannic_local::ThreadAllocator* claimed_owner() noexcept {
    // Never a heap's address: heaps are 64-byte aligned.
    return reinterpret_cast<brannic_local::ThreadAllocator*>(std::uintptr_t{1});
}

namespace {

// Held for the length of every claim by a free, so that a fork, which takes
// it first, never leaves a child a segment claimed by a thread it lacks.
constinit SpinLock g_claims;

}  // namespace

bool claim_unowned(SegmentHeader* segment) noexcept {
    // A look first: a failed exchange would still take the owner's line from it.
    if (segment->owner.load(std::memory_order_relaxed) != nullptr) return false;
    g_claims.lock();
    brannic_local::ThreadAllocator* expected = nullptr;
    // Acquire: the lists as the last owner (or the decay step) left them.
    if (segment->owner.compare_exchange_strong(expected, claimed_owner(), std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return true;
    }
    g_claims.unlock();
    return false;
}

void release_claim(SegmentHeader* segment) noexcept {
    brannic_local::ThreadAllocator* expected = claimed_owner();
    segment->owner.compare_exchange_strong(expected, nullptr, std::memory_order_release, std::memory_order_relaxed);
    g_claims.unlock();
}

void lock_claims_for_fork() noexcept { g_claims.lock(); }
void unlock_claims_after_fork() noexcept { g_claims.unlock(); }

void take_unowned(SegmentHeader* segment, brannic_local::ThreadAllocator* owner) noexcept {
    // A claim lasts one walk of two lists of a page.
    for (int spins = 0;; spin_wait(spins)) {
        brannic_local::ThreadAllocator* expected = nullptr;
        if (segment->owner.compare_exchange_weak(expected, owner, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return;
        }
    }
}

void reset_header(SegmentHeader* h) noexcept {
    clear_descriptors(h);
    h->owner.store(nullptr, std::memory_order_relaxed);
    h->owner_check.store(nullptr, std::memory_order_relaxed);
    h->next = nullptr;
    h->prev = nullptr;
    h->pool_link = 0;
    h->live_pages = 0;
    h->linked_pages = 0;
    h->current = 0;
}

void format_header(SegmentHeader* h, std::uintptr_t mapping_base, std::uint32_t node) noexcept {
    reset_header(h);
    h->mapping_base = mapping_base;
    h->node = node;
    h->free_secret = new_secret(h);
}

}  // namespace brannic_core
