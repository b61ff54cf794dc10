/*
 * Exercises ThreadScheduler and the hybrid executor through their public calls: worker count and
 * thread naming, a creation that fails partway, wake-ups after the whole pool parks, draining and
 * refusal at shutdown, submissions racing shutdown, failing jobs, a full per-worker admission
 * queue, and shutdown called from inside jobs. Jobs are built with ScheduledJob::from_body from
 * small structs that have execute and a noexcept discard. Threads are found by their kernel names,
 * so most tests end by checking that no thread with their prefix is left after shutdown.
 */
#include "sorvan_executor/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

#include "conditions.hpp"
#include "recording.hpp"
#include "sorvan_executor/hybrid.hpp"
#include "threads.hpp"

namespace {

using sorvan_core::ExecutorError;
using sorvan_core::Priority;
using sorvan_executor::ScheduledJob;
using sorvan_executor::ThreadScheduler;
using namespace sorvan_executor::testing;
namespace park = sorvan_utils::park;

// At least 2 even when hardware_concurrency reports 0 (unknown) or 1, so pools and submitter
// counts sized from it still run concurrently.
std::size_t processors() { return std::max(2u, std::thread::hardware_concurrency()); }

ThreadScheduler make(std::size_t n, const char* prefix) {
    // Unwraps the result of create, rendering any error with debug for the failure message, so
    // each test starts from a running scheduler.
    return ThreadScheduler::create(n, prefix).expect("test scheduler", [](const ExecutorError& e) { return debug(e); });
}

// Counts and wakes the submitting thread.
struct Tick {
    std::atomic<int>* done;
    park::ThreadHandle* waiter;
    bool execute() {
        // The count rises before the unpark, so the submitter, which rechecks done each time it
        // wakes, sees this job as finished.
        done->fetch_add(1);
        waiter->unpark();
        return true;
    }
    void discard() noexcept {}
};

// The test expects a request for zero workers to start exactly one, named with the prefix and
// index 0, and shutdown to join it.
TEST(ThreadScheduler, ZeroWorkersStartsOneNamedWithIndexZero) {
    auto s = make(0, "zero-pool");
    EXPECT_EQ(s.worker_count(), 1u);
    const auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "zero-pool-0"), 1);
    s.shutdown();
    EXPECT_EQ(threads_named_with("zero-pool"), 0);
}

// A thread name holds at most 15 bytes, so the prefix itself is cut and the -0 index never
// appears.
TEST(ThreadScheduler, LongNamesAreCutTo15Bytes) {
    auto s = make(1, "a-rather-long-prefix");
    const auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "a-rather-long-p"), 1);
    s.shutdown();
}

TEST(ThreadScheduler, FailedSpawnJoinsTheWorkersAlreadyStarted) {
    // Creation is made to fail partway through spawning; the error must be
    // ThreadPoolCreationFailed and no spawnfail thread may outlive the call.
    auto r = ThreadScheduler::create_failing_at(4, "spawnfail", 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ExecutorError(ExecutorError::Kind::ThreadPoolCreationFailed));
    EXPECT_EQ(threads_named_with("spawnfail"), 0);
}

TEST(ThreadScheduler, NoLostWakeUpOverManySingleSubmissions) {
    constexpr int kJobs = 10000;
    const std::size_t n = processors();
    auto s = make(n, "wake-test");
    std::atomic<int> done{0};
    park::ThreadHandle me = park::current();
    Watchdog watchdog(std::chrono::seconds(240));
    // Jobs go one at a time: each is submitted only after the previous one has run, so a wake-up
    // lost by the scheduler leaves the submitter parked and the test hangs instead of passing.
    for (int i = 0; i < kJobs; ++i) {
        if (i % 100 == 0) {
            // Let the whole pool park, so the next submission must wake it.
            bool all_idle = false;
            while (!all_idle) {
                std::this_thread::yield();
                all_idle = true;
                for (std::size_t w = 0; w < n; ++w) all_idle = all_idle && s.is_worker_idle(w);
            }
        }
        // The loop below parks until done reaches i + 1 and rechecks after every wake, so a wake
        // with the count unchanged only parks again.
        ASSERT_TRUE(s.schedule_job(Priority::Normal, std::nullopt, ScheduledJob::from_body(Tick{&done, &me})).ok());
        while (done.load() < i + 1) park::park();
    }
    s.shutdown();  // the counters settle once the workers are joined
    // Exactly kJobs completions, one per Tick.
    EXPECT_EQ(s.completed_jobs(), static_cast<std::uint64_t>(kJobs));
}

