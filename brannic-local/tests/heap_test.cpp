#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/free_check.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_core/options.hpp"
#include "brannic_core/poison.hpp"
#include "brannic_local/heap.hpp"
#include "brannic_local/thread_allocator.hpp"
#include "brannic_test/fresh_process.hpp"
#include "corvath/query.hpp"

namespace {

using namespace brannic_core;
using brannic_local::thread_alloc;
using brannic_local::thread_free;
using brannic_local::testing::current_heap;
using brannic_local::testing::SlotState;
using brannic_test::Checks;
using brannic_test::run_in_fresh_process;

constexpr std::size_t kBig = 8192;  // class 43: eight blocks per page
constexpr std::size_t kBigPerSegment = 8 * 31;

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

template <class F>
void on_fresh_thread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

const brannic_local::ThreadAllocator& heap() {
    const auto* h = current_heap().heap;
    if (h == nullptr) ADD_FAILURE() << "no heap on this thread";
    return *h;
}

TEST(Heap, ClassesByRequest) {
    struct Case {
        std::size_t size, alignment, block_size;
    };
    const Case cases[] = {{1, 64, 64}, {64, 64, 64}, {65, 64, 128}, {128, 64, 128},
                          {8192, 64, 8192}, {1, 16, 16}, {17, 8, 32}, {0, 16, 16}, {100, 4096, 4096}};
    for (const Case& c : cases) {
        void* p = thread_alloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(addr(p) % c.alignment, 0u);
        EXPECT_EQ(page_of(p)->block_size, c.block_size) << c.size << " @" << c.alignment;
        std::memset(p, 0x5A, c.size);
        thread_free(p, c.size, c.alignment);
    }
}

TEST(Heap, PageOfTheLargestClassFillsAfterEightBlocks) {
    on_fresh_thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 9; ++i) blocks.push_back(thread_alloc(kBig, 64));
        Page* first = page_of(blocks[0]);
        for (int i = 1; i < 8; ++i) EXPECT_EQ(page_of(blocks[i]), first);
        EXPECT_NE(page_of(blocks[8]), first);
        EXPECT_EQ(first->queue_state, QueueState::Full);
        EXPECT_EQ(first->used, 8u);
        EXPECT_EQ(page_of(blocks[8])->queue_state, QueueState::Available);
        for (void* b : blocks) thread_free(b, kBig, 64);
    });
}

TEST(Heap, RemoteFreesWaitForTheOwnersReclaim) {
    on_fresh_thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 8; ++i) blocks.push_back(thread_alloc(kBig, 64));
        Page* page = page_of(blocks[0]);
        std::thread([&] {
            for (int i = 0; i < 3; ++i) thread_free(blocks[i], kBig, 64);
        }).join();
        EXPECT_EQ(page->used, 8u);
        EXPECT_EQ(page->remote_free.load() >> 48, 3u);
        EXPECT_EQ(page->remote_free.load() & kPointerMask, addr(blocks[2]));
        // The exhausted page reclaims on the fast path and hands the last push out first.
        void* again = thread_alloc(kBig, 64);
        EXPECT_EQ(again, blocks[2]);
        EXPECT_EQ(page->used, 6u);
        EXPECT_EQ(page->remote_free.load(), 0u);
        EXPECT_EQ(heap().stats.remote_reclaimed, 3u);
        thread_free(again, kBig, 64);
        for (int i = 3; i < 8; ++i) thread_free(blocks[i], kBig, 64);
    });
}

// Fills `segments` whole segments with 8 KiB blocks and starts one more.
std::vector<void*> fill_segments(std::size_t segments) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < segments * kBigPerSegment + 1; ++i) blocks.push_back(thread_alloc(kBig, 64));
    return blocks;
}

TEST(Heap, EmptiedPagesLeaveTheirQueuesOnlyOutsideTheCurrentSegment) {
    on_fresh_thread([] {
        std::vector<void*> blocks = fill_segments(1);
        SegmentHeader* old_seg = segment_of(blocks.front());
        SegmentHeader* cur = segment_of(blocks.back());
        ASSERT_NE(old_seg, cur);
        EXPECT_EQ(heap().current, cur);
        // Outside the current segment a full page that empties goes to the free-page list.
        for (int i = 0; i < 8; ++i) thread_free(blocks[i], kBig, 64);
        EXPECT_EQ(page_of(blocks[0])->queue_state, QueueState::FreePages);
        EXPECT_EQ(old_seg->live_pages & page_bit(page_of(blocks[0])), 0u);
        // In the current segment an emptied page stays in its queue.
        thread_free(blocks.back(), kBig, 64);
        EXPECT_EQ(page_of(blocks.back())->queue_state, QueueState::Available);
        for (std::size_t i = 8; i + 1 < blocks.size(); ++i) thread_free(blocks[i], kBig, 64);
    });
}

TEST(Heap, OnlyPageOfAClassStaysWhenEmptiedOutsideTheCurrentSegment) {
    on_fresh_thread([] {
        void* small = thread_alloc(16, 16);  // a class-0 page in the first segment
        std::vector<void*> blocks = fill_segments(1);
        ASSERT_NE(segment_of(small), heap().current);
        thread_free(small, 16, 16);
        EXPECT_EQ(page_of(small)->queue_state, QueueState::Available);
        EXPECT_EQ(heap().available[0], page_of(small));
        for (void* b : blocks) thread_free(b, kBig, 64);
    });
}

// Holds the segments that earlier tests abandoned out of the pools for the
// length of a test, so that no heap adopts them meanwhile.
class AbandonedSetAside {
public:
    AbandonedSetAside() {
        for (std::size_t n = 0; n < brannic_arena::kNodeSlots; ++n) {
            for (SegmentHeader* s = brannic_arena::WRAPPER_BACKEND_POOLS.abandoned[n].take_all(); s != nullptr;) {
                SegmentHeader* below = reinterpret_cast<SegmentHeader*>(s->pool_link);
                aside_.push_back(s);
                s = below;
            }
        }
    }
    ~AbandonedSetAside() {
        for (SegmentHeader* s : aside_) brannic_arena::push_abandoned(s);
    }

private:
    std::vector<SegmentHeader*> aside_;
};

