/*
 * Tests the purge pass and the decay thread against the pools and the backend counters. DecayStep
 * cases call decay_step directly in this process, after a SetUp pass that empties the pools, and
 * compare the counts from before and after. The helpers leave retained segments, cached large
 * mappings or abandoned segments for the pass to find. DecayThread cases run in fresh processes
 * with BRANNIC_PURGE_CADENCE_MS set, because the thread starts only when the options are first
 * read there, and they wait on step counters rather than on time.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_core/options.hpp"
#include "brannic_decay/decay.hpp"
#include "brannic_local/heap.hpp"
#include "brannic_test/fresh_process.hpp"
#include "corvath/query.hpp"

namespace {

using brannic_arena::kNodeSlots;
using brannic_arena::pool_counts;
using brannic_arena::PoolCounts;
using brannic_core::kSegmentMapping;
using brannic_core::page_of;
using brannic_core::segment_of;
using brannic_decay::decay_step;
using brannic_local::kHeapRecordChunk;
using brannic_local::thread_alloc;
using brannic_local::thread_free;
using brannic_test::Checks;
using brannic_test::run_in_fresh_process;

// Blocks of 8192 bytes fill a page with 8 blocks, and kBigPerSegment counts 8 per page over 31
// pages.
constexpr std::size_t kBig = 8192;
constexpr std::size_t kBigPerSegment = 8 * 31;
constexpr std::size_t kSmall = 256;
// A 1 MiB block is far above the largest small class, so it is served as a large mapping.
constexpr std::size_t kLarge = std::size_t{1} << 20;

template <std::size_t N>
std::uint64_t total(const std::uint64_t (&per_slot)[N]) {
    return std::accumulate(std::begin(per_slot), std::end(per_slot), std::uint64_t{0});
}

// Each step counts on the slot of the node its thread runs on, which may differ from step to step,
// so every slot is summed.
std::uint64_t steps_taken() {
    std::uint64_t n = 0;
    for (const auto& pool : brannic_arena::WRAPPER_BACKEND_POOLS.retained) n += pool.decay_steps.load();
    return n;
}

// Thread names of this process, from /proc/self/task/*/comm.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        // This skips the "." and ".." entries; a thread that ends before its comm file is read
        // yields no line and is left out.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

long decay_threads() {
    const auto names = thread_names();
    // The decay thread names itself before the spawn returns, so the count is already 1 right
    // after the first allocation that reads a non-zero cadence.
    return std::count(names.begin(), names.end(), std::string(brannic_decay::kThreadName));
}

template <class F>
void on_fresh_thread(F&& f) {
    // join returns only once the thread has fully exited, so whatever its exit hands to the pools
    // is there when the caller goes on.
    std::thread(std::forward<F>(f)).join();
}

// A thread fills `segments` segments with blocks, frees them and exits:
// its emptied segments go to the retained pool.
void leave_retained_segments(std::size_t segments) {
    on_fresh_thread([segments] {
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < segments * kBigPerSegment; ++i) blocks.push_back(thread_alloc(kBig, 64));
        for (void* b : blocks) thread_free(b, kBig, 64);
    });
}

// Leaves `count` large mappings in the huge pool of this thread's node.
void leave_cached_mappings(std::size_t count) {
    // These run on the calling thread, so the mappings are cached in the pool of its node.
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(thread_alloc(kLarge, 64));
    for (void* b : blocks) thread_free(b, kLarge, 64);
}

struct Abandoned {
    std::vector<void*> blocks;  // tagged with their index
};

// Threads that allocate `count` small blocks each and exit together, so that
// none adopts another's segment: each leaves one abandoned segment.
std::vector<Abandoned> abandon_segments(std::size_t threads, std::size_t count) {
    std::vector<Abandoned> out(threads);
    // Each thread waits at the barrier after allocating, so none can exit and abandon its segment
    // while another is still allocating.
    std::barrier all_allocated(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t i = 0; i < count; ++i) {
                void* p = thread_alloc(kSmall, 64);
                // Block i is filled with the low byte of i, which is what tags_intact compares
                // against.
                std::memset(p, static_cast<int>(i), kSmall);
                out[t].blocks.push_back(p);
            }
            all_allocated.arrive_and_wait();
        });
    }
    for (auto& th : pool) th.join();
    return out;
}

