#include "brannic_arena/arena.hpp"

#include "brannic_backend/backend.hpp"
#include "brannic_core/options.hpp"
#include "brannic_core/poison.hpp"
#include "corvath/query.hpp"

namespace brannic_arena {

using brannic_backend::MemoryBackendWrapper;
using brannic_core::corruption;
using brannic_core::kAddressLimit;
using brannic_core::kPointerMask;
using brannic_core::kSegmentMapping;
using brannic_core::kSegmentSize;

constinit PoolSet WRAPPER_BACKEND_POOLS;

namespace {

constexpr std::uint8_t kNodeRequeryInterval = 31;

// Misses of the own node's pool since the node was last re-queried.
thread_local constinit std::uint8_t MISS_COUNT __attribute__((tls_model("initial-exec"))) = 0;

std::uintptr_t address(const SegmentHeader* h) noexcept { return reinterpret_cast<std::uintptr_t>(h); }
SegmentHeader* header_at(std::uintptr_t a) noexcept { return reinterpret_cast<SegmentHeader*>(a); }

// Counters changed only under a lock and read elsewhere as hints.
void add_locked(std::atomic<std::uint64_t>& counter, std::uint64_t delta) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
void sub_locked(std::atomic<std::uint64_t>& counter, std::uint64_t delta) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) - delta, std::memory_order_relaxed);
}

std::size_t node_slot_of_thread() noexcept { return corvath::current_numa_node() % kNodeSlots; }

std::uint64_t max_retained() noexcept {
    return brannic_core::options::MAX_RETAINED_SEGMENTS.load(std::memory_order_relaxed);
}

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

// ---- huge-page advice of large mappings ----------------------------------
// A block in a mapping the cache keeps is advised only on the 2 MiB pages it
// fills whole; the rest of its mapping, the header's page first, stays on
// small pages whatever the kernel's mode, or a later block of a few KiB
// taking the mapping would fault in a huge page for its first byte. A block
// too long for the cache is the mapping's only one: its body, from the
// boundary past the header's page, is advised on every page it fills at
// least half of, or writing it would take some 500 small-page faults per
// such page; the header's page stays on small pages, so that writing the
// header faults in one small page.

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

// A cached mapping taken for another block: the advice follows the new
// block, at no cost when it fills the same pages.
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
// A cached mapping keeps the pages its blocks wrote, up to its reach. A block
// takes one whose reach is at most twice its own end: it then holds at most
// about twice what it touches, and a block of about the same length as the
// mapping's earlier ones faults nothing in again. Blocks of other lengths in
// turn each find a mapping of their own in the cache, where giving back what
// lies past a shorter block would fault it all in again for the next longer
// one. Among the mappings that fit, the one that reaches least far beyond
// the block is taken, else the one that reaches farthest short of its end:
// the closest, so that blocks of many lengths live at once each keep to
// mappings of about their length.
//
// A mapping that reaches farther is passed over and counts it; once
// kPassesBeforeGivingBack requests passed it over while it lay in the cache,
// its pages have gone unused that long, and a block may take it and give
// back what lies past its own end, so that the cache does not keep the
// pages of blocks nobody allocates any more while shorter ones are mapped
// anew.

enum class Fit : std::uint8_t { None, Keeps, GivesBack, Grows, Holds };

// Where `request` would place its block in the cached mapping `entry`.
std::uintptr_t block_in(const SegmentHeader* entry, const LargeRequest& request) noexcept {
    const std::uintptr_t h = address(entry);
    if (request.offset != 0) return h + request.offset;
    return brannic_core::large_block_address(h, brannic_core::large_mapping_length(entry), request.alignment);
}

