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

// Corruption and the frees that the free-block keys below and the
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

// ---- double frees -----------------------------------------------------------
// Every free block, on its page's free list or on its remote-free chain,
// holds a key in its second word: its segment's secret XOR its address. A
// block handed out has that word cleared, so a caller's data holds a key only
// by copying one out of a free block. Every free must name a block start
// that its page has carved; the fast paths then compare one word, and a free
// that finds the key leaves them to confirm. The lists are looked at only by
// a thread that no other thread can change them under (other threads' pushes
// only add in front of what it reads): the segment's owner, or a thread
// freeing into a segment that no heap owns, which claims it meanwhile (an
// adopting heap and the decay step wait). A free that finds the key in a
// segment that another heap owns gives no verdict: it pushes the block
// marked, keeping its first word, and the owner, when it takes that chain
// back, looks for the marked blocks on its own free list and twice in the
// chain. So no correct program is refused, whatever its data and however
// its threads race.
//
// What ends the process, and when:
// - a free of a block that is still free, by its owner, whoever freed it
//   first and whether or not the owner took its remote frees back: at that
//   free;
// - such a free by another thread while a heap owns the segment: when that
//   heap next takes the page's remote frees back (an allocation of the class
//   that finds the page used up, a defragmentation sweep, the owner's thread
//   exit), or sooner, when its allocation reaches the block on the page's
//   free list or it formats the page again; not at all if the owner releases
//   the emptied segment first. No block is handed out twice before that;
// - such a free by another thread while no heap owns the segment (its owner
//   exited and no heap adopted it): at that free, unless the decay step is
//   taking the segment's remote frees back just then (then at its next
//   taking back, or when a heap adopts the segment);
// - such a free by another thread into a page with no block out: at that
//   free;
// - a pointer that is not where a block that its page has carved starts
//   (into a block, into the page's tail past its last block, past what the
//   page has carved since it was formatted), or of 2^48 or more: at that
//   free;
// - an owner's free into a page with no block out: at that free;
// - a block pushed on the remote-free chain twice in a row: at that push;
// - a free list that leads outside its page, to no block start, or to a block
//   without its key (a block that is out, or a free block whose key was
//   overwritten): when the list hands that block out;
// - a remote-free chain with such a block, with a block twice or a block on
//   the page's free list, or whose length is not its count: when the owner
//   takes it back.
// What does not:
// - a second free after the block was handed out again, or racing its being
//   handed out again: it frees the new holder's block;
// - a free racing the first free of the same block on another thread, with
//   nothing ordering the two;
// - a free of a carved block start that holds no key and is not out (a
//   pointer to a block the caller was never given or gave back), unless its
//   owner frees it into a page with no block out;
// - a second free after the caller overwrote the key of the first: the
//   block is then on its free list twice, which ends the process only when
//   the list hands it out the second time.

// The key a free block of `segment` at `block` holds in its second word.
inline std::uintptr_t free_key(const SegmentHeader* segment, const void* block) noexcept {
    return segment->free_secret ^ reinterpret_cast<std::uintptr_t>(block);
}

// The second word of a block that may be free or out.
inline std::uintptr_t key_word(const void* block) noexcept { return peek_word(block, 1); }

// Set in a pointer of a remote-free chain (the page's word, or a link) that
// names a block a free pushed after it found the block's key in a page that
// another heap owns. Such a block keeps its first word, so that, were it
// still on the page's free list, the list stays whole, and holds its link in
// its second word, in place of its key; the owner looks for it on its own
// list when it takes the chain back. Blocks are 16-byte aligned, so the bit
// is free, and a marked pointer names no block start.
inline constexpr std::uintptr_t kKeyedPush = 1;

// The pointer after `entry` in a remote-free chain: the link in the second
// word of a block named by a marked pointer, else in its first.
inline std::uintptr_t chain_link(std::uintptr_t entry) noexcept {
    const auto* block = reinterpret_cast<const void*>(entry & ~kKeyedPush);
    return peek_word(block, (entry & kKeyedPush) != 0 ? 1 : 0);
}

// True when the page, read as it stands by any thread, has no block out.
// Sound against a racing owner: while a block is out its page's used count
// stays above 0.
inline bool no_block_out(const Page* page) noexcept { return read_as_it_stands(page->used) == 0; }

// True when `block` is on the page's free list or its remote-free chain.
// Only for a thread that no other can change the lists under: the owner, or
// the claimant of a segment that no heap owns.
bool on_free_lists(const Page* page, const void* block) noexcept;

// A segment that no heap owns, claimed while one free looks at its lists.
brannic_local::ThreadAllocator* claimed_owner() noexcept;
// Claims the segment when no heap owns it; false otherwise.
bool claim_unowned(SegmentHeader* segment) noexcept;
// Gives a claim up (unless the segment was reset for a new owner meanwhile).
void release_claim(SegmentHeader* segment) noexcept;
// Makes `owner` the owner of a segment that no heap owns, waiting out a claim.
void take_unowned(SegmentHeader* segment, brannic_local::ThreadAllocator* owner) noexcept;
// Keeps claims from being made across a fork (the lock that every claim holds).
void lock_claims_for_fork() noexcept;
void unlock_claims_after_fork() noexcept;

// Moves the page's remote frees onto its local free list and returns how many
// there were. Checks the chain against the page, the blocks' keys and the
// count, and, when it holds keyed pushes, against the page's free list; any
// mismatch is corruption. Only the segment's owner (or whoever holds the
// unowned segment) may call it.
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
// owner, links, bitmaps and current flag; the mapping base and node as given,
// and a secret of its own.
void format_header(SegmentHeader* h, std::uintptr_t mapping_base, std::uint32_t node) noexcept;

// Resets a pooled empty segment for a new owner; keeps base, node and secret.
void reset_header(SegmentHeader* h) noexcept;

}  // namespace brannic_core