// Another thread frees blocks of the first of two used-up pages of 64-byte
// blocks in the current segment, and the owner's sweep takes them back
// while the page is in the full queue: an idle worker's sweep, or the one
// the slow path makes itself every 64th cold operation, when it finds the
// second page used up. The page stays where it is; the owner's next two
// pages' worth of allocations must still hand every such block out again
// before formatting fresh pages.
TEST(Heap, BlocksASweepTookBackServeTheirThreadAgain) {
    struct Case {
        const char* sweep;
        std::size_t freed;
    };
    const Case cases[] = {{"idle", 1024}, {"idle", 512}, {"slow path", 1024}, {"slow path", 512}};
    for (const Case& c : cases) {
        AbandonedSetAside aside;
        on_fresh_thread([&c] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2048; ++i) blocks.push_back(thread_alloc(64, 64));
            Page* first = page_of(blocks.front());
            ASSERT_EQ(page_of(blocks.back()), first + 1);
            ASSERT_EQ(first->queue_state, QueueState::Full);
            std::thread([&] {
                for (std::size_t i = 0; i < c.freed; ++i) thread_free(blocks[i], 64, 64);
            }).join();
            if (std::strcmp(c.sweep, "idle") == 0) {
                brannic_local::periodic_defragmentation_sweep();
                EXPECT_EQ(first->remote_free.load(), 0u) << c.sweep << " " << c.freed;
            } else {
                // The next cold operation is the 64th.
                const_cast<brannic_local::ThreadAllocator*>(current_heap().heap)->cold_ops = 63;
            }
            const std::uint64_t fresh_before = heap().stats.fresh_pages;
            std::vector<void*> again;
            std::size_t from_first = 0;
            for (int i = 0; i < 2048; ++i) {
                again.push_back(thread_alloc(64, 64));
                from_first += page_of(again.back()) == first;
            }
            EXPECT_EQ(from_first, c.freed) << c.sweep << " " << c.freed;
            EXPECT_EQ(heap().stats.fresh_pages - fresh_before, (2048 - c.freed + 1023) / 1024)
                << c.sweep << " " << c.freed;
            for (std::size_t i = c.freed; i < blocks.size(); ++i) thread_free(blocks[i], 64, 64);
            for (void* b : again) thread_free(b, 64, 64);
        });
    }
}

// Another thread frees blocks of the first of two used-up pages, and the
// owner's second page runs out: the slow path's scan of the full queue finds
// the frees either still pending on the first page's chain, where only the
// scan itself can take them back before the next sweep, or on its free list,
// where an idle worker's sweep left them. Either way the allocation is
// served from them rather than from a fresh page, and, while blocks are
// left, the page returns to the available queue, so that the owner's next
// allocations take the rest of them on the fast path.
TEST(Heap, RemoteFreesOnAFullPageServeTheSlowPathAndThenTheFastPath) {
    struct Case {
        std::size_t size, alignment, freed;
    };
    // One block, some, all but one and all of a page, in small and large classes.
    const Case cases[] = {{64, 64, 1},  {64, 64, 2},    {64, 64, 512},  {64, 64, 1024}, {16, 16, 4095},
                          {kBig, 64, 1}, {kBig, 64, 3}, {kBig, 64, 7}, {kBig, 64, 8}};
    for (const Case& c : cases) {
        for (const bool swept : {false, true}) {
            AbandonedSetAside aside;
            on_fresh_thread([&c, swept] {
                const std::string where = std::to_string(c.size) + " @" + std::to_string(c.alignment) + ", " +
                                          std::to_string(c.freed) + (swept ? " freed, swept" : " freed, pending");
                const std::uint8_t k = small_class(c.size, c.alignment);
                const std::size_t capacity = kClassCapacity[k];
                std::vector<void*> blocks;
                for (std::size_t i = 0; i < 2 * capacity; ++i) blocks.push_back(thread_alloc(c.size, c.alignment));
                Page* first = page_of(blocks.front());
                ASSERT_NE(page_of(blocks.back()), first) << where;
                ASSERT_EQ(first->queue_state, QueueState::Full) << where;
                ASSERT_EQ(page_of(blocks.back())->used, capacity) << where;
                std::thread([&] {
                    for (std::size_t i = 0; i < c.freed; ++i) thread_free(blocks[i], c.size, c.alignment);
                }).join();
                ASSERT_EQ(first->remote_free.load() >> 48, c.freed) << where;
                if (swept) brannic_local::periodic_defragmentation_sweep();
                auto* h = const_cast<brannic_local::ThreadAllocator*>(current_heap().heap);
                h->cold_ops = 0;  // no sweep of the heap's own before the allocations below
                const brannic_local::HeapStats before = h->stats;

                std::vector<void*> again{thread_alloc(c.size, c.alignment)};
                EXPECT_EQ(page_of(again[0]), first) << where;
                EXPECT_EQ(first->remote_free.load(), 0u) << where;
                const bool blocks_left = c.freed > 1;
                EXPECT_EQ(first->queue_state, blocks_left ? QueueState::Available : QueueState::Full) << where;
                EXPECT_EQ(h->available[k], blocks_left ? first : nullptr) << where;
                const std::uint64_t cold_ops = h->cold_ops;
                for (std::size_t i = 1; i < c.freed; ++i) again.push_back(thread_alloc(c.size, c.alignment));
                EXPECT_EQ(h->cold_ops, cold_ops) << where << ": slow path taken after the page was served";

                // The freed blocks, each once, and no page formatted for them.
                std::vector<void*> freed(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(c.freed));
                std::sort(freed.begin(), freed.end());
                std::vector<void*> served = again;
                std::sort(served.begin(), served.end());
                EXPECT_EQ(served, freed) << where;
                EXPECT_EQ(h->stats.fresh_pages, before.fresh_pages) << where;
                EXPECT_EQ(h->stats.pages_from_free_list, before.pages_from_free_list) << where;
                EXPECT_EQ(h->stats.remote_reclaimed - before.remote_reclaimed, swept ? 0 : c.freed) << where;

                for (std::size_t i = c.freed; i < blocks.size(); ++i) thread_free(blocks[i], c.size, c.alignment);
                for (void* b : again) thread_free(b, c.size, c.alignment);
            });
        }
    }
}

TEST(Heap, SweepKeepsThreeSegmentsAndReleasesTheRestToTheRetainedPool) {
    AbandonedSetAside aside;
    on_fresh_thread([] {
        std::vector<void*> blocks = fill_segments(4);
        EXPECT_EQ(heap().owned_count, 5u);
        // Reused segments may come from several node slots: count them all.
        auto retained = [] {
            std::uint64_t n = 0;
            for (auto c : brannic_arena::pool_counts().retained) n += c;
            return n;
        };
        const std::uint64_t before = retained();
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) thread_free(blocks[i], kBig, 64);
        brannic_local::periodic_defragmentation_sweep();
        EXPECT_EQ(heap().owned_count, 3u);
        EXPECT_EQ(heap().current, segment_of(blocks.back()));
        EXPECT_EQ(retained(), before + 2);
        thread_free(blocks.back(), kBig, 64);
    });
}

