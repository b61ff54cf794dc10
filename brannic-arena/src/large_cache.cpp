// The large-block path and its cache; the rule it follows is stated once,
// in brannic_arena/large_cache.hpp.

#include "brannic_arena/large_cache.hpp"

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/poison.hpp"
#include "pool_support.hpp"

namespace brannic_arena {

using brannic_backend::MemoryBackendWrapper;
using brannic_core::corruption;
using brannic_core::kSegmentSize;
using brannic_core::large_farthest_end;
using brannic_core::large_mapping_length;
using pool_support::add_locked;
using pool_support::address;
using pool_support::header_at;
using pool_support::sub_locked;

namespace {

// Where a block of `size` bytes goes in the mapping of `header`; 0 when it
// would end too close to the top of the address space.
std::uintptr_t fit_large_block(std::uintptr_t header, std::uint64_t mapping_length, std::size_t size,
                               std::size_t alignment) noexcept {
    const std::uintptr_t block = brannic_core::large_block_address(header, mapping_length, alignment);
    if (block == 0 || block > UINTPTR_MAX - kLargeHeaderPad - size) return 0;
    return block;
}

void* place_large_block(SegmentHeader* header, std::uintptr_t block, std::size_t size) noexcept {
    brannic_core::large_requested_size(header) = size;
    reinterpret_cast<std::uintptr_t*>(block)[-1] = address(header);
    return reinterpret_cast<void*>(block);
}

// ---- huge-page advice -------------------------------------------------------

constexpr unsigned kPageShift = 21;
static_assert(std::size_t{1} << kPageShift == kSegmentSize);

std::uint64_t advice_for(std::uintptr_t header, std::uintptr_t block, std::size_t size, bool above_cache) noexcept {
    // Offsets within a mapping that fit_large_block accepted: no overflow.
    const std::uintptr_t offset = block - header;
    const std::size_t in_part = above_cache ? kSegmentSize / 2 : kSegmentSize;
    const std::uint64_t first = (offset + in_part - 1) >> kPageShift;
    const std::uint64_t end = (offset + size + kSegmentSize - in_part) >> kPageShift;
    return end > first ? first << 32 | (end - first) : 0;
}

// Huge pages for the pages of `word` (none while the option is off); true
// when they were advised.
bool advise_pages(std::uintptr_t header, std::uint64_t word) noexcept {
    const auto begin = reinterpret_cast<void*>(header + ((word >> 32) << kPageShift));
    return word != 0 && MemoryBackendWrapper::advise_huge_pages(begin, (word & 0xFFFFFFFF) << kPageShift);
}

// No system call when the new block fills the same pages.
void readvise_pages(SegmentHeader* header, std::uintptr_t block, std::size_t size) noexcept {
    std::uint64_t& advised = brannic_core::large_advised_pages(header);
    const std::uint64_t had = advised;
    // The common case first: a block shorter than a huge page where none is advised.
    if (size < kSegmentSize && had == 0) return;
    const std::uint64_t want = advice_for(address(header), block, size, false);
    if (want == had) return;
    if (had != 0) {
        MemoryBackendWrapper::keep_small_pages(reinterpret_cast<void*>(address(header) + ((had >> 32) << kPageShift)),
                                               (had & 0xFFFFFFFF) << kPageShift);
    }
    advised = advise_pages(address(header), want) ? want : 0;
}

// ---- which cached mapping a block takes -------------------------------------

// How a cached mapping fits a block, worst first.
enum class Fit : std::uint8_t { None, GivesBack, Grows, Holds };

// Where `request` would place its block in the cached mapping `entry`.
std::uintptr_t block_in(const SegmentHeader* entry, const LargeRequest& request) noexcept {
    const std::uintptr_t h = address(entry);
    if (request.offset != 0) return h + request.offset;
    return brannic_core::large_block_address(h, large_mapping_length(entry), request.alignment);
}

// What `header`'s mapping holds past `end` (from the allocator page boundary
// at or past it, a multiple of the kernel's page size) goes back to the
// system; its farthest end becomes `end`.
void give_back_past(SegmentHeader* header, std::uint64_t end) noexcept {
    const std::uint64_t farthest = large_farthest_end(header);
    const std::uint64_t from = (end + kLargeHeaderPad - 1) & ~std::uint64_t{kLargeHeaderPad - 1};
    if (from < farthest) {
        MemoryBackendWrapper::decommit(reinterpret_cast<void*>(address(header) + from), farthest - from);
    }
    brannic_core::set_large_farthest_end(header, end);
}

// The closest cached mapping of one bin that fits `request` at least as well
// as `least`, taken off the bin; null when none does. Only a search that
// may take a mapping reaching farther than twice the block's end counts a
// pass, on the first such mapping; once that one has been passed over long
// enough, so have those under it. Inlined into each pass of the search,
// where `least` is a constant that its tests fold into.
[[gnu::always_inline]] inline SegmentHeader* take_from_bin(HugeBin& hb, const LargeRequest& request,
                                                          Fit least) noexcept {
    if (hb.count.load(std::memory_order_relaxed) == 0) return nullptr;
    SegmentHeader* found = nullptr;
    SegmentHeader* found_above = nullptr;
    Fit found_fit = Fit::None;
    std::uint64_t found_farthest = 0;
    hb.lock.lock();
    SegmentHeader* above = nullptr;
    SegmentHeader* top_far = nullptr;
    for (SegmentHeader* e = hb.stack.top(); e != nullptr; above = e, e = HeaderStack::below(e)) {
        if (large_mapping_length(e) < request.length) continue;
        const std::uint64_t farthest = large_farthest_end(e);
        const std::uint64_t end = block_in(e, request) - address(e) + request.size;
        Fit fit = Fit::GivesBack;
        if (farthest <= 2 * end) {
            fit = farthest >= end ? Fit::Holds : Fit::Grows;
        } else if (least == Fit::Holds) {
            continue;
        } else {
            std::uint8_t& passes = brannic_core::large_passes(e);
            if (top_far == nullptr) {
                top_far = e;
                if (passes < kPassesBeforeGivingBack) ++passes;
            } else if (brannic_core::large_passes(top_far) >= kPassesBeforeGivingBack) {
                passes = kPassesBeforeGivingBack;
            }
            if (passes < kPassesBeforeGivingBack) continue;
        }
        if (fit < least || fit < found_fit) continue;
        // Of two that fit alike, the closer: the less faulted in, or the
        // less held beyond the block.
        if (fit == found_fit && (fit == Fit::GivesBack ||
                                 (fit == Fit::Grows ? farthest <= found_farthest : farthest >= found_farthest))) {
            continue;
        }
        found = e;
        found_above = above;
        found_fit = fit;
        found_farthest = farthest;
    }
    if (found != nullptr) {
        hb.stack.unlink(found, found_above);
        sub_locked(hb.count, 1);
        sub_locked(hb.bytes, large_mapping_length(found));
    }
    hb.lock.unlock();
    return found;
}

// The common cases of a cached block: one of the two mappings freed last in
// the request's own bin (one block size again, or two in turn) held a block
// that ended as far, give or take an allocator page (none fits closer);
// else nothing.
[[gnu::always_inline]] inline SegmentHeader* take_recent_same_end(const LargeRequest& request, std::size_t node,
                                                                  std::size_t bin) noexcept {
    HugeBin& hb = WRAPPER_BACKEND_POOLS.huge[node].bins[bin];
    if (hb.count.load(std::memory_order_relaxed) == 0 || request.offset == 0) return nullptr;
    const auto same = [&request](const SegmentHeader* e) {
        return large_mapping_length(e) >= request.length &&
               large_farthest_end(e) - (request.offset + request.size) < kLargeHeaderPad;
    };
    hb.lock.lock();
    SegmentHeader* e = hb.stack.top();
    if (e != nullptr && !same(e)) {
        SegmentHeader* second = HeaderStack::below(e);
        e = second != nullptr && same(second) ? (hb.stack.unlink(second, e), second) : nullptr;
    } else if (e != nullptr) {
        hb.stack.pop();
    }
    if (e != nullptr) {
        sub_locked(hb.count, 1);
        sub_locked(hb.bytes, large_mapping_length(e));
    }
    hb.lock.unlock();
    return e;
}

// The taken mapping's farthest end covers the new block, which ends `end`
// bytes from its header; a mapping passed over long enough gives back what
// lies past a block that reaches less than half as far first.
void settle_farthest_end(SegmentHeader* header, std::uint64_t end) noexcept {
    const std::uint64_t farthest = large_farthest_end(header);
    std::uint8_t& passes = brannic_core::large_passes(header);
    const bool passed_over_long = passes >= kPassesBeforeGivingBack;
    passes = 0;
    if (farthest > 2 * end) {
        if (passed_over_long) give_back_past(header, end);
    } else if (farthest < end) {
        brannic_core::set_large_farthest_end(header, end);
    }
}

// Everything past a large mapping's header page: where its block lies,
// whatever alignment placed it.
void set_block_area_poisoned(SegmentHeader* header, bool poisoned) noexcept {
    const std::uintptr_t begin = address(header) + kLargeHeaderPad;
    const std::uintptr_t end = header->mapping_base + large_mapping_length(header);
    if (end <= begin) return;
    if (poisoned) {
        brannic_core::poison(reinterpret_cast<void*>(begin), end - begin);
    } else {
        brannic_core::unpoison(reinterpret_cast<void*>(begin), end - begin);
    }
}

// Whether the blocks of a mapping of bin `b` reached past half the bin's
// length: its farthest end, which no one changes while it is cached.
bool reaches_past_half(const SegmentHeader* header, std::size_t b) noexcept {
    return large_farthest_end(header) > huge_bin_limit(b) / 2;
}

// Whether fewer than the cap of the mappings cached in `hb` (bin `b`) reach
// past half its length. Asked only of a bin at its cap or past it.
bool room_past_half(HugeBin& hb, std::size_t b) noexcept {
    std::uint64_t past_half = 0;
    hb.lock.lock();
    for (SegmentHeader* e = hb.stack.top(); e != nullptr; e = HeaderStack::below(e)) {
        past_half += reaches_past_half(e, b) ? 1 : 0;
    }
    hb.lock.unlock();
    return past_half < huge_bin_cap(b);
}

}  // namespace

std::uint64_t GlobalHugePool::cached_count() const noexcept {
    std::uint64_t n = 0;
    for (const HugeBin& hb : bins) n += hb.count.load(std::memory_order_relaxed);
    return n;
}

std::uint64_t GlobalHugePool::cached_bytes() const noexcept {
    std::uint64_t n = 0;
    for (const HugeBin& hb : bins) n += hb.bytes.load(std::memory_order_relaxed);
    return n;
}

SegmentHeader* GlobalHugePool::pop_from_node(const LargeRequest& request, std::size_t node, std::size_t bin) noexcept {
    GlobalHugePool& pool = WRAPPER_BACKEND_POOLS.huge[node];
    // Bins below the requested one never hold a long enough mapping. A bin
    // holds at most 64 entries (the caps of the bins that fill), each looked
    // at in place.
    for (std::size_t b = bin; b < kHugeBins; ++b) {
        if (SegmentHeader* e = take_from_bin(pool.bins[b], request, Fit::Holds)) return e;
    }
    for (std::size_t b = bin; b < kHugeBins; ++b) {
        if (SegmentHeader* e = take_from_bin(pool.bins[b], request, Fit::GivesBack)) return e;
    }
    return nullptr;
}

void GlobalHugePool::purge() noexcept {
    for (GlobalHugePool& pool : WRAPPER_BACKEND_POOLS.huge) {
        for (HugeBin& hb : pool.bins) {
            hb.lock.lock();
            SegmentHeader* e = hb.stack.take_all();
            hb.count.store(0, std::memory_order_relaxed);
            hb.bytes.store(0, std::memory_order_relaxed);
            hb.lock.unlock();
            while (e != nullptr) {
                // The link lives inside the mapping: read it before unmapping.
                SegmentHeader* below = header_at(e->pool_link);
                MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(e->mapping_base), large_mapping_length(e));
                e = below;
            }
        }
    }
}

