#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conditions.hpp"
#include "sorvan_executor/hybrid.hpp"
#include "sorvan_executor/scheduler.hpp"

namespace {

using sorvan_core::ExecutorError;
using sorvan_core::Priority;
using sorvan_executor::indexed_chunk_bounds;
using sorvan_executor::indexed_chunk_count;
using sorvan_executor::ThreadScheduler;
using sorvan_executor::schedule::runtime::ChunkBounds;
using sorvan_executor::testing::HeldWorkers;
using sorvan_executor::testing::OneProcessor;
using sorvan_executor::testing::Watchdog;

std::size_t processors() { return std::max(2u, std::thread::hardware_concurrency()); }

TEST(IndexedChunks, Table) {
    struct Case {
        std::size_t n, workers;
        std::vector<ChunkBounds> chunks;
    };
    const std::vector<Case> table = {
        {10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {7, 2, {{0, 3}, {3, 5}, {5, 7}}},
        {1, 4, {{0, 1}}},
        {5, 0, {{0, 3}, {3, 5}}},
    };
    for (const auto& c : table) {
        const std::size_t count = indexed_chunk_count(c.n, c.workers);
        ASSERT_EQ(count, c.chunks.size()) << c.n << " " << c.workers;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(indexed_chunk_bounds(c.n, count, i), c.chunks[i]);
    }
    EXPECT_EQ(indexed_chunk_count(0, 4), 0u);
    EXPECT_EQ(indexed_chunk_count(~std::size_t{0}, ~std::size_t{0}), ~std::size_t{0});
    EXPECT_THROW(indexed_chunk_bounds(5, 0, 0), support::InternalFault);
}

class ForEachIndexed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        executor_ = new std::shared_ptr<sorvan_executor::HybridExecutor>(
            sorvan_executor::ExecutorBuilder::build(processors(), 1).value());
    }
    static void TearDownTestSuite() {
        delete executor_;
        executor_ = nullptr;
    }
    ThreadScheduler& scheduler() { return (*executor_)->scheduler(); }
    static inline std::shared_ptr<sorvan_executor::HybridExecutor>* executor_ = nullptr;
};

TEST_F(ForEachIndexed, EveryIndexOnce) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, processors(), processors() + 1,
                          std::size_t{1000}, std::size_t{100003}}) {
        std::vector<std::atomic<int>> hits(n);
        ASSERT_TRUE(scheduler().for_each_indexed(Priority::Normal, std::nullopt, n, [&](std::size_t i) {
            hits[i].fetch_add(1);
        }).ok());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " i " << i;
    }
}

TEST_F(ForEachIndexed, SingleIndexRunsOnTheCallerInsideARegion) {
    const auto me = std::this_thread::get_id();
    bool inside = false, here = false;
    ASSERT_TRUE(scheduler().for_each_indexed(Priority::Normal, std::nullopt, 1, [&](std::size_t) {
        inside = sorvan_executor::is_in_indexed_region();
        here = std::this_thread::get_id() == me;
    }).ok());
    EXPECT_TRUE(inside);
    EXPECT_TRUE(here);
    EXPECT_FALSE(sorvan_executor::is_in_indexed_region());
}

TEST_F(ForEachIndexed, NestedLoopsRunInlineAndInOrder) {
    const std::size_t outer = processors() * 2;
    std::vector<std::vector<std::size_t>> seen(outer);
    std::vector<int> same_thread(outer, 1);
    ASSERT_TRUE(scheduler().for_each_indexed(Priority::Normal, std::nullopt, outer, [&](std::size_t o) {
        const auto tid = std::this_thread::get_id();
        ASSERT_TRUE(scheduler().for_each_indexed(Priority::Normal, std::nullopt, 50, [&](std::size_t i) {
            seen[o].push_back(i);
            if (std::this_thread::get_id() != tid) same_thread[o] = 0;
        }).ok());
    }).ok());
    std::vector<std::size_t> expected(50);
    for (std::size_t i = 0; i < 50; ++i) expected[i] = i;
    for (std::size_t o = 0; o < outer; ++o) {
        EXPECT_EQ(seen[o], expected);
        EXPECT_EQ(same_thread[o], 1);
    }
}

struct RunLoop {
    ThreadScheduler* scheduler;
    std::vector<std::size_t>* order;
    std::atomic<bool>* done;
    bool execute() {
        auto r = scheduler->for_each_indexed(Priority::Normal, std::nullopt, 40, [this](std::size_t i) {
            order->push_back(i);
        });
        done->store(true);
        return r.ok();
    }
    void discard() noexcept {}
};

