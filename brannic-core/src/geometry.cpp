#include "brannic_core/geometry.hpp"

#include "brannic_core/poison.hpp"

#include <atomic>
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

std::uint64_t reclaim_remote_frees(Page* page, SegmentHeader* segment) noexcept {
    const std::uint64_t word = page->remote_free.exchange(0, std::memory_order_acq_rel);
    const std::uintptr_t first = word & kPointerMask;
    if (first == 0) return 0;
    const std::uint64_t count = word >> 48;
    if (count == 0 || count > page->used) corruption();
    page->used -= count;
    if (page->used == 0 && segment->current == 0) segment->live_pages &= ~page_bit(page);

    const std::uintptr_t start = page_start(page);
    std::uintptr_t block = first;
    std::uintptr_t last = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Outside the page, no block start, or not freed by a remote free.
        if (block - start > kPageSize - page->block_size || !starts_block(page, block) ||
            load_word(reinterpret_cast<const void*>(block), 1) != free_key(segment, reinterpret_cast<void*>(block))) {
            corruption();
        }
        last = block;
        block = load_link(reinterpret_cast<const void*>(block));
    }
    if (block != 0) corruption();  // the chain is longer than its count
    store_link(reinterpret_cast<void*>(last), reinterpret_cast<std::uintptr_t>(page->free_head));
    page->free_head = reinterpret_cast<void*>(first);
    return count;
}

namespace {

// The blocks of a list from `first`, as long as each link leads to a block
// start in the page, at most as many as the page holds; true when `target`
// is among them.
bool listed(const Page* page, std::uintptr_t first, std::uintptr_t target) noexcept {
    const std::uintptr_t start = page_start(page);
    const std::uint64_t size = page->block_size;
    std::uintptr_t b = first;
    for (std::size_t n = 0; n <= kPageSize / kBlockAlign; ++n) {
        if (b - start > kPageSize - size || !starts_block(page, b)) return false;
        if (b == target) return true;
        b = peek_word(reinterpret_cast<const void*>(b), 0);
    }
    return false;
}

}  // namespace

bool free_or_never_carved(const Page* page, const void* block) noexcept {
    const auto target = reinterpret_cast<std::uintptr_t>(block);
    // Another thread reads the owner's fields as they stand.
    const std::uint64_t carved = __atomic_load_n(&page->carved, __ATOMIC_RELAXED);
    if ((target - page_start(page)) / page->block_size >= carved) return true;
    return listed(page, page->remote_free.load(std::memory_order_acquire) & kPointerMask, target) ||
           listed(page, reinterpret_cast<std::uintptr_t>(__atomic_load_n(&page->free_head, __ATOMIC_RELAXED)),
                  target);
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