void* allocate_large_or_huge(std::size_t size, std::size_t alignment) noexcept {
    constexpr std::size_t kMaxRequest = (std::size_t{1} << 63) - 1;
    if (size == 0 || size > kMaxRequest || !brannic_core::is_power_of_two(alignment)) return nullptr;
    const std::size_t pad = alignment > kLargeHeaderPad ? alignment : kLargeHeaderPad;
    if (size > SIZE_MAX - pad - 3 * kSegmentSize) return nullptr;
    LargeRequest request{size, alignment, size + pad + kSegmentSize, alignment <= kSegmentSize ? pad : 0};
    const std::size_t node = pool_support::node_slot_of_thread(kNodeSlots);
    const bool above_cache = brannic_core::large_above_cache(request.length);
    const std::size_t bin = above_cache ? kHugeBins - 1 : huge_bin(request.length);

    SegmentHeader* cached = above_cache ? nullptr : take_recent_same_end(request, node, bin);
    for (std::size_t step = 0; step < kNodeSlots && cached == nullptr; ++step) {
        cached = GlobalHugePool::pop_from_node(request, (node + step) % kNodeSlots, bin);
    }
    if (cached != nullptr) {
        set_block_area_poisoned(cached, false);
        // A cached mapping was long enough for the block, so the block fits
        // below its end.
        const std::uintptr_t block = block_in(cached, request);
        settle_farthest_end(cached, block - address(cached) + size);
        readvise_pages(cached, block, size);
        return place_large_block(cached, block, size);
    }

    // A mapping too long for the cache is mapped 4 MiB longer: its body
    // starts at the 2 MiB boundary past the header's page, and the 2 MiB
    // page its block ends in lies inside it wherever the mapping starts.
    const std::size_t mapped = above_cache ? request.length + 2 * kSegmentSize : huge_bin_limit(bin);
    void* mapping = MemoryBackendWrapper::allocate(mapped);
    if (mapping == nullptr) return nullptr;
    // Before anything is touched, advised or not: a page faulted in keeps
    // its size, and the header is written at once.
    MemoryBackendWrapper::keep_small_pages(mapping, mapped);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t header =
        base > UINTPTR_MAX - kSegmentSize ? 0 : (base + kSegmentSize - 1) & ~(kSegmentSize - 1);
    const std::uintptr_t block = header == 0 ? 0 : fit_large_block(header, mapped, size, alignment);
    const std::uint64_t advice = block == 0 ? 0 : advice_for(header, block, size, above_cache);
    const bool advised = advise_pages(header, advice);
    auto init = block == 0 ? std::nullopt : initialize_allocated_segment(mapping, corvath::current_numa_node());
    if (!init) {
        MemoryBackendWrapper::deallocate(mapping, mapped);
        return nullptr;
    }
    large_mapping_length(init->segment) = mapped;
    brannic_core::large_advised_pages(init->segment) = advised ? advice : 0;
    brannic_core::set_large_farthest_end(init->segment, block - header + size);
    return place_large_block(init->segment, block, size);
}