// Unmaps every retained segment, so that the next segment request reaches
// the abandoned pools.
void drain_retained_pools() {
    for (auto& pool : brannic_arena::WRAPPER_BACKEND_POOLS.retained) {
        SegmentHeader* s = pool.take_all();
        while (s != nullptr) {
            SegmentHeader* below = reinterpret_cast<SegmentHeader*>(s->pool_link);
            ASSERT_TRUE(brannic_backend::MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(s->mapping_base),
                                                                          kSegmentMapping));
            s = below;
        }
    }
}

TEST(Heap, ExitHandsLiveSegmentsToTheAbandonedPoolAndAnotherThreadAdoptsThem) {
    AbandonedSetAside aside;
    std::vector<void*> live;
    std::uint32_t slot = 0;
    const auto start = brannic_arena::pool_counts();
    on_fresh_thread([&] {
        for (int i = 0; i < 20; ++i) {
            void* p = thread_alloc(256, 64);
            std::memset(p, i, 256);
            live.push_back(p);
        }
        slot = segment_of(live[0])->node % brannic_arena::kNodeSlots;
    });
    auto counts = brannic_arena::pool_counts();
    ASSERT_EQ(counts.abandoned[slot], start.abandoned[slot] + 1);
    SegmentHeader* seg = segment_of(live[0]);
    EXPECT_EQ(seg->owner.load(), nullptr);
    // A free after the owner left is remote.
    thread_free(live[19], 256, 64);
    live.pop_back();
    EXPECT_NE(page_of(live[0])->remote_free.load(), 0u);

    drain_retained_pools();
    on_fresh_thread([&] {
        // Pin the search to the abandoned segment's node slot.
        corvath::query::cache::store_cached_node(slot);
        void* p = thread_alloc(64, 64);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap().stats.adopted_segments, 1u);
        EXPECT_EQ(segment_of(p), seg);
        EXPECT_EQ(seg->owner.load(), current_heap().heap);
        EXPECT_EQ(page_of(live[0])->used, 19u);  // the remote free was reclaimed
        for (std::size_t i = 0; i < live.size(); ++i) {
            const auto* bytes = static_cast<const unsigned char*>(live[i]);
            for (int b = 0; b < 256; ++b) ASSERT_EQ(bytes[b], i) << "block " << i;
            thread_free(live[i], 256, 64);
        }
        EXPECT_EQ(page_of(live[0])->used, 0u);
        thread_free(p, 64, 64);
    });
    EXPECT_EQ(brannic_arena::pool_counts().abandoned[slot], start.abandoned[slot]);
}

// Key destructors run in creation order after the allocator's own, which is
// created by the first allocation.
pthread_key_t late_key;
struct LateResult {
    SlotState state;
    bool served;
    bool outside_old_segment;
    SegmentHeader* old_segment;
};
LateResult late_result;

void late_destructor(void*) {
    late_result.state = current_heap().state;
    void* p = thread_alloc(64, 64);
    late_result.served = p != nullptr && page_of(p)->block_size == 0;
    late_result.outside_old_segment = segment_of(p) != late_result.old_segment;
    if (p != nullptr) {
        std::memset(p, 1, 64);
        thread_free(p, 64, 64);
    }
    brannic_local::periodic_defragmentation_sweep();  // a no-op now
}

TEST(Heap, AllocationAfterTheExitRoutineTakesTheLargePath) {
    void* kept = nullptr;
    on_fresh_thread([&] {
        kept = thread_alloc(64, 64);  // registers the allocator's key first
        late_result.old_segment = segment_of(kept);
        ASSERT_EQ(pthread_key_create(&late_key, late_destructor), 0);
        pthread_setspecific(late_key, &late_key);
    });
    EXPECT_EQ(late_result.state, SlotState::Destroyed);
    EXPECT_TRUE(late_result.served);
    EXPECT_TRUE(late_result.outside_old_segment);
    pthread_key_delete(late_key);
    thread_free(kept, 64, 64);
}

struct FreesAtThreadExit {
    void* block = nullptr;
    ~FreesAtThreadExit() {
        if (block != nullptr) thread_free(block, 512, 64);
    }
};

TEST(Heap, ThreadLocalDestructorsMayStillFree) {
    on_fresh_thread([] {
        thread_local FreesAtThreadExit holder;
        holder.block = thread_alloc(512, 64);
        ASSERT_NE(holder.block, nullptr);
        std::memset(holder.block, 3, 512);
    });
}

// Allocates one block more than a page of the class holds, so that the
// calling thread, which owns the page, takes its remote frees back.
void allocate_past_a_page(std::size_t size, std::size_t alignment) {
    const std::size_t blocks = kClassCapacity[small_class(size, alignment)] + 1;
    for (std::size_t i = 0; i < blocks; ++i) thread_alloc(size, alignment);
}

