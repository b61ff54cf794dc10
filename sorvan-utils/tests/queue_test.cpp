/*
 * Tests `LockFreeQueue<std::uint64_t>`. Single-threaded tests cover FIFO order with priorities,
 * the full ring, reuse of slots on later laps, taking an entry back by position, and rejection of
 * bad capacities. A final test runs several producers and consumers at once and checks that each
 * value comes out exactly once.
 */
#include "sorvan_utils/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Ring = sorvan_utils::LockFreeQueue<std::uint64_t>;

TEST(LockFreeQueue, FifoAndFull) {
    Ring ring(1024);
    for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(ring.try_push(static_cast<std::uint8_t>(i % 4), i));
    // Head is still 0 and tail is 1024, so `head + capacity <= pos` reports the ring full.
    EXPECT_FALSE(ring.try_push(0, 1024));  // the 1025th
    for (std::uint64_t i = 0; i < 1024; ++i) {
        const auto e = ring.try_pop();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->value, i);
        EXPECT_EQ(e->priority, i % 4);
    }
    EXPECT_FALSE(ring.try_pop());
    // Popping position 0 set slot 0's sequence to 0 + 1024, which equals the new tail, so the
    // second lap can push.
    EXPECT_TRUE(ring.try_push(1, 7));  // a second lap
    EXPECT_EQ(ring.try_pop()->value, 7u);
}

// A producer takes its entry back by position, only while it is the next
// one out; a taken entry frees its slot like a popped one.
TEST(LockFreeQueue, TakeBackByPosition) {
    Ring ring(4);
    std::vector<std::uint64_t> at;
    for (std::uint64_t v : {10, 11, 12, 13}) at.push_back(ring.try_push_tracked(2, v).value());
    EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Four entries are pushed and none are out, so position 4 finds the ring full.
    EXPECT_FALSE(ring.try_push_tracked(0, 14));
    // Slot 1 is filled, but head is 0, so the head CAS from 1 fails.
    EXPECT_FALSE(ring.try_take(at[1]));  // 10 comes first
    const auto taken = ring.try_take(at[0]);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value, 10u);
    EXPECT_EQ(taken->priority, 2);
    EXPECT_TRUE(ring.has_left(at[0]));
    EXPECT_FALSE(ring.has_left(at[1]));
    // Slot 0's sequence is now 0 + 4, not 1, so the sequence check rejects it.
    EXPECT_FALSE(ring.try_take(at[0]));  // once only
    // Position 4 maps back to slot 0, which the take freed for this lap.
    EXPECT_EQ(ring.try_push_tracked(1, 14), std::optional<std::uint64_t>(4));
    EXPECT_EQ(ring.try_pop()->value, 11u);
    EXPECT_TRUE(ring.has_left(at[1]));
    // Head has moved to 2, so position 1 is no longer the head.
    EXPECT_FALSE(ring.try_take(at[1]));
    EXPECT_EQ(ring.try_take(at[2])->value, 12u);
    EXPECT_EQ(ring.try_pop()->value, 13u);
    // After 13 is popped, head is 4, so the entry at position 4 is next out and can be taken.
    EXPECT_EQ(ring.try_take(4)->value, 14u);
    EXPECT_FALSE(ring.try_pop());
}

// One slot cannot tell a filled slot from one free for the next lap: such
// a ring would overwrite its entry and then never give it up.
TEST(LockFreeQueue, CapacityMustBeAPowerOfTwoOfAtLeastTwo) {
    // 0 and 1 fail the at-least-two check; 3 & 2 = 2 and 12 & 11 = 8 fail the power-of-two check.
    for (std::size_t capacity : {0, 1, 3, 12}) EXPECT_THROW(Ring{capacity}, support::InternalFault) << capacity;
}

// In each lap the third push sees head + 2 <= position and is refused. After three laps the
// positions have wrapped past both slots three times.
TEST(LockFreeQueue, SmallestRingHoldsTwoOverManyLaps) {
    Ring ring(2);
    for (std::uint64_t lap = 0; lap < 3; ++lap) {
        ASSERT_TRUE(ring.try_push(0, 2 * lap));
        ASSERT_TRUE(ring.try_push(1, 2 * lap + 1));
        EXPECT_FALSE(ring.try_push(2, 99));
        EXPECT_EQ(ring.try_pop()->value, 2 * lap);
        EXPECT_EQ(ring.try_pop()->value, 2 * lap + 1);
        EXPECT_FALSE(ring.try_pop());
    }
}

TEST(LockFreeQueue, ProducersAndConsumersSeeEveryValueOnce) {
    // `sides` is used both as the producer count and as the consumer count. If
    // `hardware_concurrency` returns 0 or 1, the max still gives 2 of each.
    const int sides = static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2));
    constexpr std::uint64_t kPerProducer = 20000;
    // With only 64 slots, far fewer than `total`, producers keep hitting a full ring, and the
    // retry and yield paths get exercised.
    Ring ring(64);
    // Indexed by value: producer p writes p·kPerProducer through p·kPerProducer + kPerProducer −
    // 1, so every index below `total` is hit once.
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(sides) * kPerProducer);
    std::atomic<std::uint64_t> consumed{0};
    const std::uint64_t total = static_cast<std::uint64_t>(sides) * kPerProducer;
    std::vector<std::thread> threads;
    for (int p = 0; p < sides; ++p) {
        threads.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < kPerProducer; ++i) {
                while (!ring.try_push(0, static_cast<std::uint64_t>(p) * kPerProducer + i)) std::this_thread::yield();
            }
        });
        threads.emplace_back([&] {
            // Every consumer keeps polling until the shared count reaches `total`, even after its
            // own pops stop.
            while (consumed.load() < total) {
                if (auto e = ring.try_pop()) {
                    seen[e->value].fetch_add(1);
                    consumed.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // A count of exactly 1 per value rules out both lost and duplicated entries.
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

}  // namespace
