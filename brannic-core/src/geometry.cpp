#include "brannic_core/geometry.hpp"

#include "brannic_core/poison.hpp"

#include <cstring>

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
        std::memset(p.reserved, 0, sizeof p.reserved);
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

    const std::uintptr_t start = page_start(page);
    const std::uintptr_t end = start + kPageSize;
    std::uintptr_t block = first;
    std::uintptr_t last = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Outside the page, not a block that was out, or on the chain twice.
        if (block < start || block + page->block_size > end || (block & (kBlockAlign - 1)) != 0 ||
            !granule_bit(reinterpret_cast<const void*>(block)).clear()) {
            corruption();
        }
        store_word(reinterpret_cast<void*>(block), 1, 0);  // no longer on the chain
        last = block;
        block = load_link(reinterpret_cast<const void*>(block));
    }
    if (block != 0) corruption();  // the chain is longer than its count
    store_link(reinterpret_cast<void*>(last), reinterpret_cast<std::uintptr_t>(page->free_head));
    page->free_head = reinterpret_cast<void*>(first);
    return count;
}

void clear_granule_bits(Page* page) noexcept {
    auto* words = reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uintptr_t>(segment_of(page)) +
                                                   kGranuleBitsOffset);
    const std::size_t per_page = kGranuleWords / kPagesPerSegment;
    for (std::size_t i = 0; i < per_page; ++i) {
        std::atomic_ref<std::uint64_t>(words[page->page_index * per_page + i]).store(0, std::memory_order_relaxed);
    }
}

bool on_remote_chain(const Page* page, const void* block) noexcept {
    const auto target = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t b = page->remote_free.load(std::memory_order_acquire) & kPointerMask;
    for (std::size_t n = 0; b != 0; ++n) {
        if (b == target) return true;
        if (n == kPageSize / kBlockAlign) corruption();  // a cycle
        b = load_link(reinterpret_cast<const void*>(b));
    }
    return false;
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
}

}  // namespace brannic_core