// The check starts at `from` so that blocks already freed are skipped.
bool tags_intact(const std::vector<void*>& blocks, std::size_t from) {
    for (std::size_t i = from; i < blocks.size(); ++i) {
        const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
        for (std::size_t b = 0; b < kSmall; ++b) {
            if (bytes[b] != static_cast<unsigned char>(i)) return false;
        }
    }
    return true;
}

// ---- one step at a time, in this process (no decay thread here) ---------------

class DecayStep : public ::testing::Test {
protected:
    void SetUp() override {
        // A running thread would change the pools while the counts are compared.
        ASSERT_FALSE(brannic_decay::decay_thread_running());
        decay_step();  // start from pools that hold only what the test leaves
        const PoolCounts c = pool_counts();
        // Any segment or mapping left over from an earlier test would distort the exact counts
        // below.
        ASSERT_EQ(total(c.retained) + total(c.huge_cached) + total(c.abandoned), 0u);
    }
};

TEST_F(DecayStep, UnmapsRetainedSegmentsAndPurgesCachedMappings) {
    leave_retained_segments(5);
    leave_cached_mappings(3);
    const PoolCounts before = pool_counts();
    const std::uint64_t retained = total(before.retained);
    // Retained segments are spread over node slots; the test needs at least two in all.
    ASSERT_GE(retained, 2u);
    ASSERT_EQ(total(before.huge_cached), 3u);
    const auto backend = brannic_backend::counters();
    const std::size_t own = corvath::current_numa_node() % kNodeSlots;
    const auto& own_pool = brannic_arena::WRAPPER_BACKEND_POOLS.retained[own];
    const std::uint64_t steps = own_pool.decay_steps.load();
    const std::uint64_t unmapped = own_pool.decay_unmapped.load();

    const auto counts = decay_step();
    EXPECT_EQ(counts.retained_unmapped, retained);
    const PoolCounts after = pool_counts();
    EXPECT_EQ(total(after.retained), 0u);
    EXPECT_EQ(total(after.huge_cached), 0u);
    EXPECT_EQ(total(after.huge_cached_bytes), 0u);
    const auto now = brannic_backend::counters();
    // One unmap per retained segment and one per cached mapping: with 5 retained segments and 3
    // mappings, that is 8 calls.
    EXPECT_EQ(now.unmap_calls - backend.unmap_calls, retained + 3);
    EXPECT_EQ(backend.mapped_bytes - now.mapped_bytes, retained * kSegmentMapping + total(before.huge_cached_bytes));
    // The calling thread's node slot records this step and its unmapped segments.
    EXPECT_EQ(own_pool.decay_steps.load(), steps + 1);
    EXPECT_EQ(own_pool.decay_unmapped.load(), unmapped + retained);
}

TEST_F(DecayStep, SegmentThatCannotBeUnmappedStaysRetainedWithTheRestOfItsChain) {
    leave_retained_segments(5);
    const std::size_t slot = [] {
        const PoolCounts c = pool_counts();
        // find_if returns the end when no slot holds two, which makes slot equal kNodeSlots and
        // fails the assertion below.
        return static_cast<std::size_t>(std::find_if(std::begin(c.retained), std::end(c.retained),
                                                     [](std::uint64_t n) { return n >= 2; }) -
                                        std::begin(c.retained));
    }();
    ASSERT_LT(slot, kNodeSlots);
    auto& pool = brannic_arena::WRAPPER_BACKEND_POOLS.retained[slot];
    const std::uint64_t held = pool.count.load();
    // The top of the stack has lost its mapping base: it and everything below stay.
    brannic_core::SegmentHeader* top = pool.try_pop();
    const std::uintptr_t base = top->mapping_base;
    top->mapping_base = 0;
    // Pushed back on top, it is the first segment that take_all hands to unmap_retained, whose
    // failure on a zero base pushes it and all below it back.
    pool.push(top);

    EXPECT_EQ(decay_step().retained_unmapped, 0u);
    EXPECT_EQ(pool.count.load(), held);

    top->mapping_base = base;
    // With the base restored, the next step unmaps the whole chain.
    EXPECT_EQ(decay_step().retained_unmapped, held);
    EXPECT_EQ(pool.count.load(), 0u);
}

