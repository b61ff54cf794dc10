#include "brannic_decay/decay.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <source_location>
#include <string>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/free_check.hpp"
#include "brannic_core/options.hpp"
#include "brannic_core/segment_sweep.hpp"
#include "corvath/query.hpp"
#include "support/fault.hpp"

namespace brannic_decay {

namespace {

using brannic_arena::GlobalSegmentPool;
using brannic_arena::kNodeSlots;
using brannic_arena::WRAPPER_BACKEND_POOLS;
using brannic_core::SegmentHeader;

std::atomic<bool> SPAWNED{false};
std::atomic<int> FAIL_NEXT_SPAWN{0};

std::uint64_t cadence_option() noexcept {
    return brannic_core::options::PURGE_CADENCE_MS.load(std::memory_order_relaxed);
}

void sleep_ms(std::uint64_t ms) noexcept {
    timespec left{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What the spawner hands the new thread; it lives on the spawner's stack
// until the thread has named itself.
struct Start {
    std::uint64_t cadence;
    std::atomic<bool> named{false};
};

void* decay_loop(void* arg) {
    auto* start = static_cast<Start*>(arg);
    std::uint64_t cadence = start->cadence;
    pthread_setname_np(pthread_self(), kThreadName);
    start->named.store(true, std::memory_order_release);
    start->named.notify_one();
    for (;;) {
        sleep_ms(cadence);
        decay_step();
        std::uint64_t next = cadence_option();
        if (next == 0) {
            // Hand the engine back, unless the cadence was set again meanwhile
            // and no other thread has taken it up.
            SPAWNED.store(false, std::memory_order_release);
            next = cadence_option();
            if (next == 0) return nullptr;
            bool expected = false;
            if (!SPAWNED.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return nullptr;
        }
        cadence = next;
    }
}

[[noreturn]] void spawn_fault(int error, std::source_location where = std::source_location::current()) noexcept {
    char text[128] = {};
    const char* reason = strerror_r(error, text, sizeof text);
    const std::string message = std::string("Failed to spawn brannic-decay thread: ") + reason + " (os error " +
                                std::to_string(error) + ")";
    // Raised inside an allocation, which cannot unwind: report and stop.
    support::report_fault(message, where);
    std::abort();
}

int spawn_detached(std::uint64_t cadence) noexcept {
    if (int injected = FAIL_NEXT_SPAWN.exchange(0, std::memory_order_relaxed)) return injected;
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return e;
    int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    Start start{cadence};
    pthread_t thread;
    if (e == 0) e = pthread_create(&thread, &attr, decay_loop, &start);
    pthread_attr_destroy(&attr);
    // The thread bears its name before the allocation that started it returns.
    if (e == 0) start.named.wait(false, std::memory_order_acquire);
    return e;
}

// Empties the abandoned pools: emptied segments are released, the others go
// back once the pools are drained (so that none is popped twice).
void drain_abandoned(StepCounts& counts) noexcept {
    SegmentHeader* kept = nullptr;  // linked through the owned-list link, unused while pooled
    while (SegmentHeader* segment = GlobalSegmentPool::pop(WRAPPER_BACKEND_POOLS.abandoned)) {
        // A free may be looking at its lists; none does while the step holds it.
        brannic_core::hold_for_decay(segment);
        const bool in_use = brannic_core::reclaim_segment(segment, [](brannic_core::Page*, std::uint64_t) {}) != 0;
        brannic_core::end_decay_hold(segment);
        if (in_use) {
            segment->next = kept;
            kept = segment;
            ++counts.abandoned_kept;
            continue;
        }
        segment->owner_check.store(nullptr, std::memory_order_relaxed);
        segment->next = nullptr;
        segment->prev = nullptr;
        brannic_arena::deallocate_segment(segment);
        ++counts.abandoned_released;
    }
    while (kept != nullptr) {
        SegmentHeader* next = kept->next;
        kept->next = nullptr;
        brannic_arena::push_abandoned(kept);
        kept = next;
    }
}

std::uint64_t unmap_retained() noexcept {
    std::uint64_t unmapped = 0;
    for (GlobalSegmentPool& pool : WRAPPER_BACKEND_POOLS.retained) {
        SegmentHeader* segment = pool.take_all();
        while (segment != nullptr) {
            // The link lives inside the mapping: read it before unmapping.
            auto* below = reinterpret_cast<SegmentHeader*>(segment->pool_link);
            if (segment->mapping_base == 0 ||
                !brannic_backend::MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(segment->mapping_base),
                                                                   brannic_core::kSegmentMapping)) {
                // Keep this one and the rest of the chain rather than lose them.
                while (segment != nullptr) {
                    below = reinterpret_cast<SegmentHeader*>(segment->pool_link);
                    pool.push(segment);
                    segment = below;
                }
                break;
            }
            ++unmapped;
            segment = below;
        }
    }
    return unmapped;
}

}  // namespace

void init_decay_engine() noexcept {
    const std::uint64_t cadence = cadence_option();
    if (cadence == 0) return;
    if (SPAWNED.exchange(true, std::memory_order_acq_rel)) return;
    if (int error = spawn_detached(cadence)) spawn_fault(error);
}

StepCounts decay_step() noexcept {
    StepCounts counts;
    drain_abandoned(counts);
    counts.retained_unmapped = unmap_retained();
    brannic_arena::GlobalHugePool::purge();

    GlobalSegmentPool& own = WRAPPER_BACKEND_POOLS.retained[corvath::current_numa_node() % kNodeSlots];
    own.decay_unmapped.fetch_add(counts.retained_unmapped, std::memory_order_relaxed);
    // Release: whoever sees the count also sees what the step did.
    own.decay_steps.fetch_add(1, std::memory_order_release);
    return counts;
}

bool decay_thread_running() noexcept { return SPAWNED.load(std::memory_order_acquire); }

namespace testing {

void fail_next_spawn(int error) noexcept { FAIL_NEXT_SPAWN.store(error, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace brannic_decay
