/*
 * Tests ConcurrentHashMap through get_or_insert_with. Keys spread over a power-of-two number of
 * segments, and make runs once per key even under a race. A segment blocked inside make leaves the
 * other segments usable. An exception from make poisons only its own segment, whose later calls
 * return SegmentPoisoned; key_in_segment picks keys by segment.
 */
#include "sorvan_sync/concurrent_hash_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Map = sorvan_sync::ConcurrentHashMap<std::uint64_t, std::shared_ptr<int>>;
using sorvan_sync::SegmentPoisoned;

// The first key after `from` whose segment is (or, with `same` false, is not) s.
std::uint64_t key_in_segment(const Map& map, std::size_t s, std::uint64_t from = 0, bool same = true) {
    // Returns the first key from `from` upward that is in segment s, or, with same false, the
    // first one outside it.
    for (std::uint64_t k = from;; ++k) {
        if ((map.segment_index(k) == s) == same) return k;
    }
}

// Each of the 16 segments must receive at least one of 1000 consecutive keys.
TEST(ConcurrentHashMap, SegmentIndexIsBelowCountAndSpreads) {
    const auto map = Map::with_segments(16);
    EXPECT_EQ(map.segment_count(), 16u);
    std::vector<int> seen(16);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        const std::size_t s = map.segment_index(k);
        ASSERT_LT(s, 16u);
        ++seen[s];
    }
    for (int n : seen) EXPECT_GT(n, 0);
}

// The second call for 42 must return the stored pointer without running make; key 43 runs make
// again, so its value is 2.
TEST(ConcurrentHashMap, InsertsOnceAndReturnsTheStoredValue) {
    auto map = Map::with_segments(4);
    int calls = 0;
    auto make = [&] { return std::make_shared<int>(++calls); };
    const auto first = map.get_or_insert_with(42, make);
    ASSERT_TRUE(first.ok());
    const auto second = map.get_or_insert_with(42, make);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(*map.get_or_insert_with(43, make).value(), 2);
}

// In each of 50 rounds, eight threads freed together by the latch race on key 7; exactly one make
// may run, and every thread must get the same pointer.
TEST(ConcurrentHashMap, MakeRunsOnceUnderARaceOnOneKey) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        auto map = Map::with_segments(16);
        std::atomic<int> calls{0};
        std::latch start(kThreads);
        std::vector<std::shared_ptr<int>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                got[t] = map.get_or_insert_with(7, [&] {
                                return std::make_shared<int>(calls.fetch_add(1));
                            }).value();
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(calls.load(), 1);
        for (const auto& v : got) EXPECT_EQ(v, got[0]);
    }
}

TEST(ConcurrentHashMap, OtherSegmentServedWhileOneIsWriteLocked) {
    auto map = Map::with_segments(16);
    const std::uint64_t blocked_key = 1;
    // free_key is the first key outside key 1's segment, so the two calls use different segments.
    const std::uint64_t free_key = key_in_segment(map, map.segment_index(blocked_key), 0, false);
    std::latch inside(1), release(1);
    std::thread writer([&] {
        (void)map.get_or_insert_with(blocked_key, [&] {
            // The writer signals from inside make and then blocks, keeping key 1's segment busy
            // during the main thread's call.
            inside.count_down();
            release.wait();
            return std::make_shared<int>(1);
        });
    });
    inside.wait();
    // Would hang if segments shared a lock.
    EXPECT_EQ(*map.get_or_insert_with(free_key, [] { return std::make_shared<int>(2); }).value(), 2);
    release.count_down();
    writer.join();
    // Key 1 keeps the writer's value 1, so the make returning 3 is not used.
    EXPECT_EQ(*map.get_or_insert_with(blocked_key, [] { return std::make_shared<int>(3); }).value(), 1);
}

TEST(ConcurrentHashMap, PoisonStaysInItsSegment) {
    auto map = Map::with_segments(16);
    const std::uint64_t bad = 5;
    const std::size_t s = map.segment_index(bad);
    // present and sibling are the next two keys after 5 in its segment; only present is stored
    // before the failure.
    const std::uint64_t present = key_in_segment(map, s, bad + 1);
    const std::uint64_t sibling = key_in_segment(map, s, present + 1);
    const std::uint64_t elsewhere = key_in_segment(map, s, 0, false);
    ASSERT_TRUE(map.get_or_insert_with(present, [] { return std::make_shared<int>(0); }).ok());

    EXPECT_THROW((void)map.get_or_insert_with(bad, []() -> std::shared_ptr<int> { throw std::runtime_error("x"); }),
                 std::runtime_error);

    // Stored, failed and never-inserted keys of segment s all yield SegmentPoisoned{s} now, while
    // a key in another segment still works.
    for (std::uint64_t key : {bad, present, sibling}) {
        const auto r = map.get_or_insert_with(key, [] { return std::make_shared<int>(1); });
        ASSERT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.error(), SegmentPoisoned{s});
    }
    EXPECT_TRUE(map.get_or_insert_with(elsewhere, [] { return std::make_shared<int>(2); }).ok());
}

TEST(ConcurrentHashMap, NoPoisonWhenTheLockIsTakenDuringUnwinding) {
    auto map = Map::with_segments(2);
    struct InsertOnUnwind {
        Map& map;
        // This insert runs from a destructor while the runtime_error is unwinding. The test
        // expects it to be stored normally, so the later call returns 9 and its own make is not
        // used.
        ~InsertOnUnwind() { (void)map.get_or_insert_with(9, [] { return std::make_shared<int>(9); }); }
    };
    try {
        InsertOnUnwind guard{map};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    const auto r = map.get_or_insert_with(9, [] { return std::make_shared<int>(0); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), 9);
}

TEST(ConcurrentHashMap, PoisonedDebugText) {
    EXPECT_EQ(SegmentPoisoned{3}.debug(), "SegmentPoisoned { segment: 3 }");
    EXPECT_EQ(SegmentPoisoned{15}.debug(), "SegmentPoisoned { segment: 15 }");
}

TEST(ConcurrentHashMap, SegmentCountMustBeAPowerOfTwo) {
    // Only power-of-two segment counts are accepted; 0 and 12 raise InternalFault.
    EXPECT_THROW(Map(0), support::InternalFault);
    EXPECT_THROW(Map(12), support::InternalFault);
}

TEST(ConcurrentHashMap, ManyThreadsManyKeys) {
    const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    constexpr std::uint64_t kKeys = 512;
    auto map = Map::with_segments(16);
    std::atomic<int> calls{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kKeys; ++i) {
                // 7 is coprime with 512, so for each t the map i -> (7i + t) mod 512 visits every
                // key once (t = 1 gives 1, 8, 15 and on). calls must then be 512, one make per key
                // across all threads.
                const std::uint64_t k = (i * 7 + static_cast<std::uint64_t>(t)) % kKeys;
                const auto v = map.get_or_insert_with(k, [&] {
                    calls.fetch_add(1);
                    return std::make_shared<int>(static_cast<int>(k));
                });
                ASSERT_EQ(*v.value(), static_cast<int>(k));
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(calls.load(), static_cast<int>(kKeys));
}

}  // namespace