// How the allocator ends the process: an abort, or under AddressSanitizer,
// where a test's own use of a free block is reported first, any death.
bool allocator_death(int status) {
    if (kPoisoning) return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

// Each scenario keeps a second block live so that the first one's page
// never empties, and must end the process.
TEST(HeapDeath, CorruptionAndRepeatedFreesAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Scenario {
        const char* name;
        void (*run)(void* a);
    };
    const Scenario scenarios[] = {
        {"owner frees twice in a row", [](void* a) {
             thread_free(a, 64, 64);
             thread_free(a, 64, 64);
         }},
        {"another thread pushes the same block twice", [](void* a) {
             std::thread([a] {
                 thread_free(a, 64, 64);
                 thread_free(a, 64, 64);
             }).join();
         }},
        {"a free block's link points outside its page", [](void* a) {
             thread_free(a, 64, 64);
             *static_cast<std::uintptr_t*>(a) = 0x1234;
             thread_alloc(64, 64);
             thread_alloc(64, 64);
         }},
        {"a remote chain longer than its count", [](void* a) {
             std::thread([a] { thread_free(a, 64, 64); }).join();
             *static_cast<std::uintptr_t*>(a) = reinterpret_cast<std::uintptr_t>(a) + 64;
             reclaim_remote_frees(page_of(a), segment_of(a));
         }},
        {"a remote chain of more blocks than its page has out", [](void* a) {
             // Two blocks the owner freed, their keys in place, put in front
             // of another thread's free of a: three blocks, two out.
             void* c = thread_alloc(64, 64);
             void* d = thread_alloc(64, 64);
             thread_free(c, 64, 64);
             thread_free(d, 64, 64);
             std::thread([a] { thread_free(a, 64, 64); }).join();
             store_link(d, addr(c));
             store_link(c, addr(a));
             page_of(a)->remote_free.store(addr(d) | std::uint64_t{3} << 48);
             reclaim_remote_frees(page_of(a), segment_of(a));
         }},
        {"the header word before a large block is damaged", [](void*) {
             void* big = thread_alloc(100000, 64);
             static_cast<std::uintptr_t*>(big)[-1] += 4096;
             thread_free(big, 100000, 64);
         }},
        // Double frees in any order, and pointers that start no block.
        {"owner frees A, B, then A again", [](void* a) {
             void* b = thread_alloc(64, 64);
             thread_free(a, 64, 64);
             thread_free(b, 64, 64);
             thread_free(a, 64, 64);
         }},
        {"owner frees a block another thread freed", [](void* a) {
             std::thread([a] { thread_free(a, 64, 64); }).join();
             thread_free(a, 64, 64);
         }},
        // A free by another thread while the owner lives leaves the verdict
        // to the owner: these end when it allocates on.
        {"another thread frees a block its owner freed; the owner allocates on", [](void* a) {
             thread_free(a, 64, 64);
             std::thread([a] { thread_free(a, 64, 64); }).join();
             allocate_past_a_page(64, 64);
         }},
        {"another thread frees A, B, then A again; the owner allocates on", [](void* a) {
             void* b = thread_alloc(64, 64);
             std::thread([a, b] {
                 thread_free(a, 64, 64);
                 thread_free(b, 64, 64);
                 thread_free(a, 64, 64);
             }).join();
             for (int i = 0; i < 4096; ++i) thread_alloc(64, 64);
         }},
        {"two other threads free the same block", [](void* a) {
             std::thread([a] { thread_free(a, 64, 64); }).join();
             std::thread([a] { thread_free(a, 64, 64); }).join();
         }},
        {"another thread frees it, its owner takes it back and frees it", [](void* a) {
             std::thread([a] { thread_free(a, 64, 64); }).join();
             reclaim_remote_frees(page_of(a), segment_of(a));
             thread_free(a, 64, 64);
         }},
        {"another thread frees a block its owner freed; the owner empties its page outside the current segment "
         "and formats it again",
         [](void* a) {
             std::vector<void*> big;
             do {
                 big.push_back(thread_alloc(kBig, 64));
             } while (segment_of(big.back()) == segment_of(a));
             void* const* page = big.data();  // the first page of 8 KiB blocks, in a's segment
             thread_free(page[0], kBig, 64);
             std::thread([b = page[0]] { thread_free(b, kBig, 64); }).join();
             for (int i = 1; i < 8; ++i) thread_free(page[i], kBig, 64);
             thread_alloc(1024, 64);  // a class with no page yet takes the emptied one
         }},
        {"another thread frees it, its owner takes it back, another thread frees it; the owner allocates on",
         [](void* a) {
             std::thread([a] { thread_free(a, 64, 64); }).join();
             reclaim_remote_frees(page_of(a), segment_of(a));
             std::thread([a] { thread_free(a, 64, 64); }).join();
             allocate_past_a_page(64, 64);
         }},
        {"its owner frees it and exits, another thread frees it", [](void*) {
             void* b = nullptr;
             std::thread([&b] {
                 b = thread_alloc(64, 64);
                 thread_alloc(64, 64);  // its segment outlives the thread
                 thread_free(b, 64, 64);
             }).join();
             thread_free(b, 64, 64);
         }},
        {"another thread frees it after its owner exited, and again", [](void*) {
             void* b = nullptr;
             std::thread([&b] {
                 b = thread_alloc(64, 64);
                 thread_alloc(64, 64);
             }).join();
             thread_free(b, 64, 64);
             std::thread([b] { thread_free(b, 64, 64); }).join();
         }},
        {"a block past what its page has carved, holding a key of an earlier format", [](void* a) {
             auto* next = static_cast<std::uintptr_t*>(a) + 2 * 8;  // two blocks on
             while (reinterpret_cast<std::uintptr_t>(next) - page_start(page_of(a)) <
                    page_of(a)->carved * page_of(a)->block_size) {
                 next += 8;
             }
             next[1] = free_key(segment_of(next), next);
             thread_free(next, 64, 64);
         }},
        {"freed twice with its key overwritten between: the list hands it out twice", [](void* a) {
             thread_free(a, 64, 64);
             store_word(a, 1, 0);
             thread_free(a, 64, 64);
             thread_alloc(64, 64);
             thread_alloc(64, 64);
         }},
        {"owner frees a pointer into a block", [](void* a) { thread_free(static_cast<char*>(a) + 16, 64, 64); }},
        {"owner frees a pointer into a 48-byte block", [](void*) {
             void* b = thread_alloc(48, 16);
             thread_alloc(48, 16);
             thread_free(static_cast<char*>(b) + 16, 48, 16);
         }},
        {"another thread frees a pointer into a 48-byte block", [](void*) {
             void* b = thread_alloc(48, 16);
             thread_alloc(48, 16);
             std::thread([b] { thread_free(static_cast<char*>(b) + 32, 48, 16); }).join();
         }},
        // A 48-byte page holds 1365 blocks, the last at 65,472; 65,520 is a
        // multiple of 48 in its tail.
        {"owner frees the tail of a 48-byte page", [](void*) {
             void* b = thread_alloc(48, 16);
             thread_alloc(48, 16);
             thread_free(reinterpret_cast<void*>(page_start(page_of(b)) + 65520), 48, 16);
         }},
        {"another thread frees the tail of a 48-byte page", [](void*) {
             void* b = thread_alloc(48, 16);
             thread_alloc(48, 16);
             std::thread([b] { thread_free(reinterpret_cast<void*>(page_start(page_of(b)) + 65520), 48, 16); }).join();
         }},
        {"owner frees a block start its page has not carved", [](void* a) {
             thread_free(static_cast<char*>(a) + 8 * 64, 64, 64);
         }},
        {"another thread frees a block start its page has not carved", [](void* a) {
             std::thread([a] { thread_free(static_cast<char*>(a) + 8 * 64, 64, 64); }).join();
         }},
        {"a free list leads into a block", [](void* a) {
             void* live = thread_alloc(64, 64);
             thread_free(a, 64, 64);
             store_link(a, reinterpret_cast<std::uintptr_t>(live) + 16);
             thread_alloc(64, 64);
             thread_alloc(64, 64);
         }},
        {"owner frees a pointer 8 bytes into a block", [](void* a) {
             thread_free(static_cast<char*>(a) + 8, 64, 64);
         }},
        {"another thread frees a pointer into a block", [](void* a) {
             std::thread([a] { thread_free(static_cast<char*>(a) + 32, 64, 64); }).join();
         }},
        {"a free list leads to a block that is out", [](void* a) {
             void* live = thread_alloc(64, 64);
             thread_free(a, 64, 64);
             store_link(a, reinterpret_cast<std::uintptr_t>(live));
             thread_alloc(64, 64);
             thread_alloc(64, 64);
         }},
        {"a large block freed twice", [](void*) {
             void* big = thread_alloc(std::size_t{1} << 20, 64);
             thread_free(big, std::size_t{1} << 20, 64);
             thread_free(big, std::size_t{1} << 20, 64);
         }},
        {"a pointer into a large block, its header word copied before it", [](void*) {
             void* big = thread_alloc(std::size_t{1} << 20, 64);
             auto* words = static_cast<std::uintptr_t*>(big);
             words[8191] = words[-1];
             thread_free(words + 8192, std::size_t{1} << 20, 64);
         }},
    };
    for (const Scenario& s : scenarios) {
        EXPECT_EXIT(
            {
                void* a = thread_alloc(64, 64);
                void* keep = thread_alloc(64, 64);
                s.run(a);
                thread_free(keep, 64, 64);
                std::exit(0);
            },
            allocator_death, "")
            << s.name;
    }
}

// A block freed twice while it is still free, of every kind of class (the
// key is the last word of a 16-byte block), in each order of owner and
// other threads. A second free by another thread ends the process by the
// owner's next taking back of its page's remote frees, so the owner
// allocates on until its page runs out.
TEST(HeapDeath, SecondFreesOfAFreeBlockAbortInAnyThreadOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Request {
        std::size_t size, alignment;
    };
    const Request requests[] = {{16, 16}, {48, 16}, {160, 64}, {2560, 64}, {8192, 64}};
    using Free = void (*)(void*, std::size_t, std::size_t);
    const Free by_owner = [](void* p, std::size_t n, std::size_t al) { thread_free(p, n, al); };
    const Free by_other = [](void* p, std::size_t n, std::size_t al) {
        std::thread([=] { thread_free(p, n, al); }).join();
    };
    const std::pair<Free, Free> orders[] = {
        {by_owner, by_owner}, {by_owner, by_other}, {by_other, by_owner}, {by_other, by_other}};
    for (const Request& r : requests) {
        for (std::size_t o = 0; o < std::size(orders); ++o) {
            const auto [first, second] = orders[o];
            EXPECT_EXIT(
                {
                    void* a = thread_alloc(r.size, r.alignment);
                    void* keep = thread_alloc(r.size, r.alignment);
                    std::memset(a, 0x5A, r.size);
                    first(a, r.size, r.alignment);
                    second(a, r.size, r.alignment);
                    thread_free(keep, r.size, r.alignment);
                    allocate_past_a_page(r.size, r.alignment);
                    std::exit(0);
                },
                allocator_death, "")
                << r.size << " @" << r.alignment << ", order " << o;
        }
    }
}

// A block freed a second time by another thread while its owner lives, and
// each way the owner may go on that must end the process. The rows end with
// _Exit but the one whose owner calls exit(), so that nothing but the row's
// own continuation gives the verdict.
TEST(HeapDeath, RemoteSecondFreeEndsTheProcessWhenTheOwnerTakesItsFreesBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Eight 64-byte blocks of one page, A the first; `held` are those the
    // owner has not freed.
    struct Blocks {
        void* a;
        std::vector<void*> held;
    };
    const auto by_other = [](std::initializer_list<void*> frees) {
        std::thread([frees = std::vector<void*>(frees)] {
            for (void* p : frees) thread_free(p, 64, 64);
        }).join();
    };
    struct SecondFree {
        const char* name;
        void (*run)(Blocks& b, void (*by_other)(std::initializer_list<void*>));
    };
    const SecondFree second_frees[] = {
        // A lies under the later frees on the page's free list, so that no
        // allocation reaches it before the owner takes the chain back.
        {"the owner frees A and then three more blocks of its page, another thread frees A",
         [](Blocks& b, auto other) {
             for (int i = 0; i < 4; ++i) thread_free(b.held[i], 64, 64);
             b.held.erase(b.held.begin(), b.held.begin() + 4);
             other({b.a});
         }},
        {"the owner frees A, another thread frees A",
         [](Blocks& b, auto other) {
             thread_free(b.a, 64, 64);
             b.held.erase(b.held.begin());
             other({b.a});
         }},
        {"another thread frees A, another block, then A again",
         [](Blocks& b, auto other) {
             other({b.a, b.held[1], b.a});
             b.held.erase(b.held.begin(), b.held.begin() + 2);
         }},
    };
    const auto free_rest = [](Blocks& b) {
        for (void* p : b.held) thread_free(p, 64, 64);
        b.held.clear();
    };
    // Allocates until a block lands in another segment, which becomes the current one.
    const auto move_on = [](const Blocks& b) {
        while (segment_of(thread_alloc(kBig, 64)) == segment_of(b.a)) {
        }
    };
    struct Continuation {
        const char* name;
        bool on_a_thread;  // the owner is a thread that the row starts, not the main thread
        std::function<void(Blocks&)> run;
    };
    const Continuation continuations[] = {
        {"the owner returns from main through exit()", false, [](Blocks&) { std::exit(0); }},
        {"the owner sweeps (A's page in the current segment)", false,
         [](Blocks&) { brannic_local::periodic_defragmentation_sweep(); }},
        {"the owner frees the rest of the page and sweeps", false,
         [&](Blocks& b) {
             free_rest(b);
             brannic_local::periodic_defragmentation_sweep();
         }},
        {"the owner moves on to another segment and sweeps", false,
         [&](Blocks& b) {
             move_on(b);
             brannic_local::periodic_defragmentation_sweep();
         }},
        {"the owner frees the rest of the page, moves on to another segment and sweeps", false,
         [&](Blocks& b) {
             free_rest(b);
             move_on(b);
             brannic_local::periodic_defragmentation_sweep();
         }},
        {"the owner takes the page's remote frees back", false,
         [](Blocks& b) { reclaim_remote_frees(page_of(b.a), segment_of(b.a)); }},
        {"the owner's thread exits", true, [](Blocks&) {}},
    };
    for (const SecondFree& s : second_frees) {
        for (const Continuation& c : continuations) {
            EXPECT_EXIT(
                {
                    const auto owner = [&] {
                        Blocks b;
                        for (int i = 0; i < 8; ++i) b.held.push_back(thread_alloc(64, 64));
                        b.a = b.held[0];
                        s.run(b, by_other);
                        c.run(b);
                    };
                    if (c.on_a_thread) {
                        std::thread(owner).join();
                    } else {
                        owner();
                    }
                    std::_Exit(0);
                },
                allocator_death, "")
                << s.name << "; " << c.name;
        }
    }
}

// Under AddressSanitizer the heap's own free blocks are poisoned: a use
// after free is reported as it would be on the system heap.
TEST(HeapDeath, UseAfterFreeIsReportedUnderAddressSanitizer) {
    if (!kPoisoning) GTEST_SKIP() << "needs an AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Scenario {
        const char* name;
        void* (*freed)();
    };
    const Scenario scenarios[] = {
        {"freed by its owner", [] {
             void* a = thread_alloc(48, 16);
             thread_free(a, 48, 16);
             return a;
         }},
        {"freed by another thread", [] {
             void* a = thread_alloc(48, 16);
             std::thread([a] { thread_free(a, 48, 16); }).join();
             return a;
         }},
        {"freed after its owner exited", [] {
             void* a = nullptr;
             std::thread([&a] { a = thread_alloc(48, 16); }).join();
             thread_free(a, 48, 16);
             return a;
         }},
        {"a cached large block", [] {
             void* a = thread_alloc(100000, 64);
             thread_free(a, 100000, 64);
             return a;
         }},
    };
    for (const Scenario& s : scenarios) {
        EXPECT_DEATH(
            {
                auto* bytes = static_cast<volatile unsigned char*>(s.freed());
                bytes[40] = 1;
            },
            "use-after-poison")
            << s.name;
    }
    // The same block handed out again is whole and writable.
    void* a = thread_alloc(48, 16);
    thread_free(a, 48, 16);
    void* b = thread_alloc(48, 16);
    std::memset(b, 0xA5, 48);
    thread_free(b, 48, 16);
}

