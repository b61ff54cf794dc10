#pragma once
// The process-wide side of the allocator: per-node pools of retained (empty)
// and abandoned (still live) segments, the per-node cache of large mappings,
// and the large-block path itself. Everything is indexed by node slot, the
// node id modulo 16; a thread looks in its own slot first.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "brannic_core/geometry.hpp"
#include "brannic_core/large_header.hpp"
#include "brannic_core/spin_lock.hpp"

namespace brannic_arena {

using brannic_core::SegmentHeader;

inline constexpr std::size_t kNodeSlots = 16;
inline constexpr std::size_t kHugeBins = 11;
using brannic_core::kHugeCacheLimit;
using brannic_core::kLargeHeaderPad;

using brannic_core::SpinLock;

// A stack of headers linked through their pool link; the word's high 16 bits
// count every change. Changed only under the owning pool's lock, so a plain
// atomic store publishes each change: a compare-and-swap could never fail.
class TaggedStack {
public:
    // What every change of the stack adds to the tag above the pointer bits.
    static constexpr std::uint64_t kTagUnit = std::uint64_t{1} << 48;
    void push(SegmentHeader* entry) noexcept;
    // Pushes first..last (already linked first -> ... -> last) as one chain.
    void push_chain(SegmentHeader* first, SegmentHeader* last) noexcept;
    SegmentHeader* pop() noexcept;
    SegmentHeader* top() const noexcept {
        return reinterpret_cast<SegmentHeader*>(word_.load(std::memory_order_acquire) & brannic_core::kPointerMask);
    }
    // The entry below `entry` (null at the bottom); a link of 2^48 or more
    // is corruption.
    static SegmentHeader* below(const SegmentHeader* entry) noexcept {
        if (entry->pool_link >= brannic_core::kAddressLimit) brannic_core::corruption();
        return reinterpret_cast<SegmentHeader*>(entry->pool_link);
    }
    // Takes `entry` out, `above` being the entry above it (null for the top).
    void unlink(SegmentHeader* entry, SegmentHeader* above) noexcept {
        if (above == nullptr) {
            pop();
            return;
        }
        above->pool_link = reinterpret_cast<std::uintptr_t>(below(entry));
        entry->pool_link = 0;
        word_.store(word_.load(std::memory_order_relaxed) + kTagUnit, std::memory_order_release);
    }
    // Empties the stack; returns its former top (entries stay linked).
    SegmentHeader* take_all() noexcept;
    std::uint64_t word() const noexcept { return word_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> word_{0};
};

struct GlobalSegmentPool {
    alignas(64) SpinLock lock;
    alignas(64) TaggedStack stack;
    alignas(64) std::atomic<std::uint64_t> count{0};
    alignas(64) std::atomic<std::uint64_t> decay_steps{0};  // kept for the decay step
    std::atomic<std::uint64_t> decay_unmapped{0};

    void push(SegmentHeader* segment) noexcept;
    SegmentHeader* try_pop() noexcept;
    // Takes the whole stack under the lock and zeroes the count.
    SegmentHeader* take_all() noexcept;

    // One segment from a set of 16 pools, the calling thread's node first.
    static SegmentHeader* pop(GlobalSegmentPool (&pools)[kNodeSlots]) noexcept;
};
static_assert(sizeof(GlobalSegmentPool) == 256);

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
    // Its size bin holds as many mappings as it keeps on the thread's node,
    // so a mapping of its own would be unmapped at its free.
    bool bin_full = false;
};

// Requests a cached mapping is passed over by (its blocks reached more than
// twice as far) before its pages are given back to the next one.
inline constexpr std::uint8_t kPassesBeforeGivingBack = 8;

// Counts are written under the lock and read without it as hints.
struct HugeBin {
    alignas(64) SpinLock lock;
    alignas(64) TaggedStack stack;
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

    // A cached mapping for `request` from bin `bin` or above: long enough,
    // and not holding more than twice what the block reaches, unless
    // requests passed it over often enough for its pages to be given back.
    static SegmentHeader* pop_from_node(const LargeRequest& request, std::size_t node, std::size_t bin) noexcept;
    // Unmaps every cached mapping of every node.
    static void purge() noexcept;
};

struct PoolSet {
    GlobalSegmentPool retained[kNodeSlots];
    GlobalSegmentPool abandoned[kNodeSlots];
    GlobalHugePool huge[kNodeSlots];
};

// Zero-initialised, never destroyed: nothing is torn down at exit.
extern constinit PoolSet WRAPPER_BACKEND_POOLS;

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

// ---- segments -------------------------------------------------------------

// A retained segment reset for a new owner, else an abandoned one as it is.
SegmentHeader* allocate_segment_from_pools() noexcept;

struct InitializedSegment {
    SegmentHeader* segment;
    std::uintptr_t lead_begin, lead_end;    // slack before the segment
    std::uintptr_t trail_begin, trail_end;  // slack after it
};
// Formats the 2 MiB-aligned segment inside a fresh 4 MiB mapping.
std::optional<InitializedSegment> initialize_allocated_segment(void* mapping, std::uint32_t node) noexcept;

// Retains a segment no heap owns any more, or unmaps it past the limit.
void deallocate_segment(SegmentHeader* segment) noexcept;
// Hands a segment that still holds live blocks to the pool of its node.
void push_abandoned(SegmentHeader* segment) noexcept;

// ---- large blocks ---------------------------------------------------------

// One mapping per block; its header and what the header holds:
// brannic_core/large_header.hpp. While the option is on, a block in a mapping
// the cache keeps is advised for huge pages on the 2 MiB pages it fills
// whole, a block too long for the cache on every page of its body (from the
// 2 MiB boundary past its header's page) that it fills at least half of; the
// rest of the mapping stays on small pages. A cached mapping is taken for a
// block that reaches at least half as far into it as its blocks did, the
// one whose reach is closest to the block's; a shorter block gets a mapping
// of its own (as long as its size bin allows) and leaves the cached one its
// pages, until requests have passed it over kPassesBeforeGivingBack times:
// then the next one takes it and gives back what lies past its own end.
void* allocate_large_or_huge(std::size_t size, std::size_t alignment) noexcept;
// With a null header it is read from the word before the block. True when
// the mapping was cached or unmapped. A block freed again while its mapping
// is cached is corruption.
bool deallocate_large_or_huge(void* block, SegmentHeader* header) noexcept;
// The header named by the word before a large block; a word that names none,
// or (for a non-zero alignment) a block not where the large path places one
// of that alignment, such as a pointer into a block, is corruption.
SegmentHeader* large_block_header(const void* block, std::size_t alignment) noexcept;

// ---- fork -----------------------------------------------------------------

// Every pool and bin lock, taken in one fixed order so that no other thread
// is inside a pool when the process forks; released in reverse, in the
// parent and in the child alike.
void lock_pools_for_fork() noexcept;
void unlock_pools_after_fork() noexcept;

// ---- inspection -----------------------------------------------------------

struct PoolCounts {
    std::uint64_t retained[kNodeSlots];
    std::uint64_t abandoned[kNodeSlots];
    std::uint64_t huge_cached[kNodeSlots];
    std::uint64_t huge_cached_bytes[kNodeSlots];
    std::uint64_t huge_bin[kNodeSlots][kHugeBins];
};
PoolCounts pool_counts() noexcept;

}  // namespace brannic_arena