SegmentHeader* large_block_header(const void* block, std::size_t alignment) noexcept {
    const std::uintptr_t word = reinterpret_cast<const std::uintptr_t*>(block)[-1];
    if (word == 0 || (word & (kSegmentSize - 1)) != 0) corruption();
    SegmentHeader* header = header_at(word);
    // Only where the large path places a block of this alignment in that
    // header's mapping (an address that wraps around places none).
    if (alignment != 0 &&
        brannic_core::large_block_address(word, large_mapping_length(header), alignment) !=
            reinterpret_cast<std::uintptr_t>(block)) {
        corruption();
    }
    return header;
}

bool deallocate_large_or_huge(void* block, SegmentHeader* header) noexcept {
    if (header == nullptr) {
        if (block == nullptr) return false;
        header = large_block_header(block, 0);
    }
    const std::uintptr_t base = header->mapping_base;
    if (base == 0 || address(header) < base || address(header) - base >= kSegmentSize) corruption();

    const std::uint64_t length = large_mapping_length(header);
    if (length == 0) {
        // A plain segment header.
        deallocate_segment(header);
        return true;
    }
    // A block in use has a size; a cached mapping has none, so a second free
    // of its block (while the mapping is cached) is caught here.
    if (std::atomic_ref<std::uint64_t>(brannic_core::large_requested_size(header)).exchange(0) == 0) corruption();
    if (length <= kHugeCacheLimit) {
        const std::size_t b = huge_bin(length);
        HugeBin& hb = WRAPPER_BACKEND_POOLS.huge[header->node % kNodeSlots].bins[b];
        const std::uint64_t count = hb.count.load(std::memory_order_relaxed);
        if (count < huge_bin_cap(b) ||
            (count < huge_bin_cap(b) + kOverCap && (!reaches_past_half(header, b) || room_past_half(hb, b)))) {
            set_block_area_poisoned(header, true);
            hb.lock.lock();
            hb.stack.push(header);
            add_locked(hb.count, 1);
            add_locked(hb.bytes, length);
            hb.lock.unlock();
            return true;
        }
    }
    return MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(base), length);
}

}  // namespace brannic_arena