// ---- large blocks -----------------------------------------------------------

// Each case starts with no cached mapping, whatever ran before it.
class Large : public ::testing::Test {
protected:
    void SetUp() override { brannic_arena::GlobalHugePool::purge(); }
};

TEST_F(Large, BlockLiesAfterItsHeaderWithTheHeaderWordBeforeIt) {
    void* p = thread_alloc(8193, 64);
    ASSERT_NE(p, nullptr);
    auto header = reinterpret_cast<std::uintptr_t*>(p)[-1];
    EXPECT_EQ(header % kSegmentSize, 0u);
    EXPECT_EQ(addr(p), header + kPageSize);
    auto* h = reinterpret_cast<SegmentHeader*>(header);
    EXPECT_GE(large_mapping_length(h), 8193u + 65536u + kSegmentSize);
    EXPECT_EQ(large_requested_size(h), 8193u);
    EXPECT_EQ(brannic_arena::huge_bin(8193 + 65536 + kSegmentSize), 8u);
    std::memset(p, 7, 8193);
    thread_free(p, 8193, 64);
}

TEST_F(Large, FreedMappingsAreCachedAndReusedFromAnyThread) {
    const std::size_t slot = corvath::current_numa_node() % brannic_arena::kNodeSlots;
    void* p = thread_alloc(100000, 64);
    ASSERT_NE(p, nullptr);
    const auto header = reinterpret_cast<std::uintptr_t*>(p)[-1];
    const auto before_free = brannic_arena::pool_counts();
    const auto backend_before = brannic_backend::counters();
    thread_free(p, 100000, 64);
    EXPECT_EQ(brannic_arena::pool_counts().huge_cached[slot], before_free.huge_cached[slot] + 1);
    EXPECT_EQ(brannic_backend::counters().unmap_calls, backend_before.unmap_calls);
    on_fresh_thread([&] {
        corvath::query::cache::store_cached_node(static_cast<std::uint32_t>(slot));
        void* q = thread_alloc(90000, 64);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t*>(q)[-1], header);
        EXPECT_EQ(large_requested_size(reinterpret_cast<SegmentHeader*>(header)), 90000u);
        EXPECT_EQ(brannic_backend::counters().map_calls, backend_before.map_calls);
        thread_free(q, 90000, 64);
    });
}