TEST(ThreadScheduler, ShutdownRunsQueuedJobsThenRefuses) {
    Log log;
    auto s = make(2, "drain-test");
    // Some of the 200 jobs may still be queued when shutdown begins; the test expects every one to
    // have run by the time it returns.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.schedule_job(Priority::Normal, std::nullopt, recording(i, log)).ok());
    s.shutdown();
    EXPECT_EQ(log.ran.size(), 200u);
    EXPECT_EQ(threads_named_with("drain-test"), 0);
    // After shutdown a submission is refused, and the test expects the job handed in to show up in
    // log.dropped.
    const auto refused = s.schedule_job(Priority::Normal, std::nullopt, recording(999, log));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(display(refused.error()), "Executor is shutting down");
    EXPECT_EQ(log.dropped, std::vector<int>{999});
    // Even a loop over zero indices is expected to be refused with ShuttingDown rather than
    // succeed as a no-op.
    const auto loop = s.for_each_indexed(Priority::Normal, std::nullopt, 0, [](std::size_t) {});
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error(), ExecutorError(ExecutorError::Kind::ShuttingDown));
    s.shutdown();  // a second call finds nothing to join
}

// Submissions racing shutdown: each job either runs or is refused and
// dropped; none is stranded and shutdown returns.
TEST(ThreadScheduler, SubmissionRacingShutdownIsRunOrRefused) {
    // At least two submitters, about half the processors, racing the main thread's shutdown.
    const int submitters = static_cast<int>(std::max<std::size_t>(2, processors() / 2));
    // Thirty fresh pools, so the race is tried under several interleavings.
    for (int round = 0; round < 30; ++round) {
        Log log;
        auto s = make(2, "race-test");
        std::atomic<int> accepted{0}, refused{0};
        // Counts every submitter plus the main thread, so shutdown and the first submissions are
        // released at the same moment.
        std::latch go(submitters + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                for (int i = 0; i < 200; ++i) {
                    if (s.schedule_job(Priority::Normal, std::nullopt, recording(t * 1000 + i, log)).ok()) {
                        accepted.fetch_add(1);
                    } else {
                        refused.fetch_add(1);
                    }
                }
            });
        }
        go.arrive_and_wait();
        s.shutdown();
        for (auto& t : threads) t.join();
        // The accounting must balance: every accepted job ran, every refused job was dropped, and
        // nothing is queued once shutdown and all submitters have returned.
        EXPECT_EQ(log.ran.size(), static_cast<std::size_t>(accepted.load()));
        EXPECT_EQ(log.dropped.size(), static_cast<std::size_t>(refused.load()));
        EXPECT_EQ(s.queued_jobs(), 0);
    }
}

TEST(ThreadScheduler, FailingJobDoesNotEndItsWorker) {
    Log log;
    auto s = make(1, "fault-test");
    // Job 1 fails on the only worker; jobs 2 to 50 can run only if that worker survives the
    // failure.
    ASSERT_TRUE(s.schedule_job(Priority::Normal, std::nullopt, recording(1, log, /*fail=*/true)).ok());
    for (int i = 2; i <= 50; ++i) ASSERT_TRUE(s.schedule_job(Priority::Normal, std::nullopt, recording(i, log)).ok());
    s.shutdown();
    // The failure is counted apart: 1 failed, 49 completed, and the failing job never reaches
    // log.ran.
    EXPECT_EQ(s.failed_jobs(), 1u);
    EXPECT_EQ(s.completed_jobs(), 49u);
    EXPECT_EQ(log.ran.size(), 49u);
}

