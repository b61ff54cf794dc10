#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sorvan_executor/hybrid.hpp"
#include "sorvan_executor/scheduler.hpp"

namespace {

using sorvan_core::ExecutorError;
using sorvan_core::Priority;
using sorvan_executor::indexed_chunk_bounds;
using sorvan_executor::indexed_chunk_count;
using sorvan_executor::ThreadScheduler;
using sorvan_executor::schedule::runtime::ChunkBounds;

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

}  // namespace
