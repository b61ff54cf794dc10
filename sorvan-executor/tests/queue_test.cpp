/*
 * Exercises WorkerQueues and LifoSlot through small Worker pairs. A job accepted by
 * try_push_external comes back empty and a refused one is handed back; pop_local serves the
 * highest priority first; steal_batch moves a batch from a victim's deque or injector into the
 * thief's own deques while returning one job to run. Recording jobs report ids through a Log, so
 * each check reads which job ran or was dropped. The last test drives the owner, an injecting
 * producer and thieves at once, counting every run in a table of Mark bodies.
 */
#include "sorvan_executor/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "recording.hpp"
#include "sorvan_executor/lifo_slot.hpp"

namespace {

using sorvan_core::Priority;
using sorvan_executor::LifoSlot;
using sorvan_executor::ScheduledJob;
using sorvan_executor::WorkerQueueOwner;
using sorvan_executor::WorkerQueues;
using namespace sorvan_executor::testing;

// Runs the job and returns the id it logged, or -1 when there was no job; it assumes a Recording
// body, since only those append to log.ran.
int run(std::optional<ScheduledJob> job, Log& log) {
    if (!job) return -1;
    EXPECT_TRUE(std::move(*job).execute());
    return log.ran.back();
}

struct Worker {
    std::shared_ptr<WorkerQueues> queues = std::make_shared<WorkerQueues>();
    // Declared after queues, so the owner is built from an already constructed pointer; swapping
    // the two members would read queues before its construction.
    WorkerQueueOwner owner{queues};
};

TEST(WorkerQueues, HigherPriorityFirst) {
    Log log;
    Worker w;
    ASSERT_FALSE(w.queues->try_push_external(Priority::Low, recording(0, log)));
    ASSERT_FALSE(w.queues->try_push_external(Priority::Critical, recording(3, log)));
    ASSERT_FALSE(w.queues->try_push_external(Priority::Normal, recording(1, log)));
    EXPECT_EQ(w.queues->pending(), 3);
    EXPECT_EQ(run(w.owner.pop_local(), log), 3);
    EXPECT_EQ(run(w.owner.pop_local(), log), 1);
    EXPECT_EQ(run(w.owner.pop_local(), log), 0);
    EXPECT_FALSE(w.owner.pop_local());
    EXPECT_EQ(w.queues->pending(), 0);
}

TEST(WorkerQueues, InjectorRefusesThe1025thJob) {
    Log log;
    Worker w;
    for (int i = 0; i < 1024; ++i) ASSERT_FALSE(w.queues->try_push_external(Priority::Normal, recording(i, log)));
    auto back = w.queues->try_push_external(Priority::Normal, recording(1024, log));
    ASSERT_TRUE(back);
    EXPECT_EQ(w.queues->pending(), 1024);
    // The refused job is discarded only when the returned optional is reset, so the queue itself
    // never dropped it.
    back.reset();
    EXPECT_EQ(log.dropped, std::vector<int>{1024});
}

TEST(WorkerQueues, StealBatchTakesHalfOfTheDeque) {
    // Pairs of held and taken; they agree with half the deque rounded down, at least one and at
    // most sixteen: 5 gives 2, 40 gives 16.
    const std::pair<int, int> table[] = {{1, 1}, {5, 2}, {40, 16}};
    for (auto [held, taken] : table) {
        Log log;
        Worker victim, thief;
        for (int i = 0; i < held; ++i) victim.owner.push_local(Priority::High, recording(i, log));
        EXPECT_EQ(run(thief.owner.steal_batch(*victim.queues), log), 0) << held;  // the oldest
        // One taken job is returned to run, so the thief keeps taken minus one.
        EXPECT_EQ(thief.queues->pending(), taken - 1);
        EXPECT_EQ(thief.queues->deque(Priority::High).size(), static_cast<std::size_t>(taken - 1));
        EXPECT_EQ(victim.queues->pending(), held - taken);
        EXPECT_EQ(victim.queues->deque(Priority::High).size(), static_cast<std::size_t>(held - taken));
    }
}

TEST(WorkerQueues, StealBatchFromInjectorMovesAtMostSixteen) {
    Log log;
    Worker victim, thief;
    // Priorities cycle with i % 4; entry 0 is returned to run, 1 to 15 land in the thief's deques,
    // and 16 to 19 stay in the victim's injector.
    for (int i = 0; i < 20; ++i)
        ASSERT_FALSE(victim.queues->try_push_external(static_cast<Priority>(i % 4), recording(i, log)));
    EXPECT_EQ(run(thief.owner.steal_batch(*victim.queues), log), 0);
    EXPECT_EQ(thief.queues->pending(), 15);
    EXPECT_EQ(victim.queues->pending(), 4);
    // Entries 1..15 went to the deques of their priorities.
    EXPECT_EQ(thief.queues->deque(Priority::Low).size(), 3u);       // 4, 8, 12
    EXPECT_EQ(thief.queues->deque(Priority::Normal).size(), 4u);    // 1, 5, 9, 13
    EXPECT_EQ(thief.queues->deque(Priority::Critical).size(), 4u);  // 3, 7, 11, 15
}

TEST(WorkerQueues, StealOneTakesTheOldestOfTheHighestDeque) {
    Log log;
    Worker w;
    EXPECT_FALSE(w.queues->steal_one());
    w.owner.push_local(Priority::Low, recording(0, log));
    w.owner.push_local(Priority::High, recording(1, log));
    w.owner.push_local(Priority::High, recording(2, log));
    // Jobs 1 and 2 sit in the High deque above Low; steal_one returns 1, the earlier push.
    EXPECT_EQ(run(w.queues->steal_one(), log), 1);
    EXPECT_EQ(w.queues->pending(), 2);
}

TEST(WorkerQueues, DestructionDropsEveryHeldJob) {
    Log log;
    {
        Worker w;
        w.owner.push_local(Priority::Low, recording(0, log));
        ASSERT_FALSE(w.queues->try_push_external(Priority::Normal, recording(1, log)));
    }
    EXPECT_EQ(log.dropped.size(), 2u);
}

TEST(LifoSlot, HoldsOneJob) {
    Log log;
    LifoSlot slot;
    EXPECT_FALSE(slot.pop());
    EXPECT_FALSE(slot.try_push(recording(1, log)));
    EXPECT_TRUE(slot.full());
    auto refused = slot.try_push(recording(2, log));
    ASSERT_TRUE(refused);
    EXPECT_EQ(run(slot.pop(), log), 1);
    EXPECT_FALSE(slot.try_push(std::move(*refused)));
    EXPECT_EQ(run(slot.steal(), log), 2);
    EXPECT_FALSE(slot.steal());
}

}  // namespace