// The taken mapping's reach covers the new block, which ends `end` bytes
// from its header; what lies past a block that reaches less than half as
// far is given back first.
void settle_reach(SegmentHeader* header, std::uint64_t end) noexcept {
    const std::uint64_t reach = brannic_core::large_reach(header);
    std::uint8_t& passes = brannic_core::large_passes(header);
    const bool give_back = passes >= kPassesBeforeGivingBack;
    passes = 0;
    if (reach > 2 * end) {
        if (!give_back) return;
        // From an allocator page boundary: a multiple of the kernel's page size.
        const std::uint64_t from = (end + kLargeHeaderPad - 1) & ~std::uint64_t{kLargeHeaderPad - 1};
        if (from < reach) MemoryBackendWrapper::decommit(reinterpret_cast<void*>(address(header) + from), reach - from);
    } else if (reach >= end) {
        return;
    }
    brannic_core::set_large_reach(header, end);
}

// Everything past a large mapping's header page: where its block lies,
// whatever alignment placed it.
void set_block_area_poisoned(SegmentHeader* header, bool poisoned) noexcept {
    const std::uintptr_t begin = address(header) + kLargeHeaderPad;
    const std::uintptr_t end = header->mapping_base + brannic_core::large_mapping_length(header);
    if (end <= begin) return;
    if (poisoned) {
        brannic_core::poison(reinterpret_cast<void*>(begin), end - begin);
    } else {
        brannic_core::unpoison(reinterpret_cast<void*>(begin), end - begin);
    }
}

void release_to_retained_or_unmap(SegmentHeader* segment) noexcept {
    GlobalSegmentPool& pool = WRAPPER_BACKEND_POOLS.retained[segment->node % kNodeSlots];
    if (pool.count.load(std::memory_order_relaxed) < max_retained()) {
        pool.push(segment);
        return;
    }
    // A segment that cannot be unmapped is kept rather than lost.
    if (segment->mapping_base == 0 ||
        !MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(segment->mapping_base), kSegmentMapping)) {
        pool.push(segment);
    }
}

}  // namespace

// ---- stacks ----------------------------------------------------------------

void TaggedStack::push(SegmentHeader* entry) noexcept { push_chain(entry, entry); }

void TaggedStack::push_chain(SegmentHeader* first, SegmentHeader* last) noexcept {
    if (address(first) >= kAddressLimit) corruption();
    const std::uint64_t w = word_.load(std::memory_order_relaxed);
    last->pool_link = w & kPointerMask;
    word_.store(address(first) | ((w & ~kPointerMask) + kTagUnit), std::memory_order_release);
}

SegmentHeader* TaggedStack::pop() noexcept {
    const std::uint64_t w = word_.load(std::memory_order_acquire);
    SegmentHeader* top = header_at(w & kPointerMask);
    if (top == nullptr) return nullptr;
    const std::uintptr_t link = top->pool_link;
    if (link >= kAddressLimit) corruption();
    word_.store(link | ((w & ~kPointerMask) + kTagUnit), std::memory_order_release);
    top->pool_link = 0;
    return top;
}

SegmentHeader* TaggedStack::take_all() noexcept {
    const std::uint64_t w = word_.load(std::memory_order_acquire);
    word_.store((w & ~kPointerMask) + kTagUnit, std::memory_order_release);
    return header_at(w & kPointerMask);
}

// ---- segment pools --------------------------------------------------------

void GlobalSegmentPool::push(SegmentHeader* segment) noexcept {
    lock.lock();
    stack.push(segment);
    add_locked(count, 1);
    lock.unlock();
}

SegmentHeader* GlobalSegmentPool::try_pop() noexcept {
    SegmentHeader* segment = nullptr;
    lock.lock();
    if (count.load(std::memory_order_relaxed) != 0) {
        segment = stack.pop();
        if (segment != nullptr) sub_locked(count, 1);
    }
    lock.unlock();
    return segment;
}

SegmentHeader* GlobalSegmentPool::take_all() noexcept {
    lock.lock();
    SegmentHeader* top = stack.take_all();
    count.store(0, std::memory_order_relaxed);
    lock.unlock();
    return top;
}