TEST_F(ForEachIndexed, LoopOnAWorkerRunsInline) {
    std::vector<std::size_t> order;
    std::atomic<bool> done{false};
    ASSERT_TRUE(scheduler().schedule_job(Priority::Normal, std::nullopt,
                                         sorvan_executor::ScheduledJob::from_body(RunLoop{&scheduler(), &order, &done}))
                    .ok());
    while (!done.load()) std::this_thread::yield();
    ASSERT_EQ(order.size(), 40u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(ForEachIndexed, FaultingBodyIsSpawnFailedAndOtherChunksComplete) {
    const std::size_t n = 1000;
    const std::size_t c = indexed_chunk_count(n, scheduler().worker_count());
    const ChunkBounds first = indexed_chunk_bounds(n, c, 0);
    const ChunkBounds last = indexed_chunk_bounds(n, c, c - 1);
    // A fault in chunk 0 (run by the caller) and in the last chunk (a worker).
    for (const ChunkBounds& faulty : {first, last}) {
        const std::size_t bad = faulty.start + 3;
        std::vector<std::atomic<int>> hits(n);
        const auto r = scheduler().for_each_indexed(Priority::Normal, std::nullopt, n, [&](std::size_t i) {
            if (i == bad) throw std::runtime_error("body fault");
            hits[i].fetch_add(1);
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked));
        EXPECT_EQ(display(r.error()), "Failed to spawn task: Task panicked during execution");
        for (std::size_t i = 0; i < n; ++i) {
            const bool after_fault = i >= bad && i < faulty.end;
            ASSERT_EQ(hits[i].load(), after_fault ? 0 : 1) << i;
        }
    }
}

TEST_F(ForEachIndexed, ConcurrentLoopsFromManyThreads) {
    const std::size_t callers = processors();
    std::vector<std::thread> threads;
    std::atomic<std::size_t> total{0};
    for (std::size_t t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                std::atomic<std::size_t> sum{0};
                ASSERT_TRUE(scheduler().for_each_indexed(Priority::Normal, std::nullopt, 64, [&](std::size_t i) {
                    sum.fetch_add(i);
                }).ok());
                ASSERT_EQ(sum.load(), 64u * 63u / 2u);
                total.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), callers * 100);
}

// `loops` loops of n indices from each of `producers` threads; every loop
// must run each index once and succeed. A loop leaves none of its jobs
// queued behind it, so right after one returns only the jobs of the loops
// still running elsewhere may be queued: at most c - 1 for each.
void run_loops_checking_depth(ThreadScheduler& s, std::size_t producers, std::size_t n, std::size_t loops) {
    const std::size_t c = indexed_chunk_count(n, s.worker_count());
    const auto in_flight_elsewhere = static_cast<std::int64_t>((producers - 1) * (c - 1));
    std::atomic<std::size_t> refused{0};
    std::atomic<std::int64_t> deepest{0};
    std::mutex first_error_mutex;
    std::string first_error;
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            std::vector<std::atomic<int>> hits(n);
            for (std::size_t loop = 0; loop < loops; ++loop) {
                const auto r = s.for_each_indexed(Priority::Normal, std::nullopt, n, [&](std::size_t i) {
                    hits[i].fetch_add(1);
                });
                const std::int64_t depth = s.queued_jobs();
                for (std::int64_t d = deepest.load(); d < depth && !deepest.compare_exchange_weak(d, depth);) {
                }
                if (!r.ok()) {
                    if (refused.fetch_add(1) == 0) {
                        std::lock_guard lock(first_error_mutex);
                        first_error = display(r.error());
                    }
                    for (auto& h : hits) h.store(0);
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].exchange(0), 1) << "loop " << loop;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0u) << "first refusal: " << first_error;
    EXPECT_LE(deepest.load(), in_flight_elsewhere);
}

struct QueueingCase {
    std::size_t workers, producers, n, loops;
};

// With every worker held busy, the callers run all chunks themselves, and
// each loop must take its queued jobs back: well past the injector's 1024
// slots per worker.
TEST(ForEachQueueing, LoopsTakeTheirJobsBackWhileWorkersAreBusy) {
    for (const QueueingCase& c : {QueueingCase{1, 1, 2, 3000}, QueueingCase{1, 4, 2, 1500}, QueueingCase{4, 8, 5, 600},
                                  QueueingCase{4, 32, 64, 100}, QueueingCase{3, 2, 1000, 1500}}) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.producers << " producers, n " << c.n);
        auto s = ThreadScheduler::create(c.workers, "held-pool").value();
        {
            Watchdog watchdog(std::chrono::seconds(120));
            HeldWorkers held(s);
            run_loops_checking_depth(s, c.producers, c.n, c.loops);
            held.release();
        }
        s.shutdown();
        EXPECT_EQ(s.queued_jobs(), 0);
    }
}

// One worker and its callers on one processor: the worker runs only when
// the callers let go of it.
TEST(ForEachQueueing, OneWorkerAndItsCallersOnOneProcessor) {
    OneProcessor one;
    if (!one) GTEST_SKIP() << "this system does not let the test choose its processor";
    auto s = ThreadScheduler::create(1, "one-cpu").value();  // the worker inherits the caller's processor
    {
        Watchdog watchdog(std::chrono::seconds(120));
        run_loops_checking_depth(s, 1, 2, 5000);
        run_loops_checking_depth(s, 4, 2, 2000);
        run_loops_checking_depth(s, 8, 5, 500);
    }
    s.shutdown();
}

}  // namespace
