#pragma once
// Segment geometry, size classes and the header layout shared by the heap,
// the pools and the large-block path. A 2 MiB segment is 32 pages of 64 KiB;
// page 0 holds 32 page descriptors followed by the segment header, so the
// descriptor of any block follows from its address alone.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace brannic_local {
struct ThreadAllocator;  // the heap that owns a segment
}

namespace brannic_core {

inline constexpr std::size_t kSegmentSize = std::size_t{2} << 20;
inline constexpr std::size_t kSegmentMapping = std::size_t{4} << 20;
inline constexpr std::size_t kPageSize = std::size_t{64} << 10;
inline constexpr std::size_t kPagesPerSegment = kSegmentSize / kPageSize;  // 32
inline constexpr std::size_t kBlockAlign = 16;
inline constexpr std::size_t kMaxSmall = 8192;
inline constexpr std::size_t kClassCount = 44;
inline constexpr std::uintptr_t kAddressLimit = std::uintptr_t{1} << 48;
inline constexpr std::uintptr_t kPointerMask = kAddressLimit - 1;

// Corruption and the frees that the granule bits below and the large-block
// header rule out end the process at once, without a message: nothing in a
// corrupted heap can be trusted to print one.
[[noreturn]] inline void corruption() noexcept { std::abort(); }

// ---- size classes ---------------------------------------------------------

namespace detail {

constexpr std::array<std::uint16_t, kClassCount> make_class_sizes() {
    std::array<std::uint16_t, kClassCount> sizes{};
    std::size_t k = 0;
    for (std::uint32_t s = 16; s <= 128; s += 16) sizes[k++] = static_cast<std::uint16_t>(s);
    for (std::uint32_t s = 160; s <= 512; s += 32) sizes[k++] = static_cast<std::uint16_t>(s);
    for (std::uint32_t s = 640; s <= 2048; s += 128) sizes[k++] = static_cast<std::uint16_t>(s);
    for (std::uint32_t s = 2560; s <= 8192; s += 512) sizes[k++] = static_cast<std::uint16_t>(s);
    return sizes;
}

}  // namespace detail

inline constexpr std::array<std::uint16_t, kClassCount> kClassSize = detail::make_class_sizes();

inline constexpr std::array<std::uint16_t, kClassCount> kClassCapacity = [] {
    std::array<std::uint16_t, kClassCount> cap{};
    for (std::size_t k = 0; k < kClassCount; ++k) cap[k] = static_cast<std::uint16_t>(kPageSize / kClassSize[k]);
    return cap;
}();

inline constexpr std::uint8_t kNoClass = 255;

// Smallest class whose size is at least n, for n = 0..8192 (0 maps to class 0).
inline constexpr std::array<std::uint8_t, kMaxSmall + 1> kClassOfSize = [] {
    std::array<std::uint8_t, kMaxSmall + 1> table{};
    std::size_t k = 0;
    for (std::size_t n = 0; n <= kMaxSmall; ++n) {
        while (kClassSize[k] < n) ++k;
        table[n] = static_cast<std::uint8_t>(k);
    }
    return table;
}();

static_assert(kClassSize[43] == 8192 && kClassSize[7] == 128 && kClassSize[8] == 160);
static_assert(kClassCapacity[0] == 4096 && kClassCapacity[2] == 1365 && kClassCapacity[43] == 8);

inline constexpr bool is_power_of_two(std::size_t x) noexcept { return x != 0 && (x & (x - 1)) == 0; }

// The small-path test, applied alike when a block is allocated and freed:
// the class index, or kNoClass when the request belongs to the large path.
inline constexpr std::uint8_t small_class(std::size_t size, std::size_t alignment) noexcept {
    if (alignment <= kBlockAlign) [[likely]] {
        if (size > kMaxSmall || !is_power_of_two(alignment)) return kNoClass;
        return kClassOfSize[size > alignment ? size : alignment];
    }
    if (!is_power_of_two(alignment) || alignment > kMaxSmall || size > kMaxSmall) return kNoClass;
    std::size_t r = size > alignment ? size : alignment;
    r = (r + alignment - 1) & ~(alignment - 1);
    if (r > kMaxSmall) return kNoClass;
    std::uint8_t k = kClassOfSize[r];
    return (kClassSize[k] & (alignment - 1)) == 0 ? k : kNoClass;
}

// ---- page descriptor and segment header -----------------------------------

enum class QueueState : std::uint8_t { None = 0, Available = 1, Full = 2, FreePages = 3 };

struct Page {
    // First free block; each free block's first word links the next one.
    void* free_head;
    // Blocks freed by other threads: low 48 bits the chain's first block,
    // high 16 bits how many were pushed since the word was last emptied.
    std::atomic<std::uint64_t> remote_free;
    std::uint64_t block_size;  // 0: never formatted, or a large-block header page
    std::uint64_t used;        // handed out, not yet freed by the owner
    std::uint64_t carved;      // blocks carved from the page start so far
    Page* next;
    Page* prev;
    std::uint8_t size_class;
    QueueState queue_state;
    std::uint8_t page_index;
    std::uint8_t reserved[5];
};
static_assert(sizeof(Page) == 64);


struct SegmentHeader {
    Page pages[kPagesPerSegment];
    std::uintptr_t mapping_base;
    // Written by the owning thread, read by every freeing thread.
    std::atomic<brannic_local::ThreadAllocator*> owner;
    std::atomic<brannic_local::ThreadAllocator*> owner_check;  // same heap as `owner`
    SegmentHeader* next;                           // owner's list of owned segments
    SegmentHeader* prev;
    std::uintptr_t pool_link;  // entry below this one while pooled
    std::uint32_t node;
    std::uint32_t live_pages;    // bit i: page i may hold used blocks
    std::uint32_t linked_pages;  // bit i: page i is in a heap queue
    std::uint8_t current;        // this is its owner's current segment
};
// The granule bits follow the header in page 0.
inline constexpr std::size_t kGranuleBitsOffset = 4096;
inline constexpr std::size_t kGranuleWords = kSegmentSize / kBlockAlign / 64;  // 2048 words, 16 KiB
static_assert(sizeof(SegmentHeader) <= kGranuleBitsOffset && kGranuleBitsOffset + 8 * kGranuleWords <= kPageSize);

// In a large-block header the page-0 descriptor holds the mapping length in
// `block_size` and the requested size in `used`.
inline std::uint64_t& large_mapping_length(SegmentHeader* h) noexcept { return h->pages[0].block_size; }
inline std::uint64_t& large_requested_size(SegmentHeader* h) noexcept { return h->pages[0].used; }

inline SegmentHeader* segment_of(const void* p) noexcept {
    return reinterpret_cast<SegmentHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSegmentSize - 1));
}
inline std::size_t page_index_of(const void* p) noexcept {
    return (reinterpret_cast<std::uintptr_t>(p) >> 16) & (kPagesPerSegment - 1);
}
inline Page* page_of(const void* p) noexcept { return &segment_of(p)->pages[page_index_of(p)]; }
inline SegmentHeader* segment_of_page(const Page* page) noexcept { return segment_of(page); }
inline std::uintptr_t page_start(const Page* page) noexcept {
    return reinterpret_cast<std::uintptr_t>(segment_of(page)) + kPageSize * page->page_index;
}