TEST_F(Large, BinCapsAndUncachedSizes) {
    const std::size_t slot = corvath::current_numa_node() % brannic_arena::kNodeSlots;
    constexpr std::size_t kCount = 70;
    constexpr std::size_t kSize = std::size_t{1} << 20;  // bin 8 with its header and pad
    ASSERT_EQ(brannic_arena::huge_bin(kSize + kPageSize + kSegmentSize), 8u);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kCount; ++i) blocks.push_back(thread_alloc(kSize, 64));
    const auto before = brannic_backend::counters();
    for (void* b : blocks) thread_free(b, kSize, 64);
    // Each reaches less than half its mapping: the few past the cap stay too.
    const std::uint64_t kept = brannic_arena::huge_bin_cap(8) + brannic_arena::kOverCap;
    EXPECT_EQ(brannic_arena::pool_counts().huge_bin[slot][8], kept);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, kCount - kept);

    // Above 16 MiB nothing is cached: a fresh mapping, unmapped on free.
    const auto big_before = brannic_backend::counters();
    void* big = thread_alloc(std::size_t{20} << 20, 64);
    ASSERT_NE(big, nullptr);
    thread_free(big, std::size_t{20} << 20, 64);
    const auto big_after = brannic_backend::counters();
    EXPECT_EQ(big_after.map_calls - big_before.map_calls, 1u);
    EXPECT_EQ(big_after.unmap_calls - big_before.unmap_calls, 1u);
}

TEST_F(Large, InvalidRequestsGiveNull) {
    EXPECT_EQ(thread_alloc(std::size_t{1} << 63, 64), nullptr);
    EXPECT_EQ(thread_alloc(100, 3 << 10), nullptr);
    EXPECT_EQ(brannic_arena::allocate_large_or_huge(0, 64), nullptr);
    EXPECT_FALSE(brannic_arena::deallocate_large_or_huge(nullptr, nullptr));
    thread_free(nullptr, 100, 64);
}

