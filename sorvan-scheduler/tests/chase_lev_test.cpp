/*
 * Tests the Chase-Lev deque with 128-byte items, so each push, pop and steal copies sixteen words.
 * It covers initial capacities, growth with order kept, behaviour when empty, batch sizes, the
 * race for a last item, exactly-once taking under many thieves, and discarding on destruction.
 * Every pad word repeats the item's value, so a copy that mixes two items is detected.
 */
#include "sorvan_scheduler/chase_lev.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

struct Item {
    std::uint64_t value;
    std::uint64_t pad[15];  // job-sized: the copies span many words
};

Item item(std::uint64_t v) {
    Item it{};
    it.value = v;
    for (auto& p : it.pad) p = v;
    return it;
}

using Deque = sorvan_scheduler::ChaseLevDeque<Item>;

TEST(ChaseLevDeque, InitialCapacities) {
    // Requests below 2 and powers of two below 16 get 16; others round up to a power of two, so 17
    // gives 32.
    const std::pair<std::size_t, std::size_t> table[] = {{0, 16}, {1, 16}, {2, 16}, {16, 16}, {17, 32}, {256, 256}};
    for (auto [request, capacity] : table) EXPECT_EQ(Deque(request).capacity(), capacity) << request;
}

TEST(ChaseLevDeque, GrowsOnlyWhenFullAndKeepsOrder) {
    Deque d(256);
    // Push doubles when the held count reaches capacity - 1 = 255: the 255th push sees 254 held
    // and writes in place, and the 256th sees 255 and grows to 512.
    for (std::uint64_t i = 0; i < 255; ++i) d.push(item(i));
    EXPECT_EQ(d.capacity(), 256u);
    d.push(item(255));
    EXPECT_EQ(d.capacity(), 512u);
    EXPECT_EQ(d.size(), 256u);
    for (std::uint64_t i = 0; i < 128; ++i) EXPECT_EQ(d.steal()->value, i);
    // The i-- in the condition makes the body see 255 down to 128, newest first, as pop returns
    // them.
    for (std::uint64_t i = 256; i-- > 128;) {
        const auto it = d.pop();
        ASSERT_TRUE(it);
        EXPECT_EQ(it->value, i);
        EXPECT_EQ(it->pad[14], i);
    }
    EXPECT_FALSE(d.pop());
}

TEST(ChaseLevDeque, EmptyPopAndStealLeaveItEmpty) {
    Deque d(16);
    EXPECT_FALSE(d.pop());
    EXPECT_FALSE(d.steal());
    EXPECT_EQ(d.size(), 0u);
    d.push(item(1));
    EXPECT_EQ(d.pop()->value, 1u);
    EXPECT_FALSE(d.pop());
    d.push(item(2));
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.steal()->value, 2u);
}

TEST(ChaseLevDeque, BatchSizes) {
    // Taken is min(max(held / 2, 1), 16): 1 and 2 give 1, 5 gives 2, 33 gives 16, and 40 gives 20
    // capped to 16.
    const std::pair<std::size_t, std::size_t> table[] = {{1, 1}, {2, 1}, {5, 2}, {33, 16}, {40, 16}};
    for (auto [held, taken] : table) {
        Deque d(256);
        for (std::uint64_t i = 0; i < held; ++i) d.push(item(i));
        std::vector<std::uint64_t> got;
        EXPECT_EQ(d.steal_batch(16, [&](const Item& it) { got.push_back(it.value); }), taken) << held;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);  // oldest first
        EXPECT_EQ(d.size(), held - taken);
    }
}

TEST(ChaseLevDeque, LastItemGoesToExactlyOneTaker) {
    for (int round = 0; round < 2000; ++round) {
        Deque d(16);
        d.push(item(7));
        std::latch go(2);
        std::atomic<int> takers{0};
        std::thread thief([&] {
            go.arrive_and_wait();
            if (d.steal()) takers.fetch_add(1);
        });
        go.arrive_and_wait();
        // With one item, pop and steal race on the compare-exchange of top, so in each of the 2000
        // rounds exactly one side may win.
        if (d.pop()) takers.fetch_add(1);
        thief.join();
        ASSERT_EQ(takers.load(), 1);
    }
}

// One owner pushing and popping while thieves steal single items and
// batches: every item is taken exactly once.
TEST(ChaseLevDeque, ExactlyOnceUnderStealing) {
    const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    const unsigned thieves = std::max(1u, cpus - 1);
    constexpr std::uint64_t kItems = 200000;
    Deque d(16);  // small, so growth happens under fire
    std::vector<std::atomic<std::uint8_t>> taken(kItems);
    std::atomic<std::uint64_t> count{0};
    auto take = [&](const Item& it) {
        ASSERT_EQ(it.pad[3], it.value);  // never a torn copy
        taken[it.value].fetch_add(1);
        count.fetch_add(1);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < thieves; ++t) {
        pool.emplace_back([&, t] {
            // Thieves run until every item is counted; even-numbered ones steal single items,
            // odd-numbered ones batches of up to 16.
            while (count.load() < kItems) {
                if (t % 2 == 0) {
                    if (auto it = d.steal()) take(*it);
                } else {
                    d.steal_batch(16, take);
                }
            }
        });
    }
    for (std::uint64_t i = 0; i < kItems; ++i) {
        d.push(item(i));
        // Popping after every third push makes the owner take from the bottom while thieves take
        // from the top, including the last-item race.
        if (i % 3 == 0) {
            if (auto it = d.pop()) take(*it);
        }
    }
    while (auto it = d.pop()) take(*it);
    for (auto& th : pool) th.join();
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}

struct CountDiscard {
    static inline int discarded = 0;
    void operator()(Item&) const noexcept { ++discarded; }
};

TEST(ChaseLevDeque, DestructionDiscardsQueuedItems) {
    CountDiscard::discarded = 0;
    {
        sorvan_scheduler::ChaseLevDeque<Item, CountDiscard> d(16);
        for (std::uint64_t i = 0; i < 40; ++i) d.push(item(i));
        (void)d.steal();
        (void)d.pop();
    }
    // 40 pushed, one stolen and one popped leave 38, each passed to CountDiscard by the
    // destructor; by then the storage has grown from 16 to 64 slots.
    EXPECT_EQ(CountDiscard::discarded, 38);
}

}  // namespace