SegmentHeader* GlobalSegmentPool::pop(GlobalSegmentPool (&pools)[kNodeSlots]) noexcept {
    std::size_t node = node_slot_of_thread();
    if (SegmentHeader* s = pools[node].try_pop()) return s;
    if (MISS_COUNT < kNodeRequeryInterval) {
        ++MISS_COUNT;
    } else {
        // The thread may have been moved: ask the kernel again now and then.
        MISS_COUNT = 0;
        if (auto where = corvath::query_cpu_locality_os()) {
            corvath::query::cache::store_cached_node(where->node);
            std::size_t fresh = where->node % kNodeSlots;
            if (fresh != node) {
                node = fresh;
                if (SegmentHeader* s = pools[node].try_pop()) return s;
            }
        }
    }
    for (std::size_t step = 1; step < kNodeSlots; ++step) {
        GlobalSegmentPool& pool = pools[(node + step) % kNodeSlots];
        // An unlocked look first: an empty remote pool is the common case.
        if (pool.count.load(std::memory_order_relaxed) == 0) continue;
        if (SegmentHeader* s = pool.try_pop()) return s;
    }
    return nullptr;
}

SegmentHeader* allocate_segment_from_pools() noexcept {
    if (SegmentHeader* s = GlobalSegmentPool::pop(WRAPPER_BACKEND_POOLS.retained)) {
        brannic_core::reset_header(s);
        return s;
    }
    return GlobalSegmentPool::pop(WRAPPER_BACKEND_POOLS.abandoned);
}

std::optional<InitializedSegment> initialize_allocated_segment(void* mapping, std::uint32_t node) noexcept {
    auto base = reinterpret_cast<std::uintptr_t>(mapping);
    if (base > UINTPTR_MAX - kSegmentSize) return std::nullopt;
    std::uintptr_t segment = (base + kSegmentSize - 1) & ~(kSegmentSize - 1);
    brannic_core::format_header(header_at(segment), base, node);
    return InitializedSegment{header_at(segment), base, segment, segment + kSegmentSize, base + kSegmentMapping};
}

void deallocate_segment(SegmentHeader* segment) noexcept { release_to_retained_or_unmap(segment); }

void push_abandoned(SegmentHeader* segment) noexcept {
    WRAPPER_BACKEND_POOLS.abandoned[segment->node % kNodeSlots].push(segment);
}

// ---- large blocks ---------------------------------------------------------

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

namespace {

// The closest cached mapping of one bin that fits `request` at least as well
// as `least`, taken off the bin; null when none does. Only a search that
// would take a mapping it reaches less than half as far into counts the
// passes of those it leaves.
SegmentHeader* take_from_bin(HugeBin& hb, const LargeRequest& request, Fit least) noexcept {
    if (hb.count.load(std::memory_order_relaxed) == 0) return nullptr;
    SegmentHeader* found = nullptr;
    SegmentHeader* found_above = nullptr;
    Fit found_fit = Fit::None;
    std::uint64_t found_reach = 0;
    hb.lock.lock();
    SegmentHeader* above = nullptr;
    for (SegmentHeader* e = hb.stack.top(); e != nullptr; above = e, e = TaggedStack::below(e)) {
        if (brannic_core::large_mapping_length(e) < request.length) continue;
        const std::uint64_t reach = brannic_core::large_reach(e);
        const std::uint64_t end = block_in(e, request) - address(e) + request.size;
        Fit fit = Fit::GivesBack;
        if (reach <= 2 * end) {
            fit = reach >= end ? Fit::Holds : Fit::Grows;
        } else if (least < Fit::Holds) {
            std::uint8_t& passes = brannic_core::large_passes(e);
            if (passes < kPassesBeforeGivingBack) ++passes;
            if (passes < kPassesBeforeGivingBack) {
                if (!request.bin_full) continue;
                fit = Fit::Keeps;
            }
        } else {
            continue;
        }
        if (fit < least || fit < found_fit) continue;
        // Of two that fit alike, the closer reach: the less held beyond
        // the block, or the less faulted in.
        if (fit == found_fit &&
            (fit == Fit::GivesBack || (fit == Fit::Grows ? reach <= found_reach : reach >= found_reach))) {
            continue;
        }
        found = e;
        found_above = above;
        found_fit = fit;
        found_reach = reach;
    }
    if (found != nullptr) {
        hb.stack.unlink(found, found_above);
        sub_locked(hb.count, 1);
        sub_locked(hb.bytes, brannic_core::large_mapping_length(found));
    }
    hb.lock.unlock();
    return found;
}

}  // namespace