inline std::uint32_t page_bit(const Page* page) noexcept { return std::uint32_t{1} << page->page_index; }

// ---- double frees -----------------------------------------------------------
// One bit per 16-byte granule of a segment, in its header page, set from the
// moment a block starting there is handed out until its free reaches the
// page's free list (an owner's free, or the reclaim of a remote one). A free
// of a block whose bit is clear (freed before, in any order, or a pointer
// into a block) is corruption, and so is a free list about to hand out a
// block whose bit is set. Only whoever holds the segment (its owner, or the
// thread that has it from a pool) writes the bits; other threads read them
// when they free, so every access is atomic (a plain move on x86-64).
//
// A remote free keeps the bit and marks the block's second word; the owner
// looks for a marked block on the page's remote chain before freeing it
// (the mark alone may be the caller's data). A block on the chain twice is
// found when the chain is reclaimed, before any of its blocks is handed out.

inline constexpr std::uintptr_t kRemoteFreeMark = 0x7FB5C0DE7FB5C0DE;  // two float NaNs

struct GranuleBit {
    std::atomic_ref<std::uint64_t> word;
    std::uint64_t mask;

    bool is_set() const noexcept { return (word.load(std::memory_order_relaxed) & mask) != 0; }
    // Holder only: one writer, so a load and a store suffice. Each returns
    // false, changing nothing, when the bit already had the new value.
    bool set() const noexcept {
        const std::uint64_t w = word.load(std::memory_order_relaxed);
        if ((w & mask) != 0) return false;
        word.store(w | mask, std::memory_order_relaxed);
        return true;
    }
    bool clear() const noexcept {
        const std::uint64_t w = word.load(std::memory_order_relaxed);
        if ((w & mask) == 0) return false;
        word.store(w & ~mask, std::memory_order_relaxed);
        return true;
    }
};

inline GranuleBit granule_bit(const void* block) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    auto* words = reinterpret_cast<std::uint64_t*>((a & ~(kSegmentSize - 1)) + kGranuleBitsOffset);
    const std::size_t granule = (a & (kSegmentSize - 1)) / kBlockAlign;
    return {std::atomic_ref<std::uint64_t>(words[granule / 64]), std::uint64_t{1} << (granule % 64)};
}

// True when `block` starts a block that is out: granule-aligned, bit set.
inline bool is_out(const void* block) noexcept {
    return (reinterpret_cast<std::uintptr_t>(block) & (kBlockAlign - 1)) == 0 && granule_bit(block).is_set();
}

// Clears the bits of one page (a page formatted anew while its count said
// blocks were out).
void clear_granule_bits(Page* page) noexcept;

// True when `block` waits on the page's remote-free chain. Owner only; a
// chain longer than the page can hold is corruption.
bool on_remote_chain(const Page* page, const void* block) noexcept;

// Moves the page's remote frees onto its local free list and returns how many
// there were. Checks the chain against the page and the count; any mismatch
// is corruption. Only the segment's owner (or whoever holds the unowned
// segment) may call it.
std::uint64_t reclaim_remote_frees(Page* page, SegmentHeader* segment) noexcept;

// Reclaims the remote frees of every page whose live bit is set, in
// ascending page order, calls `each(page, reclaimed)` after each, and returns
// the sum of those pages' used counts: zero when the segment holds no live
// block.
template <class Each>
std::uint64_t reclaim_live_pages(SegmentHeader* segment, Each&& each) noexcept {
    std::uint64_t in_use = 0;
    std::uint32_t bits = segment->live_pages;
    while (bits != 0) {
        Page* page = &segment->pages[std::countr_zero(bits)];
        bits &= bits - 1;
        const std::uint64_t reclaimed = reclaim_remote_frees(page, segment);
        in_use += page->used;
        each(page, reclaimed);
    }
    return in_use;
}

// Formats a header in place: zeroed descriptors with their indexes, cleared
// owner, links, bitmaps and current flag; the mapping base and node as given.
void format_header(SegmentHeader* h, std::uintptr_t mapping_base, std::uint32_t node) noexcept;

// Resets a pooled empty segment for a new owner; keeps base and node.
void reset_header(SegmentHeader* h) noexcept;

}  // namespace brannic_core
