#pragma once
// A sweep's walk over a segment's pages, shared by every sweep: the heap's
// periodic and idle sweeps, its thread exit and exit(), and the decay step's
// look at abandoned segments.

#include <bit>
#include <cstdint>

#include "brannic_core/free_check.hpp"
#include "brannic_core/geometry.hpp"

namespace brannic_core {

// Takes back the remote frees of every page of the segment that may have
// any, in ascending page order: each page whose live bit is set, calling
// `each(page, reclaimed)` after it, and each page in a queue without it
// whose chain is not empty (a page with no block out, so that only a second
// free put a block there, and taking it back ends the process). Returns the
// sum of the live pages' used counts: zero when the segment holds no live
// block.
template <class Each>
std::uint64_t reclaim_segment(SegmentHeader* segment, Each&& each) noexcept {
    std::uint64_t in_use = 0;
    std::uint32_t bits = segment->live_pages;
    while (bits != 0) {
        Page* page = &segment->pages[std::countr_zero(bits)];
        bits &= bits - 1;
        // A look first: most pages have no remote frees, and an exchange would take the line.
        const std::uint64_t reclaimed =
            page->remote_free.load(std::memory_order_relaxed) != 0 ? reclaim_remote_frees(page, segment) : 0;
        in_use += page->used;
        each(page, reclaimed);
    }
    for (bits = segment->linked_pages & ~segment->live_pages; bits != 0; bits &= bits - 1) {
        Page* page = &segment->pages[std::countr_zero(bits)];
        if (page->remote_free.load(std::memory_order_relaxed) != 0) reclaim_remote_frees(page, segment);
    }
    return in_use;
}

}  // namespace brannic_core