TEST_F(DecayStep, AbandonedSegmentWithLiveBlocksStaysWithItsRemoteFreesReclaimed) {
    auto abandoned = abandon_segments(1, 20);
    std::vector<void*>& blocks = abandoned[0].blocks;
    brannic_core::Page* page = page_of(blocks[0]);
    // The allocating thread has exited, so each free goes onto the page's remote-free chain, whose
    // count sits above bit 48.
    for (std::size_t i = 0; i < 5; ++i) thread_free(blocks[i], kSmall, 64);  // remote: no owner
    ASSERT_EQ(page->remote_free.load() >> 48, 5u);
    ASSERT_EQ(total(pool_counts().abandoned), 1u);

    const auto counts = decay_step();
    EXPECT_EQ(counts.abandoned_kept, 1u);
    EXPECT_EQ(counts.abandoned_released, 0u);
    EXPECT_EQ(total(pool_counts().abandoned), 1u);
    EXPECT_EQ(page->remote_free.load(), 0u);
    // There are 20 blocks minus the 5 reclaimed from the chain.
    EXPECT_EQ(page->used, 15u);
    EXPECT_EQ(page->free_head, blocks[4]);  // the chain, last push first, heads the free list
    EXPECT_TRUE(tags_intact(blocks, 5));

    // Once its last block is freed the next step returns it to the system.
    for (std::size_t i = 5; i < blocks.size(); ++i) thread_free(blocks[i], kSmall, 64);
    const auto backend = brannic_backend::counters();
    const auto last = decay_step();
    EXPECT_EQ(last.abandoned_released, 1u);
    // The released segment goes to the retained pool, which the same step then unmaps, because
    // drain_abandoned runs before unmap_retained.
    EXPECT_EQ(last.retained_unmapped, 1u);
    EXPECT_EQ(total(pool_counts().abandoned), 0u);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - backend.unmap_calls, 1u);
}

// ---- the decay thread, in processes of their own ---------------------------------

TEST(DecayThread, AbsentWithoutACadence) {
    // A null value leaves the variable unset, and "-5" does not parse, so neither sets a cadence.
    for (const char* cadence : {static_cast<const char*>(nullptr), "0", "-5"}) {
        run_in_fresh_process({{"BRANNIC_PURGE_CADENCE_MS", cadence}}, [](Checks& check) {
            thread_free(thread_alloc(64, 64), 64, 64);
            check.that(!brannic_decay::decay_thread_running(), "no engine");
            check.equal(decay_threads(), 0, "threads named brannic-decay");
        });
    }
}