SegmentHeader* GlobalHugePool::pop_from_node(const LargeRequest& request, std::size_t node, std::size_t bin) noexcept {
    GlobalHugePool& pool = WRAPPER_BACKEND_POOLS.huge[node];
    // Bins below the requested one never hold a long enough mapping. A bin
    // holds at most 64 entries (the caps of the bins that fill), each looked
    // at in place. A mapping that holds the block, in any bin, before one of
    // the block's own bin that it would fault pages into.
    for (std::size_t b = bin; b < kHugeBins; ++b) {
        if (SegmentHeader* e = take_from_bin(pool.bins[b], request, Fit::Holds)) return e;
    }
    for (std::size_t b = bin; b < kHugeBins; ++b) {
        if (SegmentHeader* e = take_from_bin(pool.bins[b], request, Fit::Keeps)) return e;
    }
    return nullptr;
}

namespace {

// The common cases of a cached block: one of the two mappings freed last in
// the request's own bin (one block size again, or two in turn) held a block
// that reached as far, give or take an allocator page (none fits closer);
// else nothing.
[[gnu::always_inline]] inline SegmentHeader* take_same_reach(const LargeRequest& request, std::size_t node,
                                                             std::size_t bin) noexcept {
    HugeBin& hb = WRAPPER_BACKEND_POOLS.huge[node].bins[bin];
    if (hb.count.load(std::memory_order_relaxed) == 0 || request.offset == 0) return nullptr;
    const auto same = [&request](const SegmentHeader* e) {
        return brannic_core::large_mapping_length(e) >= request.length &&
               brannic_core::large_reach(e) - (request.offset + request.size) < kLargeHeaderPad;
    };
    hb.lock.lock();
    SegmentHeader* e = hb.stack.top();
    if (e != nullptr && !same(e)) {
        SegmentHeader* second = TaggedStack::below(e);
        e = second != nullptr && same(second) ? (hb.stack.unlink(second, e), second) : nullptr;
    } else if (e != nullptr) {
        hb.stack.pop();
    }
    if (e != nullptr) {
        sub_locked(hb.count, 1);
        sub_locked(hb.bytes, brannic_core::large_mapping_length(e));
    }
    hb.lock.unlock();
    return e;
}

}  // namespace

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
                MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(e->mapping_base),
                                                 brannic_core::large_mapping_length(e));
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
    const std::size_t node = node_slot_of_thread();
    const bool above_cache = brannic_core::large_above_cache(request.length);
    const std::size_t bin = above_cache ? kHugeBins - 1 : huge_bin(request.length);
    request.bin_full = !above_cache && WRAPPER_BACKEND_POOLS.huge[node].bins[bin].count.load(std::memory_order_relaxed) >=
                                           huge_bin_cap(bin);

    for (std::size_t step = 0; step < kNodeSlots; ++step) {
        SegmentHeader* header = step == 0 && !above_cache ? take_same_reach(request, node, bin) : nullptr;
        if (header == nullptr) header = GlobalHugePool::pop_from_node(request, (node + step) % kNodeSlots, bin);
        if (header == nullptr) continue;
        set_block_area_poisoned(header, false);
        // A cached mapping was long enough for the block, so the block fits
        // below its end.
        const std::uintptr_t block = block_in(header, request);
        settle_reach(header, block - address(header) + size);
        readvise_pages(header, block, size);
        return place_large_block(header, block, size);
    }

    // A mapping the cache may keep is as long as its bin allows, so that it
    // can serve any later request of its bin whose block it fits (this costs
    // address space only). A mapping too long for the cache is mapped 4 MiB
    // longer: its body starts at the 2 MiB boundary past the header's page,
    // and the 2 MiB page its block ends in lies inside it wherever the
    // mapping starts.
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
    brannic_core::large_mapping_length(init->segment) = mapped;
    brannic_core::large_advised_pages(init->segment) = advised ? advice : 0;
    brannic_core::set_large_reach(init->segment, block - header + size);
    return place_large_block(init->segment, block, size);
}

