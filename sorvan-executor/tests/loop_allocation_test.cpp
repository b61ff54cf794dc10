// A loop whose own allocations fail, one at a time: it may throw, but never
// while one of its chunks is still queued, and no chunk of it runs after it
// has left. Refusals allocate nothing, so a loop makes as many allocations
// whether its chunks are queued or refused.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <vector>

#include "conditions.hpp"
#include "failing_allocations.hpp"
#include "recording.hpp"
#include "sorvan_executor/queue.hpp"
#include "sorvan_executor/scheduler.hpp"

namespace {

using sorvan_core::Priority;
using sorvan_executor::ThreadScheduler;
using sorvan_executor::schedule::queue::kInjectorCapacity;
using sorvan_executor::testing::FailingAllocations;
using sorvan_executor::testing::HeldWorkers;
using sorvan_executor::testing::Log;
using sorvan_executor::testing::recording;
using sorvan_executor::testing::Watchdog;

constexpr std::size_t kWorkers = 4;

struct Case {
    const char* what;
    bool hold;                         // every worker busy for the whole loop
    std::vector<std::size_t> room;     // free injector cells left per worker, when held
    std::optional<std::size_t> hint;
    std::size_t n;
};

// Indices the loop's chunks ran, and whether any ran after the loop left.
struct Probe {
    explicit Probe(std::size_t n) : hits(n) {}
    std::atomic<bool> left{false};
    std::atomic<int> late{0};
    std::vector<std::atomic<int>> hits;
};

TEST(LoopAllocationFailure, NoChunkOutlivesTheLoop) {
    const std::size_t full = 0, untouched = kInjectorCapacity;
    const std::vector<Case> table = {
        {"idle workers", false, {}, std::nullopt, 1000},
        {"idle workers, one hinted", false, {}, 2, 1000},
        {"two chunks fit the hinted worker", true, {2, untouched, untouched, untouched}, 0, 1000},
        {"one chunk fits the hinted worker", true, {1, untouched, untouched, untouched}, 0, 9},
        {"worker 0 full", true, {full, untouched, untouched, untouched}, std::nullopt, 1000},
        {"worker 1 full", true, {untouched, full, untouched, untouched}, std::nullopt, 1000},
        {"worker 2 full", true, {untouched, untouched, full, untouched}, std::nullopt, 1000},
        {"worker 3 full", true, {untouched, untouched, untouched, full}, std::nullopt, 1000},
        {"every worker full", true, {full, full, full, full}, std::nullopt, 1000},
        {"every worker held", true, {untouched, untouched, untouched, untouched}, std::nullopt, 1000},
    };
    Watchdog watchdog(std::chrono::seconds(240));
    std::optional<std::size_t> allocations;  // of a loop that meets no failure
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        for (std::size_t at = 0;; ++at) {
            SCOPED_TRACE(::testing::Message() << "allocation " << at << " fails");
            Log log;
            Probe probe(c.n);
            const auto body = [&probe](std::size_t i) {
                if (probe.left.load()) probe.late.fetch_add(1);
                probe.hits[i].fetch_add(1);
            };
            auto s = ThreadScheduler::create(kWorkers, "alloc-fail").value();
            std::optional<HeldWorkers> held;
            if (c.hold) {
                held.emplace(s);
                for (std::size_t w = 0; w < c.room.size(); ++w) {
                    for (std::size_t k = c.room[w]; k < kInjectorCapacity; ++k) {
                        ASSERT_TRUE(s.schedule_job(Priority::Normal, w, recording(static_cast<int>(k), log)).ok());
                    }
                }
            }
            const std::int64_t others = s.queued_jobs();

            bool threw = false, ok = false, failed = false;
            std::size_t made = 0;
            {
                FailingAllocations failing(at);
                try {
                    ok = s.for_each_indexed(Priority::Normal, c.hint, c.n, body).ok();
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                failed = failing.failed();
                made = failing.count();
            }
            probe.left.store(true);
            // Held workers have taken nothing: the loop's own jobs must be out of the queues.
            if (c.hold) {
                EXPECT_EQ(s.queued_jobs(), others) << "a chunk is still queued";
            }
            held.reset();
            s.shutdown();
            EXPECT_EQ(probe.late.load(), 0) << "a chunk ran after the loop had left";

            std::size_t ran = 0, twice = 0;
            for (auto& h : probe.hits) {
                ran += h.load() > 0;
                twice += h.load() > 1;
            }
            EXPECT_EQ(twice, 0u);
            if (threw) {
                EXPECT_TRUE(failed);
                EXPECT_EQ(ran, 0u) << "the loop threw after running indices";
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(ran, c.n);
            }
            if (!failed) {
                // The loop made fewer than at + 1 allocations: every one has failed once.
                if (!allocations) allocations = made;
                EXPECT_EQ(made, *allocations) << "a refusal or a full queue costs an allocation";
                break;
            }
        }
    }
    EXPECT_TRUE(allocations);
}

}  // namespace