// Size 0 is served on either path as on the small one, and any alignment
// whose mapping fits: fresh, and again from the cached mapping.
TEST_F(Large, ZeroSizesAndAlignmentsAboveTwoMebibytesAreServed) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const std::pair<std::size_t, std::size_t> requests[] = {
        {0, 8192},     {0, 16384},   {1, 16384},       {0, 4 * MiB},
        {100, 4 * MiB}, {3 * MiB, 8 * MiB}, {MiB, 64 * MiB}, {kBig, 2 * MiB},
    };
    for (const auto& [size, alignment] : requests) {
        for (int round = 0; round < 2; ++round) {
            auto* p = static_cast<unsigned char*>(thread_alloc(size, alignment));
            ASSERT_NE(p, nullptr) << size << " bytes aligned to " << alignment;
            EXPECT_EQ(addr(p) % alignment, 0u) << size << " bytes aligned to " << alignment;
            p[0] = 1;
            p[std::max<std::size_t>(size, 1) - 1] = 2;
            thread_free(p, size, alignment);
        }
    }
}

// No block is taken for freed while it is out, whatever its second word holds:
// a key found there only sends the free to look the block up.
TEST(Heap, FreesAreNotMisledByAKeyInTheCallersData) {
    const auto own_key = [](void* p) { static_cast<std::uintptr_t*>(p)[1] = free_key(segment_of(p), p); };
    void* a = thread_alloc(64, 64);
    void* b = thread_alloc(64, 64);
    own_key(a);
    thread_free(a, 64, 64);
    // b waits on its page's chain while c, keyed by its caller, is freed by
    // its owner; d, keyed, by another thread.
    void* c = thread_alloc(64, 64);
    void* d = thread_alloc(64, 64);
    std::thread([b] { thread_free(b, 64, 64); }).join();
    own_key(c);
    thread_free(c, 64, 64);
    own_key(d);
    std::thread([d] { thread_free(d, 64, 64); }).join();
    // A remote free taken back and handed out again holds no key.
    ASSERT_GE(reclaim_remote_frees(page_of(b), segment_of(b)), 2u);
    void* again[] = {thread_alloc(64, 64), thread_alloc(64, 64)};
    EXPECT_EQ(again[0], d);
    EXPECT_EQ(again[1], b);
    for (void* p : again) {
        EXPECT_NE(static_cast<std::uintptr_t*>(p)[1], free_key(segment_of(p), p));
        thread_free(p, 64, 64);
    }
    // A block of an exited thread's segment, which no heap owns: the free
    // claims the segment, looks at its lists and pushes the block.
    void* e = nullptr;
    void* e_keep = nullptr;
    on_fresh_thread([&] {
        e = thread_alloc(64, 64);
        e_keep = thread_alloc(64, 64);
    });
    ASSERT_EQ(segment_of(e)->owner.load(), nullptr);
    own_key(e);
    thread_free(e, 64, 64);
    EXPECT_EQ(segment_of(e)->owner.load(), nullptr);
    EXPECT_EQ(page_of(e)->remote_free.load() & kPointerMask, addr(e));
    thread_free(e_keep, 64, 64);
}

TEST_F(Large, BlockAlignedToTwoMebibytesIsFreedWithoutReadingItsOwnBytes) {
    const std::size_t slot = corvath::current_numa_node() % brannic_arena::kNodeSlots;
    for (std::size_t size : {std::size_t{100}, std::size_t{1} << 20}) {
        void* p = thread_alloc(size, kSegmentSize);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(addr(p) % kSegmentSize, 0u);
        // The block's first bytes are where a descriptor would be read from.
        std::memset(p, 0xFF, size);
        const auto before = brannic_arena::pool_counts();
        thread_free(p, size, kSegmentSize);
        EXPECT_EQ(brannic_arena::pool_counts().huge_cached[slot], before.huge_cached[slot] + 1);
    }
}

TEST_F(Large, MappingFailureGivesNull) {
    brannic_backend::testing::fail_next_mappings(1);
    EXPECT_EQ(thread_alloc(std::size_t{17} << 20, 64), nullptr);
    brannic_backend::testing::fail_next_mappings(0);
}

// The cases below need a process whose pools are still empty: each runs in
// a child process of its own.

TEST(FreshProcess, FirstSmallAllocationMapsASegmentAndCarvesPageOne) {
    run_in_fresh_process({}, [](Checks& check) {
        const auto maps = brannic_backend::counters().map_calls;
        void* p = thread_alloc(64, 64);
        check.that(p != nullptr, "allocated");
        if (p == nullptr) return;
        check.equal(addr(p) - addr(segment_of(p)), kPageSize, "offset in the segment");
        check.equal(page_of(p)->block_size, 64u, "block size");
        // One mapping for the chunk of heap records, one for the segment.
        check.equal(brannic_backend::counters().map_calls, maps + 2, "mappings");
        check.that(brannic_backend::counters().mapped_bytes >= kSegmentMapping, "a whole segment mapped");
        check.that(brannic_core::options::OPTIONS_INIT.load(), "options read");
        thread_free(p, 64, 64);
    });
}

TEST(FreshProcess, OptionsAreReadBeforeTheFirstMapping) {
    run_in_fresh_process({{"BRANNIC_MAX_RETAINED_SEGMENTS", " 0 "}, {"BRANNIC_ENABLE_HUGEPAGE_HINT", "False"}},
                         [](Checks& check) {
                             using namespace brannic_core::options;
                             check.that(!OPTIONS_INIT.load(), "options unread before any allocation");
                             check.equal(MAX_RETAINED_SEGMENTS.load(), 1024u, "default segments retained");
                             check.that(ENABLE_HUGEPAGE_HINT.load(), "default huge-page hint");
                             void* big = thread_alloc(100000, 64);  // the large path maps first
                             check.that(OPTIONS_INIT.load(), "options read by a large allocation");
                             check.equal(MAX_RETAINED_SEGMENTS.load(), 0u, "segments retained");
                             check.that(!ENABLE_HUGEPAGE_HINT.load(), "huge-page hint off");
                             std::thread([] { thread_free(thread_alloc(64, 64), 64, 64); }).join();
                             // With nothing retained, the exited thread's empty segment was unmapped.
                             std::uint64_t retained = 0;
                             for (auto n : brannic_arena::pool_counts().retained) retained += n;
                             check.equal(retained, 0u, "segments in the retained pool");
                             check.equal(brannic_backend::counters().unmap_calls, 1u, "unmappings");
                             thread_free(big, 100000, 64);
                         });
}

