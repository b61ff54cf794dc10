#pragma once
// The large-block path and its cache of freed mappings, per node slot and
// size bin.
//
// Every block above the small sizes gets a mapping of its own; where its
// header and the block lie in it: brannic_core/large_header.hpp. A mapping
// of up to kHugeCacheLimit bytes is as long as its size bin allows, so that
// any block of the bin fits any of the bin's mappings (this costs address
// space only); freed, it may be cached with its pages in that bin of its
// node slot (the rule below). A longer mapping is its block's only one and
// is unmapped at its free.
//
// The cache's rule, stated once. A cached mapping keeps the pages its
// blocks wrote up to its farthest end, the farthest offset from its header
// that they reached since its pages were last given back. A block ending
// `end` bytes into a mapping takes, searching from its own size bin up:
// - from the first bin that has one, the mapping whose farthest end lies
//   in [end, 2 end], the closest to `end`: nothing is faulted in, and the
//   block holds at most twice what it touches;
// - else, from the first bin that has either: the mapping reaching farthest
//   short of `end` (the fewest pages faulted in), or else one reaching
//   beyond 2 `end` once kPassesBeforeGivingBack such requests have passed
//   over the bin's last cached mapping that reaches beyond their ends (then
//   every one under it is taken so too): it gives back what lies past the
//   block (from the next allocator page boundary). Until then their pages
//   wait for longer blocks: blocks of lengths in turn each keep a mapping,
//   and the long ones under it stay while long blocks still take it back;
// - else a new mapping.
// A freed mapping is cached in its bin while the bin holds fewer than
// huge_bin_cap + kOverCap mappings, at most huge_bin_cap of them reaching
// past half the bin's length; else it is unmapped. So when the cap's worth
// of long blocks is taken back every cycle, a few short blocks freed in
// between still find their mappings, each holding at most half a long
// one's pages. The decay step unmaps every cached mapping.

// Huge-page advice, while the option is on: a block in a mapping the cache
// keeps is advised only on the 2 MiB pages it fills whole; the rest of its
// mapping, the header's page first, stays on small pages whatever the
// kernel's mode, or a later block of a few KiB taking the mapping would
// fault in a huge page for its first byte. When a cached mapping is taken
// for another block the advice follows the new block. A block too long for
// the cache is its mapping's only one: its body, from the 2 MiB boundary
// past the header's page, is advised on every page it fills at least half
// of, or writing it would take some 500 small-page faults per such page;
// the header's page stays on small pages, so that writing the header faults
// in one small page.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "brannic_arena/header_stack.hpp"
#include "brannic_core/large_header.hpp"
#include "brannic_core/spin_lock.hpp"

namespace brannic_arena {

inline constexpr std::size_t kHugeBins = 11;
using brannic_core::kHugeCacheLimit;
using brannic_core::kLargeHeaderPad;

// A large block as the cache's search sees it: the mapping length it needs
// and where it ends in a mapping.
struct LargeRequest {
    std::size_t size;
    std::size_t alignment;
    std::size_t length;
    // The block's offset from the header in any cached mapping, when its
    // alignment alone sets it (up to 2 MiB); 0 when the header's address
    // does too.
    std::size_t offset = 0;
};

// Requests that pass a bin's last cached long mapping over before one gives
// its pages back: more than threads in step, each passing it over once or
// twice an item, make before the next item's long blocks take it back.
inline constexpr std::uint8_t kPassesBeforeGivingBack = 64;
// Mappings a bin caches beyond its cap, each reaching at most half its length.
inline constexpr std::uint64_t kOverCap = 4;

// Everything is written under the lock; counts are read without it as hints.
struct HugeBin {
    alignas(64) brannic_core::SpinLock lock;
    alignas(64) HeaderStack stack;
    alignas(64) std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
};
static_assert(sizeof(HugeBin) == 192);

struct GlobalHugePool {
    HugeBin bins[kHugeBins];

    // The node's cached mappings and their bytes, summed over its bins: kept
    // per bin so that a cached block costs one lock and no other atomic
    // read-modify-write.
    std::uint64_t cached_count() const noexcept;
    std::uint64_t cached_bytes() const noexcept;

    // The mapping `request` takes from one node's bins `bin` and above, by
    // the rule above; null when it takes none there.
    static SegmentHeader* pop_from_node(const LargeRequest& request, std::size_t node, std::size_t bin) noexcept;
    // Unmaps every cached mapping of every node.
    static void purge() noexcept;
};

// The huge-pool bin of a mapping of `length` bytes (at most 16 MiB). Inline:
// every large allocation and free asks.
inline constexpr std::size_t huge_bin(std::size_t length) noexcept {
    if (length <= (std::size_t{16} << 10)) return 0;
    return static_cast<std::size_t>(std::bit_width(length - 1)) - 14;
}
// The longest mapping of a bin.
inline constexpr std::size_t huge_bin_limit(std::size_t bin) noexcept { return std::size_t{16384} << bin; }
// Mappings a bin keeps per node.
inline constexpr std::uint64_t huge_bin_cap(std::size_t bin) noexcept {
    std::uint64_t cap = std::uint64_t{16384} >> bin;
    return cap < 1024 ? cap : 1024;
}

void* allocate_large_or_huge(std::size_t size, std::size_t alignment) noexcept;
// With a null header it is read from the word before the block. True when
// the mapping was cached or unmapped. A block freed again while its mapping
// is cached is corruption.
bool deallocate_large_or_huge(void* block, SegmentHeader* header) noexcept;
// The header named by the word before a large block; a word that names none,
// or (for a non-zero alignment) a block not where the large path places one
// of that alignment, such as a pointer into a block, is corruption.
SegmentHeader* large_block_header(const void* block, std::size_t alignment) noexcept;

}  // namespace brannic_arena
