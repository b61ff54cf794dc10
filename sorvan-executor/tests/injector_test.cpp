#include "sorvan_executor/injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "injector_probe.hpp"
#include "recording.hpp"
#include "sorvan_executor/queue.hpp"

namespace {

using sorvan_core::Priority;
using sorvan_executor::JobRecord;
using sorvan_executor::WorkerQueues;
using sorvan_executor::schedule::queue::Injector;
using sorvan_executor::schedule::queue::InjectorProbe;
using namespace sorvan_executor::testing;

JobRecord tagged(std::uint32_t id) {
    JobRecord r{};
    std::memcpy(r.body, &id, sizeof id);
    return r;
}

std::uint32_t id_of(const JobRecord& r) {
    std::uint32_t id;
    std::memcpy(&id, r.body, sizeof id);
    return id;
}

std::optional<std::uint32_t> pop_id(Injector& ring) {
    auto entry = ring.try_pop();
    if (!entry) return std::nullopt;
    return id_of(entry->record);
}

TEST(Injector, WithdrawsAnywhereAndRefillsTombstones) {
    Injector ring(4);
    for (std::uint32_t id = 0; id < 4; ++id) ASSERT_EQ(ring.try_push(1, tagged(id)), std::optional<std::uint64_t>(id));
    EXPECT_FALSE(ring.try_push(1, tagged(99)));  // four queued: full

    // Behind the head: a tombstone, refilled by the next push that finds the ring full.
    EXPECT_TRUE(ring.withdraw(2));
    EXPECT_FALSE(ring.withdraw(2));  // once only
    EXPECT_EQ(ring.withdrawn(), 1);
    EXPECT_EQ(ring.try_push(3, tagged(4)), std::optional<std::uint64_t>(2));
    EXPECT_EQ(ring.withdrawn(), 0);
    EXPECT_FALSE(ring.try_push(1, tagged(99)));

    // At the head: cleared at once, so the ring moves on.
    EXPECT_TRUE(ring.withdraw(0));
    EXPECT_EQ(ring.withdrawn(), 0);
    EXPECT_EQ(ring.try_push(1, tagged(5)), std::optional<std::uint64_t>(4));

    // Consumers skip tombstones.
    EXPECT_TRUE(ring.withdraw(3));
    const auto first = ring.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(id_of(first->record), 1u);
    EXPECT_EQ(pop_id(ring), std::optional<std::uint32_t>(4));  // the refill, with its own priority
    EXPECT_EQ(pop_id(ring), std::optional<std::uint32_t>(5));
    EXPECT_EQ(ring.withdrawn(), 0);
    EXPECT_FALSE(ring.try_pop());
    EXPECT_FALSE(ring.withdraw(1));  // already taken
    EXPECT_FALSE(ring.withdraw(4));
}

TEST(Injector, RefillKeepsTheEntrysPriority) {
    Injector ring(2);
    ASSERT_TRUE(ring.try_push(0, tagged(0)));
    ASSERT_TRUE(ring.try_push(0, tagged(1)));
    ASSERT_TRUE(ring.withdraw(1));
    ASSERT_EQ(ring.try_push(3, tagged(2)), std::optional<std::uint64_t>(1));
    EXPECT_EQ(ring.try_pop()->priority, 0);
    const auto refilled = ring.try_pop();
    ASSERT_TRUE(refilled);
    EXPECT_EQ(refilled->priority, 3);
    EXPECT_EQ(id_of(refilled->record), 2u);
}

// Producers that push and withdraw part of their own entries at once, and
// consumers: each entry leaves exactly once, popped or withdrawn, and a
// producer is refused only while the ring is full of queued entries.
TEST(Injector, EveryEntryLeavesOnce) {
    constexpr std::uint32_t kProducers = 4, kPerProducer = 40000, kTotal = kProducers * kPerProducer;
    Injector ring(64);
    std::vector<std::atomic<int>> left(kTotal);
    std::atomic<std::uint32_t> done{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            std::vector<std::uint64_t> mine;
            std::vector<std::uint32_t> ids;
            for (std::uint32_t k = 0; k < kPerProducer; ++k) {
                const std::uint32_t id = p * kPerProducer + k;
                std::optional<std::uint64_t> at;
                while (!(at = ring.try_push(static_cast<std::uint8_t>(id % 4), tagged(id)))) std::this_thread::yield();
                mine.push_back(*at);
                ids.push_back(id);
                // Withdraw every third entry, a few pushes later.
                if (k % 3 == 2) {
                    if (ring.withdraw(mine[k - 2])) {
                        left[ids[k - 2]].fetch_add(1);
                        done.fetch_add(1);
                    }
                }
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (done.load() < kTotal) {
                if (auto e = ring.try_pop()) {
                    left[id_of(e->record)].fetch_add(1);
                    done.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::uint32_t id = 0; id < kTotal; ++id) ASSERT_EQ(left[id].load(), 1) << id;
    EXPECT_FALSE(ring.try_pop());
    EXPECT_EQ(ring.withdrawn(), 0);
}

// A withdrawal whose thread stalls between counting and marking: a producer
// that finds the ring full waits for it, then takes the tombstone's cell, or
// is refused if the entry had gone. Meanwhile it backs off: after a short
// spin and some yields each round sleeps at least a microsecond, doubling to
// about a millisecond, so that it makes about one round a millisecond where
// one that kept re-examining the ring would make thousands.
TEST(Injector, FullRingWaitsForAStalledWithdrawal) {
    // The spin, the yields and the shorter sleeps, with room to spare; then
    // at most about one round a millisecond (two allowed).
    constexpr std::uint64_t kRoundsBeforeLongSleeps = 256;
    constexpr std::uint64_t kRoundsPerMillisecond = 2;
    struct Case {
        std::uint64_t marked;
        std::optional<std::uint64_t> pushed_at;
    };
    for (const Case& c : {Case{2, 2}, Case{6, std::nullopt}}) {  // position 6 was never pushed
        SCOPED_TRACE(::testing::Message() << "withdrawing position " << c.marked);
        Injector ring(4);
        for (std::uint32_t id = 0; id < 4; ++id) ASSERT_TRUE(ring.try_push(1, tagged(id)));
        InjectorProbe::count_withdrawal(ring);
        std::atomic<bool> returned{false};
        std::optional<std::uint64_t> at;
        const auto start = std::chrono::steady_clock::now();
        std::thread producer([&] {
            at = ring.try_push(1, tagged(9));
            returned.store(true);
        });
        while (InjectorProbe::full_ring_rounds(ring) == 0 && !returned.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to give up, which it must not
        EXPECT_FALSE(returned.load()) << "the producer did not wait for the withdrawal";
        // Read before the hold ends: every round counted lies in [start, now].
        const std::uint64_t rounds = InjectorProbe::full_ring_rounds(ring);
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const auto bound = kRoundsBeforeLongSleeps + kRoundsPerMillisecond * static_cast<std::uint64_t>(held + 1);
        EXPECT_LE(rounds, bound) << "the producer did not back off: " << rounds << " rounds on the full ring in "
                                 << held << " ms";
        EXPECT_EQ(InjectorProbe::mark_withdrawn(ring, c.marked), c.pushed_at.has_value());
        producer.join();
        EXPECT_EQ(at, c.pushed_at);
        EXPECT_EQ(ring.withdrawn(), 0);
    }
}

TEST(WorkerQueues, WithdrawnJobsLeaveRoomInAFullInjector) {
    Log log;
    WorkerQueues q;
    std::vector<std::uint64_t> at(1024);
    for (int i = 0; i < 1024; ++i) ASSERT_FALSE(q.try_push_external(Priority::Normal, recording(i, log), &at[i]));
    for (int i = 100; i < 110; ++i) ASSERT_TRUE(q.withdraw(at[i]));
    EXPECT_EQ(q.pending(), 1014);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(q.try_push_external(Priority::Normal, recording(2000 + i, log)));
    EXPECT_TRUE(q.try_push_external(Priority::Normal, recording(3000, log)));
    EXPECT_EQ(q.pending(), 1024);
    EXPECT_EQ(log.dropped, std::vector<int>{3000});  // the refused one; withdrawn jobs are their producer's
}

}  // namespace
