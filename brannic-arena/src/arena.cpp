/*
 * Keeps segments in per-node pools and hands them out again. A freed segment goes to the retained
 * pool of its node slot up to the MAX_RETAINED_SEGMENTS limit, and is unmapped past it; a segment
 * with live blocks goes to the abandoned pool. Segment allocation tries the retained pools before
 * the abandoned ones. Each search starts at the calling thread's slot and asks the OS for the
 * thread's node again after repeated misses. Fork takes every pool and huge-bin lock in one fixed
 * order.
 */
#include "brannic_arena/arena.hpp"

#include "brannic_backend/backend.hpp"
#include "brannic_core/options.hpp"
#include "corvath/query.hpp"
#include "pool_support.hpp"

namespace brannic_arena {

using brannic_backend::MemoryBackendWrapper;
using brannic_core::kSegmentMapping;
using brannic_core::kSegmentSize;
using pool_support::add_locked;
using pool_support::header_at;
using pool_support::sub_locked;

constinit PoolSet WRAPPER_BACKEND_POOLS;

namespace {

// MISS_COUNT climbs to this value and the miss after that re-queries, so the node is asked again
// on every 32nd miss.
constexpr std::uint8_t kNodeRequeryInterval = 31;

// Misses of the own node's pool since the node was last re-queried.
thread_local constinit std::uint8_t MISS_COUNT __attribute__((tls_model("initial-exec"))) = 0;

// Read at every free, so a changed option applies from the next one.
std::uint64_t max_retained() noexcept {
    return brannic_core::options::MAX_RETAINED_SEGMENTS.load(std::memory_order_relaxed);
}

}  // namespace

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
    // The entries stay linked through pool_link, so the caller walks them from the returned top.
    SegmentHeader* top = stack.take_all();
    count.store(0, std::memory_order_relaxed);
    lock.unlock();
    return top;
}

SegmentHeader* GlobalSegmentPool::pop(GlobalSegmentPool (&pools)[kNodeSlots]) noexcept {
    std::size_t node = pool_support::node_slot_of_thread(kNodeSlots);
    if (SegmentHeader* s = pools[node].try_pop()) return s;
    if (MISS_COUNT < kNodeRequeryInterval) {
        ++MISS_COUNT;
    } else {
        // The thread may have been moved: ask the kernel again now and then.
        MISS_COUNT = 0;
        // The answer also becomes the thread's cached node, and only a slot different from the one
        // just tried is tried again.
        if (auto where = corvath::query_cpu_locality_os()) {
            corvath::query::cache::store_cached_node(where->node);
            std::size_t fresh = where->node % kNodeSlots;
            if (fresh != node) {
                node = fresh;
                if (SegmentHeader* s = pools[node].try_pop()) return s;
            }
        }
    }
    // The other 15 slots in rising order, wrapping: from slot 14 the order is 15, 0, 1, …, 13.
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
        // A retained segment holds no blocks, so its header is reset for the new owner; an
        // abandoned one keeps its live blocks and header as they are.
        brannic_core::reset_header(s);
        return s;
    }
    return GlobalSegmentPool::pop(WRAPPER_BACKEND_POOLS.abandoned);
}

std::optional<InitializedSegment> initialize_allocated_segment(void* mapping, std::uint32_t node) noexcept {
    auto base = reinterpret_cast<std::uintptr_t>(mapping);
    // Rounding up would wrap past the top of the address space.
    if (base > UINTPTR_MAX - kSegmentSize) return std::nullopt;
    // Rounds up to 2 MiB: a base of 0x7f0000100000 gives a segment at 0x7f0000200000, leaving 1
    // MiB of slack before it and 1 MiB after it in the 4 MiB mapping.
    std::uintptr_t segment = (base + kSegmentSize - 1) & ~(kSegmentSize - 1);
    brannic_core::format_header(header_at(segment), base, node);
    return InitializedSegment{header_at(segment), base, segment, segment + kSegmentSize, base + kSegmentMapping};
}

void deallocate_segment(SegmentHeader* segment) noexcept {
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

void push_abandoned(SegmentHeader* segment) noexcept {
    WRAPPER_BACKEND_POOLS.abandoned[segment->node % kNodeSlots].push(segment);
}

// ---- fork -----------------------------------------------------------------

namespace {

// The locks in their fork order: retained pools, abandoned pools, then the
// huge bins node by node. Pool operations never hold two of them.
template <class F>
void for_each_pool_lock(F&& f) noexcept {
    // 16 retained, 16 abandoned and 16 × 11 huge-bin locks: 208 in all.
    for (GlobalSegmentPool& pool : WRAPPER_BACKEND_POOLS.retained) f(pool.lock);
    for (GlobalSegmentPool& pool : WRAPPER_BACKEND_POOLS.abandoned) f(pool.lock);
    for (GlobalHugePool& huge : WRAPPER_BACKEND_POOLS.huge) {
        for (HugeBin& hb : huge.bins) f(hb.lock);
    }
}

}  // namespace

void lock_pools_for_fork() noexcept {
    // Every caller takes the locks in the same order, so two threads forking at once cannot
    // deadlock on them.
    for_each_pool_lock([](SpinLock& l) { l.lock(); });
}

void unlock_pools_after_fork() noexcept {
    // Spin locks have no owner, so the order of release does not matter.
    for_each_pool_lock([](SpinLock& l) { l.unlock(); });
}

PoolCounts pool_counts() noexcept {
    // Counts are read relaxed and without locks, so slots and bins may be seen at different
    // moments.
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