TEST(FreshProcess, WithoutASegmentASmallRequestIsServedAndFreedByTheLargePath) {
    run_in_fresh_process({}, [](Checks& check) {
        // A first thread maps the chunk of heap records; a second takes
        // its record from that chunk and finds no segment.
        thread_free(thread_alloc(64, 64), 64, 64);
        brannic_backend::testing::fail_next_mappings(1);
        void* p = nullptr;
        std::thread([&p] { p = thread_alloc(64, 64); }).join();
        check.that(p != nullptr, "allocated");
        if (p == nullptr) return;
        check.equal(page_of(p)->block_size, 0u, "served by the large path");
        check.equal(addr(p) % 64, 0u, "alignment");
        std::memset(p, 9, 64);
        const auto node = corvath::current_numa_node() % 16;
        const auto cached = brannic_arena::pool_counts().huge_cached[node];
        thread_free(p, 64, 64);
        check.equal(brannic_arena::pool_counts().huge_cached[node], cached + 1, "huge pages cached after the free");
    });
}

// exit() sweeps the calling thread's heap and leaves it in service: exit
// handlers that run after it (registered before the heap was) still
// allocate from their thread's pages, of the heap it had before exit(), and
// free what that thread allocated before exit() and what another thread
// freed meanwhile.
void* g_before_exit[2];
const brannic_local::ThreadAllocator* g_heap_before_exit;

extern "C" void allocate_after_the_exit_sweep() {
    // The sweep has taken the other thread's free back.
    if (page_of(g_before_exit[1])->remote_free.load() != 0) std::_Exit(3);
    void* p = thread_alloc(64, 64);
    const bool from_a_page = p != nullptr && page_of(p)->block_size == 64 &&
                             current_heap().heap == g_heap_before_exit &&
                             segment_of(p)->owner.load() == g_heap_before_exit;
    if (p != nullptr) {
        std::memset(p, 7, 64);
        thread_free(p, 64, 64);
    }
    thread_free(g_before_exit[0], 64, 64);
    std::_Exit(from_a_page ? 0 : 2);
}

TEST(FreshProcess, ExitHandlersAfterTheExitSweepStillAllocateAndFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(allocate_after_the_exit_sweep);
            for (void*& p : g_before_exit) p = thread_alloc(64, 64);
            g_heap_before_exit = current_heap().heap;
            std::thread([] { thread_free(g_before_exit[1], 64, 64); }).join();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FreshProcess, WithNoMemoryAtAllASmallRequestGivesNull) {
    run_in_fresh_process({}, [](Checks& check) {
        brannic_backend::testing::fail_next_mappings(2);
        void* p = thread_alloc(64, 64);
        void* q = thread_alloc(64, 64);  // memory is back
        check.that(p == nullptr, "null without memory");
        check.that(q != nullptr, "allocated once memory is back");
        if (q == nullptr) return;
        check.equal(page_of(q)->block_size, 64u, "block size");
        thread_free(q, 64, 64);
    });
}

// ---- pools across nodes -----------------------------------------------------

TEST(Pools, RetainedSegmentsComeFromTheNearestSlotAfterTheThreadsOwn) {
    // A thread on node 5 leaves an empty segment in the retained pool.
    on_fresh_thread([] {
        corvath::query::cache::store_cached_node(5);
        void* p = thread_alloc(64, 64);
        thread_free(p, 64, 64);
    });
    const auto counts = brannic_arena::pool_counts();
    std::size_t expected = brannic_arena::kNodeSlots;
    for (std::size_t step = 0; step < brannic_arena::kNodeSlots; ++step) {
        std::size_t slot = (2 + step) % brannic_arena::kNodeSlots;
        if (counts.retained[slot] != 0) {
            expected = slot;
            break;
        }
    }
    ASSERT_NE(expected, brannic_arena::kNodeSlots);
    on_fresh_thread([&] {
        corvath::query::cache::store_cached_node(2);
        const auto maps = brannic_backend::counters().map_calls;
        void* p = thread_alloc(64, 64);
        EXPECT_EQ(segment_of(p)->node % brannic_arena::kNodeSlots, expected);
        EXPECT_EQ(brannic_arena::pool_counts().retained[expected], counts.retained[expected] - 1);
        EXPECT_EQ(brannic_backend::counters().map_calls, maps);
        EXPECT_EQ(addr(p) - addr(segment_of(p)), kPageSize);  // reset: carved from page 1 again
        thread_free(p, 64, 64);
    });
}

TEST(Pools, LargeMappingsComeFromOtherNodesInAscendingOrder) {
    void* p = nullptr;
    std::uintptr_t header = 0;
    brannic_arena::GlobalHugePool::purge();  // so that node 5 maps afresh
    on_fresh_thread([&] {
        corvath::query::cache::store_cached_node(5);
        p = thread_alloc(300000, 64);
        ASSERT_NE(p, nullptr);
        header = reinterpret_cast<std::uintptr_t*>(p)[-1];
        EXPECT_EQ(reinterpret_cast<SegmentHeader*>(header)->node, 5u);
        thread_free(p, 300000, 64);
    });
    const auto counts = brannic_arena::pool_counts();
    ASSERT_EQ(counts.huge_bin[5][8], 1u);
    // A thread on node 2 finds nothing in slots 2 to 4 and reuses node 5's mapping.
    for (std::size_t slot = 2; slot < 5; ++slot) ASSERT_EQ(counts.huge_cached[slot], 0u);
    on_fresh_thread([&] {
        corvath::query::cache::store_cached_node(2);
        const auto maps = brannic_backend::counters().map_calls;
        void* q = thread_alloc(250000, 64);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t*>(q)[-1], header);
        EXPECT_EQ(brannic_backend::counters().map_calls, maps);
        // Freed, it goes back to its own node's pool.
        thread_free(q, 250000, 64);
        EXPECT_EQ(brannic_arena::pool_counts().huge_bin[5][8], 1u);
        EXPECT_EQ(brannic_arena::pool_counts().huge_cached[2], 0u);
    });
}

TEST(Pools, EveryThirtySecondMissQueriesTheNodeAgain) {
    on_fresh_thread([] {
        auto where = corvath::query_cpu_locality_os();
        if (!where || where->node == 9) GTEST_SKIP() << "no usable getcpu answer";
        corvath::query::cache::store_cached_node(9);
        static brannic_arena::GlobalSegmentPool empty[brannic_arena::kNodeSlots];
        for (int miss = 0; miss < 31; ++miss) {
            EXPECT_EQ(brannic_arena::GlobalSegmentPool::pop(empty), nullptr);
            ASSERT_EQ(corvath::current_numa_node(), 9u) << "after miss " << miss + 1;
        }
        EXPECT_EQ(brannic_arena::GlobalSegmentPool::pop(empty), nullptr);
        EXPECT_EQ(corvath::current_numa_node(), where->node);
    });
}

}  // namespace
