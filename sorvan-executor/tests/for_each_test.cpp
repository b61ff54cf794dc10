#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conditions.hpp"
#include "recording.hpp"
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
using sorvan_executor::testing::Log;
using sorvan_executor::testing::recording;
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

struct LoopInJob {
    ThreadScheduler* scheduler;
    std::function<sorvan_executor::schedule::runtime::Status()>* loop;
    std::optional<sorvan_executor::schedule::runtime::Status>* result;
    std::latch* done;
    bool execute() {
        *result = (*loop)();
        done->count_down();
        return true;
    }
    void discard() noexcept {}
};

// A throwing body gives one error result at every level: at the top, in a
// loop nested in a body (inline on whichever thread runs that body), and in
// a loop run inside a job on a worker. Nothing escapes a loop call.
TEST_F(ForEachIndexed, FaultInANestedLoopIsAnErrorAtItsLevel) {
    using Status = sorvan_executor::schedule::runtime::Status;
    const ExecutorError panicked = ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked);
    constexpr std::size_t kInner = 9;
    // Index 3 of each inner loop throws; indices after it do not run.
    auto inner_loop = [&](std::vector<std::atomic<int>>& hits) {
        return scheduler().for_each_indexed(Priority::Normal, std::nullopt, kInner, [&](std::size_t i) {
            if (i == 3) throw std::runtime_error("inner fault");
            hits[i].fetch_add(1);
        });
    };
    auto check_inner = [&](const Status& r, const std::vector<std::atomic<int>>& hits) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), panicked);
        for (std::size_t i = 0; i < kInner; ++i) EXPECT_EQ(hits[i].load(), i < 3 ? 1 : 0) << i;
    };

    // Nested in the bodies of an outer loop, which passes the failure on by throwing.
    const std::size_t outer = processors() + 1;
    std::vector<std::vector<std::atomic<int>>> hits(outer);
    for (auto& h : hits) h = std::vector<std::atomic<int>>(kInner);
    std::vector<std::optional<Status>> inner(outer);
    const Status top = scheduler().for_each_indexed(Priority::Normal, std::nullopt, outer, [&](std::size_t o) {
        Status r = Status{};
        try {
            r = inner_loop(hits[o]);
        } catch (...) {
            ADD_FAILURE() << "the nested loop threw";
            return;
        }
        inner[o] = r;
        if (!r.ok()) throw std::runtime_error("outer fault");
    });
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), panicked);
    for (std::size_t o = 0; o < outer; ++o) {
        ASSERT_TRUE(inner[o]) << o;
        check_inner(*inner[o], hits[o]);
    }

    // Inside a job on a worker.
    std::vector<std::atomic<int>> job_hits(kInner);
    std::function<Status()> loop = [&] { return inner_loop(job_hits); };
    std::optional<Status> result;
    std::latch done(1);
    ASSERT_TRUE(scheduler().schedule_job(Priority::Normal, std::nullopt,
                                         sorvan_executor::ScheduledJob::from_body(
                                             LoopInJob{&scheduler(), &loop, &result, &done}))
                    .ok());
    done.wait();
    ASSERT_TRUE(result);
    check_inner(*result, job_hits);

    // A single index runs on the caller: the same.
    const auto single = scheduler().for_each_indexed(Priority::Normal, std::nullopt, 1, [](std::size_t) {
        throw std::runtime_error("single fault");
    });
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error(), panicked);
    EXPECT_FALSE(sorvan_executor::is_in_indexed_region());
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
// queued behind it that it could take back, so right after one returns only
// the jobs of the loops still running elsewhere may be queued (at most c - 1
// for each), and those a worker had already moved to its own deque when it
// was descheduled: they run as no-ops once it is back, and each worker holds
// at most one such batch, from every producer's loop of that moment. A loop
// that left jobs behind would pile them up far past this over its loops.
void run_loops_checking_depth(ThreadScheduler& s, std::size_t producers, std::size_t n, std::size_t loops) {
    const std::size_t c = indexed_chunk_count(n, s.worker_count());
    const auto allowed_depth =
        static_cast<std::int64_t>((producers - 1 + s.worker_count() * producers) * (c - 1));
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
    EXPECT_LE(deepest.load(), allowed_depth);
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

// Waits for a flag up to a limit far beyond any healthy wait; false when the
// limit passed (the fault under test holds the flag back).
class Flag {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// A high-priority loop whose bodies wait for a second loop to return, and
// that second loop: its jobs sit in the workers' deques behind the first
// loop's bodies (a worker moves its whole injector into its deques and runs
// the higher priority first), while its caller has run every index itself.
// It must return then; waiting for its jobs to leave the deques would hold
// it until the first loop's bodies give up.
TEST(ForEachLeftovers, ALoopReturnsOnceEveryIndexHasRun) {
    const std::size_t workers = processors();
    auto s = ThreadScheduler::create(workers, "leftovers").value();
    {
        Watchdog watchdog(std::chrono::seconds(240));
        for (int round = 0; round < 3; ++round) {
            HeldWorkers held(s);
            const std::size_t n = workers + 1;  // one chunk per worker and one for the caller
            std::atomic<std::size_t> first_started{0};
            std::atomic<bool> gave_up{false};
            Flag second_returned;
            std::thread first([&] {
                const auto r = s.for_each_indexed(Priority::High, std::nullopt, n, [&](std::size_t) {
                    first_started.fetch_add(1);
                    if (!second_returned.wait()) gave_up.store(true);
                });
                EXPECT_TRUE(r.ok());
            });
            while (s.queued_jobs() < static_cast<std::int64_t>(workers)) std::this_thread::yield();
            std::vector<std::atomic<int>> hits(n);
            const auto r = s.for_each_indexed(Priority::Normal, std::nullopt, n, [&](std::size_t i) {
                if (i == 0) {
                    // Both loops' jobs are queued: let the workers take them.
                    held.release();
                    while (first_started.load() < n && !gave_up.load()) std::this_thread::yield();
                }
                hits[i].fetch_add(1);
            });
            second_returned.set();
            first.join();
            ASSERT_TRUE(r.ok());
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
            EXPECT_FALSE(gave_up.load()) << "round " << round << ": the second loop waited for its leftover jobs";
        }
    }
    s.shutdown();
    EXPECT_EQ(s.queued_jobs(), 0);
}

// Every worker busy and injectors full of other jobs: a loop runs the chunks
// it cannot queue itself, returns success with every index run once, and
// does not wait for the busy workers.
TEST(ForEachQueueing, ChunksThatCannotBeQueuedRunOnTheCaller) {
    constexpr std::size_t kWorkers = 4;
    for (const std::size_t full : {std::size_t{1}, kWorkers}) {
        SCOPED_TRACE(::testing::Message() << full << " full injectors");
        Log log;
        auto s = ThreadScheduler::create(kWorkers, "full-ring").value();
        {
            Watchdog watchdog(std::chrono::seconds(120));
            HeldWorkers held(s);
            for (std::size_t w = 0; w < full; ++w) {
                for (int k = 0; k < 1024; ++k) ASSERT_TRUE(s.schedule_job(Priority::Normal, w, recording(k, log)).ok());
            }
            const auto queued = s.queued_jobs();
            for (std::size_t n : {std::size_t{9}, std::size_t{5}, std::size_t{1000}}) {
                std::vector<std::atomic<int>> hits(n);
                Flag returned;
                std::atomic<bool> had_to_release{false};
                std::thread rescue([&] {
                    if (!returned.wait()) {
                        had_to_release.store(true);
                        held.release();
                    }
                });
                const auto r = s.for_each_indexed(Priority::Normal, std::nullopt, n, [&](std::size_t i) {
                    hits[i].fetch_add(1);
                });
                returned.set();
                rescue.join();
                ASSERT_FALSE(had_to_release.load()) << "n " << n << ": the loop waited for the busy workers";
                ASSERT_TRUE(r.ok()) << display(r.error());
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " i " << i;
                EXPECT_EQ(s.queued_jobs(), queued);  // the loop's own jobs are gone
            }
            held.release();
        }
        s.shutdown();
        EXPECT_EQ(log.ran.size(), full * 1024);
    }
}

// 1,200 callers at once, every worker busy: each loop succeeds with every
// index run once, whatever the injectors hold at its moment.
TEST(ForEachQueueing, ManyCallersWhileWorkersAreBusy) {
    constexpr std::size_t kCallers = 1200, kLoops = 5, kIndices = 9;
    auto s = ThreadScheduler::create(processors(), "crowd").value();
    {
        Watchdog watchdog(std::chrono::seconds(240));
        HeldWorkers held(s);
        std::atomic<std::size_t> failed{0}, wrong{0};
        std::latch go(kCallers);
        std::vector<std::thread> callers;
        for (std::size_t t = 0; t < kCallers; ++t) {
            callers.emplace_back([&] {
                std::array<std::atomic<int>, kIndices> hits{};
                go.arrive_and_wait();
                for (std::size_t loop = 0; loop < kLoops; ++loop) {
                    const auto r = s.for_each_indexed(Priority::Normal, std::nullopt, kIndices,
                                                      [&](std::size_t i) { hits[i].fetch_add(1); });
                    if (!r.ok()) failed.fetch_add(1);
                }
                for (auto& h : hits) wrong.fetch_add(h.load() != static_cast<int>(kLoops));
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(failed.load(), 0u);
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_EQ(s.queued_jobs(), 0);
        held.release();
    }
    s.shutdown();
}

// Loops racing shutdown: a loop either is refused before any index runs or
// runs every index once and succeeds.
TEST(ForEachShutdown, LoopsRacingShutdownAreRefusedWholeOrComplete) {
    const std::size_t callers = std::max<std::size_t>(4, processors());
    constexpr std::size_t kIndices = 64;
    Watchdog watchdog(std::chrono::seconds(240));
    std::size_t refused_total = 0, completed_total = 0;
    for (int round = 0; round < 20; ++round) {
        auto s = ThreadScheduler::create(processors(), "stopping").value();
        std::atomic<std::size_t> refused{0}, completed{0}, partial{0};
        std::latch go(static_cast<std::ptrdiff_t>(callers + 1));
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                for (;;) {
                    std::array<std::atomic<int>, kIndices> hits{};
                    const auto r = s.for_each_indexed(Priority::Normal, std::nullopt, kIndices,
                                                      [&](std::size_t i) { hits[i].fetch_add(1); });
                    std::size_t ran = 0;
                    for (auto& h : hits) ran += static_cast<std::size_t>(h.load());
                    if (r.ok() && ran == kIndices) {
                        completed.fetch_add(1);
                    } else if (!r.ok() && r.error() == ExecutorError(ExecutorError::Kind::ShuttingDown) && ran == 0) {
                        refused.fetch_add(1);
                        return;
                    } else {
                        partial.fetch_add(1);
                        return;
                    }
                }
            });
        }
        go.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        s.shutdown();
        for (auto& t : threads) t.join();
        EXPECT_EQ(partial.load(), 0u) << "round " << round;
        EXPECT_EQ(s.queued_jobs(), 0);
        refused_total += refused.load();
        completed_total += completed.load();
    }
    EXPECT_EQ(refused_total, 20 * callers);
    EXPECT_GT(completed_total, 0u);
}

}  // namespace
