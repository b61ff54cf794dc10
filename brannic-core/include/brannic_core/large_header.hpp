#pragma once
// The header of a large block's mapping, in one place: where the header and
// the block lie in the mapping, and what the header holds beyond the
// segment-header format.
//
// A block above the small sizes gets an anonymous mapping of its own. Its
// first 2 MiB boundary H holds a header formatted like a segment header, so
// that every descriptor a free may look at is there and says block size 0
// (pages 1 to 31: a large block never starts in page 0), and the 8 bytes
// before the block hold H. The block starts:
// - in a mapping of at most kHugeCacheLimit bytes, which the cache may keep
//   for later blocks of other lengths: at H + 64 KiB, rounded up to the
//   alignment;
// - in a longer one, which is its block's only one: one cache line before
//   the next boundary, at H + 2 MiB - 64 (rounded up to the alignment, so
//   above 64 at H + 2 MiB or later). Its body from H + 2 MiB on then starts
//   a huge page, and the header's own 2 MiB page stays on small pages: a
//   block nobody wrote holds two small pages (the header's, and the one with
//   the word before the block and its first 64 bytes), not a huge page that
//   writing the header would fault in, and writing its first bytes faults
//   nothing more in.
//
// The page-0 descriptor describes no page of blocks in a large header; its
// fields hold the mapping's own state instead:
// - block_size: the mapping's length (never 0: a plain segment's is);
// - used: the requested size of the block in use, 0 while the mapping is
//   cached (so a second free of a cached block is seen);
// - carved: the 2 MiB pages advised for huge pages, counted from H, as one
//   word: the first in the high half, how many in the low half, 0 for none;
// - free_head: the farthest end, the farthest offset from H that the
//   mapping's blocks reached since its pages were last given back: what it
//   may hold resident;
// - reserved: how many requests passed the cached mapping over since a block
//   last took it.
// Its remote-free word and magic stay 0, so a small free that names the
// header's page finds no block start.

#include <cstddef>
#include <cstdint>

#include "brannic_core/geometry.hpp"

namespace brannic_core {

// Mappings the cache keeps are at most this long.
inline constexpr std::size_t kHugeCacheLimit = std::size_t{16} << 20;
// Header to block in a mapping the cache keeps; the allocator's page, so a
// multiple of the kernel's.
inline constexpr std::size_t kLargeHeaderPad = kPageSize;
// What a block above the cache has on its header's 2 MiB page, with an
// alignment up to 64: one cache line.
inline constexpr std::size_t kLargeBodyLead = 64;

inline constexpr bool large_above_cache(std::uint64_t mapping_length) noexcept {
    return mapping_length > kHugeCacheLimit;
}

// Offset from the header at which the block's placement starts, before the
// alignment rounds it up.
inline constexpr std::size_t large_block_lead(std::uint64_t mapping_length) noexcept {
    return large_above_cache(mapping_length) ? kSegmentSize - kLargeBodyLead : kLargeHeaderPad;
}

// Where the block of alignment `alignment` lies in a mapping of
// `mapping_length` bytes whose header is at `header`; 0 when that would
// leave the address space.
inline std::uintptr_t large_block_address(std::uintptr_t header, std::uint64_t mapping_length,
                                          std::size_t alignment) noexcept {
    const std::size_t lead = large_block_lead(mapping_length);
    if (header > UINTPTR_MAX - lead - alignment) return 0;
    return (header + lead + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
}

inline std::uint64_t& large_mapping_length(SegmentHeader* h) noexcept { return h->pages[0].block_size; }
inline std::uint64_t large_mapping_length(const SegmentHeader* h) noexcept { return h->pages[0].block_size; }
inline std::uint64_t& large_requested_size(SegmentHeader* h) noexcept { return h->pages[0].used; }
inline std::uint64_t& large_advised_pages(SegmentHeader* h) noexcept { return h->pages[0].carved; }

inline std::uint64_t large_farthest_end(const SegmentHeader* h) noexcept {
    return reinterpret_cast<std::uintptr_t>(h->pages[0].free_head);
}
inline void set_large_farthest_end(SegmentHeader* h, std::uint64_t offset) noexcept {
    h->pages[0].free_head = reinterpret_cast<void*>(static_cast<std::uintptr_t>(offset));
}

inline std::uint8_t& large_passes(SegmentHeader* h) noexcept { return h->pages[0].reserved; }

}  // namespace brannic_core