namespace {

// Marks its index in a shared table when run.
struct Mark {
    // Points at the test's table, which outlives every Mark; a discarded Mark marks nothing, so a
    // lost job shows as a zero.
    std::atomic<int>* table;
    std::size_t index;
    bool execute() {
        table[index].fetch_add(1);
        return true;
    }
    void discard() noexcept {}
};

// One owner pushing and popping, an outside producer feeding the injector,
// and thieves taking batches (then running them from their own queues) and
// single jobs: every job runs exactly once and the counts end at zero.
TEST(WorkerQueues, ExactlyOnceUnderStealing) {
    const std::size_t thieves = std::max<std::size_t>(2, std::thread::hardware_concurrency()) - 1;
    constexpr std::size_t kOwned = 60000, kInjected = 20000, kTotal = kOwned + kInjected;
    std::vector<std::atomic<int>> table(kTotal);
    std::atomic<std::size_t> ran{0};
    Worker victim;
    auto run_job = [&](ScheduledJob job) {
        ASSERT_TRUE(std::move(job).execute());
        ran.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thieves; ++t) {
        threads.emplace_back([&, t] {
            Worker own;
            while (ran.load() < kTotal) {
                // Odd thieves take single jobs straight from the victim; even ones take batches,
                // then drain their own queues before the next steal.
                std::optional<ScheduledJob> job = t % 2 ? victim.owner.queues().steal_one() : own.owner.steal_batch(*victim.queues);
                if (job) run_job(std::move(*job));
                while (auto mine = own.owner.pop_local()) run_job(std::move(*mine));
            }
            EXPECT_EQ(own.queues->pending(), 0);
        });
    }
    threads.emplace_back([&] {
        for (std::size_t i = kOwned; i < kTotal; ++i) {
            auto job = ScheduledJob::from_body(Mark{table.data(), i});
            // A refusal hands the job back, so it is moved into job again and retried until the
            // injector has room.
            while (auto back = victim.queues->try_push_external(Priority::Normal, std::move(job))) {
                job = std::move(*back);
                std::this_thread::yield();
            }
        }
    });
    for (std::size_t i = 0; i < kOwned; ++i) {
        victim.owner.push_local(static_cast<Priority>(i % 4), ScheduledJob::from_body(Mark{table.data(), i}));
        if (i % 3 == 0) {
            if (auto job = victim.owner.pop_local()) run_job(std::move(*job));
        }
    }
    // The owner alone pops the victim locally, spinning until every job, stolen or not, has run.
    while (ran.load() < kTotal) {
        if (auto job = victim.owner.pop_local()) run_job(std::move(*job));
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kTotal; ++i) ASSERT_EQ(table[i].load(), 1) << i;
    EXPECT_EQ(victim.queues->pending(), 0);
}

}  // namespace
