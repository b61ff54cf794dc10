/*
 * Sets up segment headers: reset_header zeroes every page descriptor except its own index and
 * clears the owner words, links and page masks, while format_header does the same and then records
 * the mapping base, the node and a fresh free secret.
 */
#include "brannic_core/geometry.hpp"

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
        // Each descriptor keeps its position in the segment; nothing else in it survives a reset.
        p.page_index = static_cast<std::uint8_t>(i);
        p.reserved = 0;
        // A zero magic makes block_of_page and carved_block find no block start until the page is
        // given a class.
        p.magic = 0;
    }
}

// Unpredictable enough that no caller's data matches a key but by copying
// one; never zero and never an address, so neither is a key.
std::uintptr_t new_secret(const SegmentHeader* h) noexcept {
    // The counter differs on every draw, so two headers formatted at the same address in the same
    // clock tick still get different secrets.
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