TEST(DecayThread, ReturnsPooledMemoryWithinAFewCadences) {
    run_in_fresh_process({{"BRANNIC_PURGE_CADENCE_MS", "20"}}, [](Checks& check) {
        check.equal(decay_threads(), 0, "threads named brannic-decay before the options are read");
        void* mine = thread_alloc(64, 64);  // reads the options
        check.equal(decay_threads(), 1, "threads named brannic-decay");
        check.that(brannic_decay::decay_thread_running(), "engine running");

        leave_retained_segments(5);
        leave_cached_mappings(3);
        // The first segment keeps 15 live blocks and must survive, while the second is freed whole
        // and must be released.
        auto abandoned = abandon_segments(2, 20);
        std::vector<void*>& live = abandoned[0].blocks;
        for (std::size_t i = 0; i < 5; ++i) thread_free(live[i], kSmall, 64);
        for (void* p : abandoned[1].blocks) thread_free(p, kSmall, 64);

        // Bounded by steps, not by time: two full steps after the set-up.
        const std::uint64_t start = steps_taken();
        // The wait is capped at 3000 sleeps of 5 ms, that is 15 seconds.
        for (int i = 0; i < 3000 && steps_taken() < start + 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        check.that(steps_taken() >= start + 2, "two steps ran");

        const PoolCounts c = pool_counts();
        check.equal(total(c.retained), 0u, "retained segments");
        check.equal(total(c.huge_cached), 0u, "cached large mappings");
        // Only the segment with live blocks remains abandoned.
        check.equal(total(c.abandoned), 1u, "abandoned segments");
        const brannic_core::Page* page = page_of(live[5]);
        check.equal(page->remote_free.load(), 0u, "remote-free word of the surviving segment");
        check.equal(page->used, 15u, "blocks in use on the surviving segment");
        check.that(tags_intact(live, 5), "live blocks intact");
        // What stays mapped: this thread's segment, the surviving one and
        // the chunk of heap records, which is never given back.
        check.equal(brannic_backend::counters().mapped_bytes, 2 * kSegmentMapping + kHeapRecordChunk, "mapped bytes");

        // Everything is freed so that the child ends with no live blocks.
        for (std::size_t i = 5; i < live.size(); ++i) thread_free(live[i], kSmall, 64);
        thread_free(mine, 64, 64);
    });
}

TEST(DecayThread, EndsWhenTheCadenceIsClearedAndStartsAgain) {
    run_in_fresh_process({{"BRANNIC_PURGE_CADENCE_MS", "5"}}, [](Checks& check) {
        thread_free(thread_alloc(64, 64), 64, 64);
        check.equal(decay_threads(), 1, "threads named brannic-decay");
        auto& cadence = brannic_core::options::PURGE_CADENCE_MS;
        // After its next step, the loop reads zero, clears SPAWNED and returns.
        cadence.store(0);
        // The wait is capped at 2000 sleeps of 5 ms.
        for (int i = 0; i < 2000 && decay_threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        check.that(!brannic_decay::decay_thread_running(), "engine handed back");
        check.equal(decay_threads(), 0, "threads named brannic-decay after clearing");

        cadence.store(5);
        // SPAWNED was cleared, so this spawns a new thread, and the spawn waits until the thread
        // is named.
        brannic_decay::init_decay_engine();
        check.equal(decay_threads(), 1, "threads named brannic-decay after a restart");
    });
}

// Threads map, fill and free each other's blocks while the thread unmaps
// pooled memory: a range it unmaps may be mapped again at once, and a block
// there must be writable as soon as it is handed out (under the address
// sanitizer, no poisoning of the old mapping may survive into the new one).
TEST(DecayThread, FreshBlocksAreWritableWhileTheThreadUnmaps) {
    run_in_fresh_process({{"BRANNIC_PURGE_CADENCE_MS", "10"}}, [](Checks& check) {
        thread_free(thread_alloc(64, 64), 64, 64);  // reads the options
        constexpr std::size_t kThreads = 4;
        constexpr std::size_t kPerThread = 40;
        // The sizes cover small classes, a size between the small classes and 1 MiB, and large
        // mappings, so segments and cached mappings are both churned.
        constexpr std::size_t kSizes[] = {64, 1024, kBig, 100000, kLarge};
        std::atomic<bool> intact{true};
        const std::uint64_t start = steps_taken();
        int rounds = 0;
        // At least 20 rounds run, and more until 100 steps have passed, with 2000 rounds at most.
        for (; rounds < 2000 && (rounds < 20 || steps_taken() < start + 100); ++rounds) {
            std::vector<std::vector<std::pair<void*, std::size_t>>> made(kThreads);
            std::barrier all_filled(static_cast<std::ptrdiff_t>(kThreads));
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (std::size_t i = 0; i < kPerThread; ++i) {
                        const std::size_t size = kSizes[i % std::size(kSizes)];
                        void* p = thread_alloc(size, 64);
                        std::memset(p, static_cast<int>(t + 1), size);
                        made[t].emplace_back(p, size);
                    }
                    all_filled.arrive_and_wait();
                    // Each thread checks and frees the blocks of the next thread, whose tag is
                    // that thread's index plus one; with 4 threads, thread 3 checks thread 0's
                    // blocks for tag 1.
                    const auto tag = static_cast<unsigned char>((t + 1) % kThreads + 1);
                    for (auto [p, size] : made[(t + 1) % kThreads]) {
                        const auto* bytes = static_cast<const unsigned char*>(p);
                        // Only the first and last bytes are checked; a block that is not writable
                        // would already have failed at the memset.
                        if (bytes[0] != tag || bytes[size - 1] != tag) intact.store(false);
                        thread_free(p, size, 64);
                    }
                });
            }
            for (auto& th : threads) th.join();
        }
        check.that(intact.load(), "every block kept its bytes until another thread freed it");
        check.that(steps_taken() >= start + 100, "100 steps ran meanwhile (rounds: " + std::to_string(rounds) + ")");
    });
}

TEST(DecayThreadDeath, FailedSpawnIsAnInternalFault) {
    // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
    // options are read there for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first allocation reads the cadence of 50 and starts the engine; the injected EAGAIN
    // makes the spawn fail, and spawn_fault reports strerror's text for it and aborts.
    EXPECT_DEATH(
        {
            setenv("BRANNIC_PURGE_CADENCE_MS", "50", 1);
            brannic_decay::testing::fail_next_spawn(EAGAIN);
            thread_alloc(64, 64);
        },
        "Failed to spawn brannic-decay thread: Resource temporarily unavailable");
}

}  // namespace
