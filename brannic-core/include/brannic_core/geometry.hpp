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

#include "brannic_core/poison.hpp"
#include "brannic_core/racy_read.hpp"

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

// Corruption and the frees that the free-block keys (free_check.hpp) and the
// large-block header rule out end the process at once, without a message:
// nothing in a corrupted heap can be trusted to print one.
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

namespace detail {

// The small-path test as stated: for an alignment above 16, the request
// rounded up to the alignment must fit, and its class's size must be a
// multiple of the alignment.
constexpr std::uint8_t small_class_by_rule(std::size_t size, std::size_t alignment) noexcept {
    if (alignment <= kBlockAlign) {
        if (size > kMaxSmall || !is_power_of_two(alignment)) return kNoClass;
        return kClassOfSize[size > alignment ? size : alignment];
    }
    if (!is_power_of_two(alignment) || alignment > kMaxSmall || size > kMaxSmall) return kNoClass;
    std::size_t r = size > alignment ? size : alignment;
    r = (r + alignment - 1) & ~(alignment - 1);
    if (r > kMaxSmall) return kNoClass;
    const std::uint8_t k = kClassOfSize[r];
    return (kClassSize[k] & (alignment - 1)) == 0 ? k : kNoClass;
}

}  // namespace detail

// The small-path test, applied alike when a block is allocated and freed.
// With this class table its last two conditions always hold (checked
// below), so a free needs no table and an allocation one lookup.
inline constexpr bool is_small(std::size_t size, std::size_t alignment) noexcept {
    return size <= kMaxSmall && alignment <= kMaxSmall && is_power_of_two(alignment);
}

// The class of a request that passed is_small.
inline constexpr std::uint8_t class_of_small(std::size_t size, std::size_t alignment) noexcept {
    const std::size_t r = size > alignment ? size : alignment;
    return kClassOfSize[(r + alignment - 1) & ~(alignment - 1)];
}

// The class index, or kNoClass when the request belongs to the large path.
inline constexpr std::uint8_t small_class(std::size_t size, std::size_t alignment) noexcept {
    return is_small(size, alignment) ? class_of_small(size, alignment) : kNoClass;
}

static_assert([] {
    for (std::size_t alignment = 1; alignment <= 2 * kMaxSmall; alignment *= 2) {
        for (std::size_t size = 0; size <= kMaxSmall + 1; ++size) {
            if (small_class(size, alignment) != detail::small_class_by_rule(size, alignment)) return false;
        }
    }
    for (std::size_t alignment : {0, 3, 24, 48, 100}) {
        for (std::size_t size : {0, 1, 64, 8192}) {
            if (small_class(size, alignment) != detail::small_class_by_rule(size, alignment)) return false;
        }
    }
    return true;
}());

// A block's size divides its offset in the page, tested with one multiply:
// for offsets below 2^16 and sizes below 2^14, d divides n exactly when
// (n * ceil(2^32 / d)) mod 2^32 < ceil(2^32 / d).
inline constexpr std::uint32_t block_magic(std::uint32_t block_size) noexcept { return 0xFFFFFFFFu / block_size + 1; }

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
    std::uint8_t reserved;
    std::uint32_t magic;  // block_magic(block_size); 0 while unformatted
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
    // Drawn when the segment is mapped and kept for as long as it is: the
    // key of a free block is this XOR the block's address.
    std::uintptr_t free_secret;
};
static_assert(sizeof(SegmentHeader) <= kPageSize);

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

// The page's block size divides `offset` (false while it is unformatted).
inline bool block_multiple(const Page* page, std::uint32_t offset) noexcept {
    return offset * page->magic < page->magic;
}

// True when `address`, which lies in the page, is where one of the first
// `carved` blocks starts: with the page's carved count, the only blocks a
// free may name (the tail past the last block is never carved). The one
// multiply gives the block's index too: for a multiple i of the block size,
// the product's high half is i. Another thread may pass the owner's count
// as it stands: it only grows while a block is out.
inline bool carved_block(const Page* page, std::uintptr_t address, std::uint64_t carved) noexcept {
    const std::uint64_t product = std::uint64_t{static_cast<std::uint16_t>(address)} * page->magic;
    return static_cast<std::uint32_t>(product) < page->magic && (product >> 32) < carved;
}

// The page's carved count, read by a thread that does not own it.
inline std::uint64_t carved_as_it_stands(const Page* page) noexcept { return read_as_it_stands(page->carved); }

// True when `address`, wherever it lies, is where one of the page's blocks
// starts: what a link of a free list or a remote-free chain must name. A
// page whose size is no multiple of its blocks' ends in a tail shorter than
// a block, and that tail starts none, even at a multiple.
inline bool block_of_page(const Page* page, std::uintptr_t address) noexcept {
    const std::uintptr_t offset = address - page_start(page);
    return offset <= kPageSize - page->block_size && block_multiple(page, static_cast<std::uint32_t>(offset));
}

// Formats a header in place: zeroed descriptors with their indexes, cleared
// owner, links, bitmaps and current flag; the mapping base and node as given,
// and a secret of its own.
void format_header(SegmentHeader* h, std::uintptr_t mapping_base, std::uint32_t node) noexcept;

// Resets a pooled empty segment for a new owner; keeps base, node and secret.
void reset_header(SegmentHeader* h) noexcept;

}  // namespace brannic_core