SegmentHeader* large_block_header(const void* block, std::size_t alignment) noexcept {
    const std::uintptr_t word = reinterpret_cast<const std::uintptr_t*>(block)[-1];
    if (word == 0 || (word & (kSegmentSize - 1)) != 0) corruption();
    SegmentHeader* header = header_at(word);
    // Only where the large path places a block of this alignment in that
    // header's mapping (an address that wraps around places none).
    if (alignment != 0 && brannic_core::large_block_address(word, brannic_core::large_mapping_length(header), alignment) !=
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

    const std::uint64_t length = brannic_core::large_mapping_length(header);
    if (length == 0) {
        // A plain segment header.
        release_to_retained_or_unmap(header);
        return true;
    }
    // A block in use has a size; a cached mapping has none, so a second free
    // of its block (while the mapping is cached) is caught here.
    if (std::atomic_ref<std::uint64_t>(brannic_core::large_requested_size(header)).exchange(0) == 0) corruption();
    if (length <= kHugeCacheLimit) {
        const std::size_t b = huge_bin(length);
        GlobalHugePool& pool = WRAPPER_BACKEND_POOLS.huge[header->node % kNodeSlots];
        HugeBin& hb = pool.bins[b];
        if (hb.count.load(std::memory_order_relaxed) < huge_bin_cap(b)) {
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

// ---- fork -----------------------------------------------------------------

namespace {

// The locks in their fork order: retained pools, abandoned pools, then the
// huge bins node by node. Pool operations never hold two of them.
template <class F>
void for_each_pool_lock(F&& f) noexcept {
    for (GlobalSegmentPool& pool : WRAPPER_BACKEND_POOLS.retained) f(pool.lock);
    for (GlobalSegmentPool& pool : WRAPPER_BACKEND_POOLS.abandoned) f(pool.lock);
    for (GlobalHugePool& huge : WRAPPER_BACKEND_POOLS.huge) {
        for (HugeBin& hb : huge.bins) f(hb.lock);
    }
}

}  // namespace

void lock_pools_for_fork() noexcept {
    for_each_pool_lock([](SpinLock& l) { l.lock(); });
}

void unlock_pools_after_fork() noexcept {
    // Spin locks have no owner, so the order of release does not matter.
    for_each_pool_lock([](SpinLock& l) { l.unlock(); });
}

PoolCounts pool_counts() noexcept {
    PoolCounts c{};
    for (std::size_t n = 0; n < kNodeSlots; ++n) {
        c.retained[n] = WRAPPER_BACKEND_POOLS.retained[n].count.load(std::memory_order_relaxed);
        c.abandoned[n] = WRAPPER_BACKEND_POOLS.abandoned[n].count.load(std::memory_order_relaxed);
        const GlobalHugePool& huge = WRAPPER_BACKEND_POOLS.huge[n];
        c.huge_cached[n] = huge.cached_count();
        c.huge_cached_bytes[n] = huge.cached_bytes();
        for (std::size_t b = 0; b < kHugeBins; ++b) c.huge_bin[n][b] = huge.bins[b].count.load(std::memory_order_relaxed);
    }
    return c;
}

}  // namespace brannic_arena