TEST(ThreadScheduler, FullInjectorIsResourceExhausted) {
    Log log;
    auto s = make(1, "full-test");
    std::latch started(1), release(1);
    // The second argument targets worker 0; the blocker holds the single worker inside a job, so
    // nothing drains its admission queue while it is filled.
    ASSERT_TRUE(s.schedule_job(Priority::Normal, 0, ScheduledJob::from_body(Blocker{&started, &release})).ok());
    started.wait();
    // The test expects room for exactly 1024 queued jobs; the next one is refused as resource
    // exhausted for worker 0, and its body is dropped.
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(s.schedule_job(Priority::Normal, 0, recording(i, log)).ok());
    const auto full = s.schedule_job(Priority::Normal, 0, recording(5000, log));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(display(full.error()), "Resource exhausted: worker 0 scheduler admission queue is full");
    EXPECT_EQ(log.dropped, std::vector<int>{5000});
    // Releasing the blocker lets shutdown drain all 1024 accepted jobs.
    release.count_down();
    s.shutdown();
    EXPECT_EQ(log.ran.size(), 1024u);
}

// A job that calls shutdown on its own pool once every such job is running,
// and, when an outside caller is expected, once that caller is inside
// shutdown.
struct CallsShutdown {
    ThreadScheduler* scheduler;
    std::latch* all_running;
    std::atomic<int>* returned;
    // True when the test thread also calls shutdown in this case; the job then waits until
    // shutdown has begun there.
    bool after_outside;
    bool execute() {
        // No job calls shutdown until every calling job is running, so all of them sit on their
        // pinned workers when the first call lands.
        all_running->arrive_and_wait();
        if (after_outside) {
            while (!scheduler->is_shutting_down()) std::this_thread::yield();
            // Only ordering: the outside caller is joining by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A worker calling shutdown on its own pool must return rather than wait to join itself;
        // returned counts the calls that came back.
        scheduler->shutdown();
        returned->fetch_add(1);
        return true;
    }
    void discard() noexcept {}
};

// Workers calling shutdown from inside their jobs, alone or while a thread
// outside the pool calls it too: no caller waits for a worker that is itself
// inside shutdown, and the pool ends.
TEST(ThreadScheduler, ShutdownFromWorkersAndOutsideAtOnce) {
    // One scenario: pool size, how many jobs call shutdown, and whether the test thread calls it
    // concurrently.
    struct Case {
        std::size_t workers;
        std::size_t calling_jobs;
        bool outside;
    };
    // Each case has no more calling jobs than workers; since job j is pinned to worker j, all can
    // run at once and the all_running latch can open.
    for (const Case& c : {Case{2, 1, true}, Case{3, 3, false}, Case{3, 3, true}, Case{4, 2, true}}) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.calling_jobs << " calling jobs, outside "
                                        << c.outside);
        auto s = make(c.workers, "self-stop");
        Watchdog watchdog(std::chrono::seconds(60));
        std::latch all_running(static_cast<std::ptrdiff_t>(c.calling_jobs));
        std::atomic<int> returned{0};
        for (std::size_t j = 0; j < c.calling_jobs; ++j) {
            ASSERT_TRUE(s.schedule_job(Priority::Normal, j,
                                       ScheduledJob::from_body(CallsShutdown{&s, &all_running, &returned, c.outside}))
                            .ok());
        }
        // With no outside caller, the test thread waits for every job's shutdown to return before
        // making its own call, which must still return.
        if (!c.outside) {
            while (returned.load() < static_cast<int>(c.calling_jobs)) std::this_thread::yield();
        }
        s.shutdown();
        EXPECT_EQ(returned.load(), static_cast<int>(c.calling_jobs));
        EXPECT_EQ(threads_named_with("self-stop"), 0);
        // The pool must refuse work after all these calls; the blocker, with null latches, is not
        // meant to run.
        EXPECT_FALSE(s.schedule_job(Priority::Normal, std::nullopt, ScheduledJob::from_body(Blocker{nullptr, nullptr}))
                         .ok());
    }
}

TEST(HybridExecutor, DroppingShutsDownAndJoins) {
    {
        // Three workers with the default prefix sorvan-worker; the test expects all three threads
        // to exist while e is alive.
        auto e = sorvan_executor::ExecutorBuilder::build(3, 1);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e.value()->scheduler().worker_count(), 3u);
        EXPECT_EQ(e.value()->config().thread_name_prefix, "sorvan-worker");
        EXPECT_EQ(threads_named_with("sorvan-worker"), 3);
    }
    // Leaving the scope destroys the executor, and no sorvan-worker thread may remain, so
    // destruction shuts down and joins.
    EXPECT_EQ(threads_named_with("sorvan-worker"), 0);
}

}  // namespace
