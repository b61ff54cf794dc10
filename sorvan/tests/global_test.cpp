#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conditions.hpp"
#include "corvath/topology.hpp"
#include "sorvan/block_on.hpp"
#include "sorvan/global.hpp"

namespace {

std::vector<std::string> worker_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("sorvan-worker-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Ready {
    using Output = int;
    sorvan::Poll<int> poll(sorvan::Context&) { return 1; }
};

// One process, in order: nothing before the first wait, then one worker per
// available processor, and no more after further waits.
TEST(GlobalRuntime, FirstBlockOnStartsOneNamedWorkerPerProcessor) {
    EXPECT_TRUE(worker_names().empty());
    EXPECT_EQ(sorvan::block_on(Ready{}), 1);
    const auto n = static_cast<std::size_t>(std::max<std::uint64_t>(corvath::logical_processor_count(), 1));
    const auto names = worker_names();
    ASSERT_EQ(names.size(), n);
    // Names keep 15 bytes, so only indices below 10 stay whole.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) expected.push_back(("sorvan-worker-" + std::to_string(i)).substr(0, 15));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(sorvan::block_on(Ready{}), 1);
    EXPECT_EQ(worker_names(), names);

    const auto& runtime = sorvan::global::global();
    EXPECT_EQ(&sorvan::global::global(), &runtime);
    EXPECT_EQ(runtime.executor, sorvan_executor::shared());
    EXPECT_EQ(&sorvan_executor::global(), runtime.executor.get());
    EXPECT_EQ(runtime.executor->scheduler().worker_count(), n);
    EXPECT_EQ(worker_names().size(), n);
}

TEST(GlobalRuntime, BridgeRunsEveryIndex) {
    std::vector<std::atomic<int>> hits(1000);
    sorvan_executor::drovik_executor_bridge(
        hits.size(), [](std::size_t i, void* ctx) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i]++; },
        &hits);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// The host linear algebra's parallel loops from several threads: a loop the
// bridge cannot run is an internal fault that ends the process. Every call
// must take its queued chunk jobs back, also while all workers are busy and
// the callers run every chunk themselves.
TEST(GlobalRuntime, BridgeCallsFromManyThreads) {
    auto& scheduler = sorvan_executor::global().scheduler();
    constexpr std::size_t kIndices = 64;
    auto calls = [](std::size_t threads, std::size_t per_thread) {
        std::vector<std::thread> callers;
        for (std::size_t t = 0; t < threads; ++t) {
            callers.emplace_back([per_thread] {
                std::vector<std::atomic<int>> hits(kIndices);
                for (std::size_t call = 0; call < per_thread; ++call) {
                    sorvan_executor::drovik_executor_bridge(
                        kIndices,
                        [](std::size_t i, void* ctx) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i]++; },
                        &hits);
                }
                for (auto& h : hits) EXPECT_EQ(h.load(), static_cast<int>(per_thread));
            });
        }
        for (auto& c : callers) c.join();
    };
    sorvan_executor::testing::Watchdog watchdog(std::chrono::seconds(240));
    {
        sorvan_executor::testing::HeldWorkers held(scheduler);
        calls(4, 2000);
    }
    calls(4, 20000);
    // A loop returns once its indices have run; a job of it that a worker
    // had already taken out of its injector runs afterwards as a no-op.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scheduler.queued_jobs() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(scheduler.queued_jobs(), 0);
}

// 1,200 callers through the bridge while every worker is busy: no loop fails
// for a full injector, so none ends the process.
TEST(GlobalRuntime, BridgeFromACrowdWhileWorkersAreBusy) {
    auto& scheduler = sorvan_executor::global().scheduler();
    constexpr std::size_t kCallers = 1200, kCalls = 5, kIndices = 9;
    sorvan_executor::testing::Watchdog watchdog(std::chrono::seconds(240));
    sorvan_executor::testing::HeldWorkers held(scheduler);
    std::vector<std::thread> callers;
    std::atomic<std::size_t> wrong{0};
    for (std::size_t t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            std::vector<std::atomic<int>> hits(kIndices);
            for (std::size_t call = 0; call < kCalls; ++call) {
                sorvan_executor::drovik_executor_bridge(
                    kIndices, [](std::size_t i, void* ctx) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i]++; },
                    &hits);
            }
            for (auto& h : hits) wrong.fetch_add(h.load() != static_cast<int>(kCalls));
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(scheduler.queued_jobs(), 0);
}

}  // namespace
