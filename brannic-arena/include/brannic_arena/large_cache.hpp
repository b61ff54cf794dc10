#pragma once
// The large-block path and its cache of freed mappings, per node slot and
// size bin.
//
// Every block above the small sizes gets a mapping of its own; where its
// header and the block lie in it: brannic_core/large_header.hpp. A mapping
// of up to kHugeCacheLimit bytes is as long as its size bin allows, so that
// any block of the bin fits any of the bin's mappings (this costs address
// space only); freed, it is cached with its pages in that bin of its node
// slot while the bin holds fewer than huge_bin_cap mappings, else unmapped.
// A longer mapping is its block's only one and is unmapped at its free.
//
// Which cached mapping a block takes. A cached mapping keeps the pages its
// blocks wrote, up to its farthest end: the farthest offset from its header
// that its blocks reached since its pages were last given back. A block
// whose own end lies `end` bytes into a mapping takes:
// 1. a mapping whose farthest end lies between `end` and 2 `end`: nothing
//    is faulted in, and the block holds at most about twice what it
//    touches. From the first bin, its own size bin or a higher one, that
//    has one: the one whose farthest end is closest to `end`, so that
//    blocks of many lengths live at once each keep to mappings of about
//    their length;
// 2. else, from the first bin from its own up that has any of these, in
//    this order:
//    - a mapping whose farthest end lies short of `end`, the one that
//      reaches farthest (the fewest pages faulted in);
//    - a mapping whose farthest end lies beyond 2 `end` that
//      kPassesBeforeGivingBack requests have passed over while it lay in
//      the cache: its pages have gone unused that long, and the block
//      gives back what lies past its own end (from the next allocator page
//      boundary). Until then a request passes such a mapping over and
//      counts it: blocks of other lengths in turn each keep a mapping,
//      where giving back what lies past a shorter block would fault it all
//      in again for the next longer one;
//    - while the block's own bin is full on its node, so that a mapping of
//      its own would be unmapped at its free and mapped and faulted in
//      anew every time: a mapping that reaches farther, the closest, lent
//      as it stands. It gives nothing back, holding pages the cache held
//      anyway, and stays on its bin's list of lent mappings until its
//      block is freed or the loan is found kept (below);
// 3. else it maps anew.
//
// A loan is short-lived or kept. Short-lived, the block is freed before its
// bin misses the mapping, which goes back to the cache with nothing faulted
// in. Kept, its bin stays one short, and a block of that bin that has to map
// anew while mappings of the bin are lent is the sign: every one of them
// gives back what lies past its block's end (from the next allocator page
// boundary), so that a kept block holds what it touches, and the bin lends
// no more while it is full: a much shorter block maps anew, as one that may
// be kept. The first such block freed into its still-full bin, unmapped
// since the bin has no room, shows that shorter blocks are short-lived again,
// and the bin lends again. The decay step too gives back what lies past
// every lent mapping's block. A loan is listed, given back and ended (by its
// block's free) only under its bin's lock, so no page is given back from
// under a block that took the mapping after the loan's block was freed.
//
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
    // Its size bin holds as many mappings as it keeps on the thread's node.
    bool bin_full = false;
    // And that bin lends a mapping reaching farther as it stands.
    bool lends = false;
};

// Requests that pass a cached mapping over before one gives its pages back.
inline constexpr std::uint8_t kPassesBeforeGivingBack = 8;

// Everything is written under the lock; counts, the first lent mapping and
// whether a loan was kept are read without it as hints.
struct HugeBin {
    alignas(64) brannic_core::SpinLock lock;
    alignas(64) HeaderStack stack;
    // Mappings of the bin lent as they stand, linked through their headers'
    // next and prev.
    std::atomic<SegmentHeader*> lent{nullptr};
    alignas(64) std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
    // A loan was found kept: while full, the bin lends no more.
    std::atomic<bool> loan_kept{false};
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
    // Every lent mapping of every node gives back what lies past its block.
    static void give_back_loans() noexcept;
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
