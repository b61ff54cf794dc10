/*
 * Pages and segments sit on intrusive doubly linked lists threaded through their own prev and next
 * fields, pushed at the head. A page's queue_state picks which head it hangs from, and its
 * segment's linked_pages bit mirrors whether it is on any queue, so a whole segment can be
 * unlinked without walking the queues. live_pages is only kept exact for segments that are not
 * current, so it is rebuilt when a segment stops being current.
 */
#pragma once
// A heap's page queues (available and full per class, free pages) and its
// list of owned segments. Touched only by the heap's own thread.

#include <bit>
#include <cstdint>

#include "brannic_core/geometry.hpp"
#include "brannic_local/thread_allocator.hpp"

namespace brannic_local::internal {

using brannic_core::page_bit;
using brannic_core::QueueState;
using brannic_core::segment_of;

// A page in state None is on no queue and gets a null head.
inline Page** queue_of(ThreadAllocator* h, const Page* p) noexcept {
    switch (p->queue_state) {
        case QueueState::Available: return &h->available[p->size_class];
        case QueueState::Full: return &h->full[p->size_class];
        case QueueState::FreePages: return &h->free_pages;
        case QueueState::None: break;
    }
    return nullptr;
}

// Also used on pages in state None: only their links, state and linked_pages bit are cleared.
inline void unlink_page(ThreadAllocator* h, Page* p) noexcept {
    if (Page** head = queue_of(h, p)) {
        if (p->prev != nullptr) {
            p->prev->next = p->next;
        } else {
            *head = p->next;
        }
        if (p->next != nullptr) p->next->prev = p->prev;
    }
    p->next = nullptr;
    p->prev = nullptr;
    p->queue_state = QueueState::None;
    segment_of(p)->linked_pages &= ~page_bit(p);
}

// The page must not be on a queue already, and state must name one of the three queues.
inline void push_page(ThreadAllocator* h, Page* p, QueueState state) noexcept {
    p->queue_state = state;
    Page** head = queue_of(h, p);
    p->prev = nullptr;
    p->next = *head;
    if (*head != nullptr) (*head)->prev = p;
    *head = p;
    segment_of(p)->linked_pages |= page_bit(p);
}

inline void move_page(ThreadAllocator* h, Page* p, QueueState state) noexcept {
    unlink_page(h, p);
    push_page(h, p, state);
}

inline void to_free_pages(ThreadAllocator* h, Page* p) noexcept { move_page(h, p, QueueState::FreePages); }

// Visits each set bit, lowest first, and clears those whose page has no block out; for example
// bits 0b1010 with page 3 unused leave 0b0010.
inline void recompute_live_pages(SegmentHeader* seg) noexcept {
    std::uint32_t bits = seg->live_pages;
    while (bits != 0) {
        const int i = std::countr_zero(bits);
        bits &= bits - 1;
        if (seg->pages[i].used == 0) seg->live_pages &= ~(std::uint32_t{1} << i);
    }
}

// Frees into the current segment leave its live bits stale, so the outgoing segment's bits are
// rebuilt here.
inline void make_current(ThreadAllocator* h, SegmentHeader* seg) noexcept {
    if (h->current != nullptr && h->current != seg) {
        h->current->current = 0;
        recompute_live_pages(h->current);
    }
    seg->current = 1;
    h->current = seg;
}

inline void take_ownership(ThreadAllocator* h, SegmentHeader* seg) noexcept {
    seg->owner.store(h, std::memory_order_relaxed);
    seg->owner_check.store(h, std::memory_order_relaxed);
    seg->prev = nullptr;
    seg->next = h->owned_head;
    if (h->owned_head != nullptr) h->owned_head->prev = seg;
    h->owned_head = seg;
    ++h->owned_count;
}

// owned_count is left to the caller, which decrements it.
inline void drop_ownership(ThreadAllocator* h, SegmentHeader* seg) noexcept {
    if (seg->prev != nullptr) {
        seg->prev->next = seg->next;
    } else if (h->owned_head == seg) {
        h->owned_head = seg->next;
    }
    if (seg->next != nullptr) seg->next->prev = seg->prev;
    seg->next = nullptr;
    seg->prev = nullptr;
    seg->owner.store(nullptr, std::memory_order_relaxed);
    seg->owner_check.store(nullptr, std::memory_order_relaxed);
}

// Takes every page of the segment out of the heap's queues.
inline void unlink_segment_pages(ThreadAllocator* h, SegmentHeader* seg) noexcept {
    // Only pages whose bit is set are on a queue, so only those are unlinked.
    std::uint32_t bits = seg->linked_pages;
    while (bits != 0) {
        const int i = std::countr_zero(bits);
        bits &= bits - 1;
        unlink_page(h, &seg->pages[i]);
    }
    seg->linked_pages = 0;
}

// Callers use this to keep a class's last available page out of the free-page list.
inline bool only_available_page(const ThreadAllocator* h, const Page* p) noexcept {
    return p->queue_state == QueueState::Available && h->available[p->size_class] == p && p->next == nullptr;
}

}  // namespace brannic_local::internal
