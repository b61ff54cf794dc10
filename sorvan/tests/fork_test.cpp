// A process that has run loops on the global executor and then forks: none
// of the parent's workers exist in the child, so the child's loops need
// workers of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sorvan/block_on.hpp"
#include "sorvan/global.hpp"
#include "support_testing/forked.hpp"
#include "threads.hpp"

namespace {

using sorvan_executor::HybridExecutor;
using support_testing::run_forked;

constexpr auto kChildLimit = std::chrono::seconds(60);
constexpr auto kBuildChildLimit = std::chrono::seconds(20);

struct Ready {
    using Output = int;
    sorvan::Poll<int> poll(sorvan::Context&) { return 1; }
};

// Many loops, each index counted; false when one ran other than once.
bool loops_run_every_index(int bridge_loops, int direct_loops) {
    std::vector<std::atomic<int>> hits(64);
    for (int l = 0; l < bridge_loops; ++l) {
        sorvan_executor::drovik_executor_bridge(
            hits.size(), [](std::size_t i, void* ctx) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i]++; },
            &hits);
    }
    for (auto& h : hits) {
        if (h.load() != bridge_loops) return false;
    }
    std::vector<std::atomic<int>> wide(1000);
    auto& scheduler = sorvan_executor::global().scheduler();
    for (int l = 0; l < direct_loops; ++l) {
        auto status = scheduler.for_each_indexed(sorvan_core::Priority::Normal, std::nullopt, wide.size(),
                                                 [&](std::size_t i) { wide[i]++; });
        if (!status) return false;
    }
    for (auto& h : wide) {
        if (h.load() != direct_loops) return false;
    }
    return true;
}

// Why a child failed, as its exit status.
enum ChildFault : int {
    kLoopsFailed = 10,
    kSameExecutor,
    kWrongWorkerCount,
    kRuntimeStale,
    kGrandchildFailed,
};

int child_checks(const HybridExecutor* parents, std::size_t workers) {
    if (!loops_run_every_index(600, 100)) return kLoopsFailed;
    if (&sorvan_executor::global() == parents) return kSameExecutor;
    if (sorvan_executor::testing::threads_named_with("sorvan-worker-") != static_cast<int>(workers)) {
        return kWrongWorkerCount;
    }
    if (sorvan::block_on(Ready{}) != 1 || sorvan::global::global().executor.get() != &sorvan_executor::global()) {
        return kRuntimeStale;
    }
    // The child's executor is as fork-safe as the first one.
    const HybridExecutor* own = &sorvan_executor::global();
    const auto grandchild = run_forked(
        [&] { return loops_run_every_index(300, 30) && &sorvan_executor::global() != own ? 0 : 1; }, kChildLimit);
    return grandchild.ok() ? 0 : kGrandchildFailed;
}

TEST(ForkedChild, RunsLoopsOnAnExecutorOfItsOwn) {
    if (!support_testing::kThreadsInForkedChildren) {
        GTEST_SKIP() << "the child's workers are threads started after a fork";
    }
    ASSERT_TRUE(loops_run_every_index(10, 10));
    ASSERT_EQ(sorvan::block_on(Ready{}), 1);
    const HybridExecutor* parents = &sorvan_executor::global();
    const std::size_t workers = sorvan_executor::global().scheduler().worker_count();

    // Loops in flight at the forks: jobs queued on workers the child lacks.
    std::atomic<bool> stop{false};
    std::vector<std::thread> loopers;
    for (int t = 0; t < 2; ++t) {
        loopers.emplace_back([&] {
            for (int round = 0; round < 100 && !stop.load(std::memory_order_relaxed); ++round) {
                EXPECT_TRUE(loops_run_every_index(2, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (int child = 0; child < 6; ++child) {
        const auto out = run_forked([&] { return child_checks(parents, workers); }, kChildLimit);
        EXPECT_TRUE(out.ok()) << "child " << child << " " << out.describe();
    }
    stop.store(true);
    for (auto& t : loopers) t.join();

    // The parent keeps its executor.
    EXPECT_EQ(&sorvan_executor::global(), parents);
    EXPECT_EQ(sorvan::global::global().executor.get(), parents);
    EXPECT_TRUE(loops_run_every_index(10, 10));
}

// A fork while another thread makes the process's first global() call, at
// moments spread over that build: the child builds an executor of its own
// and runs loops on it, whatever the moment.
TEST(ForkedChild, BuildsItsOwnExecutorWhateverTheMomentOfTheFork) {
    if (!support_testing::kThreadsInForkedChildren) {
        GTEST_SKIP() << "the builder and the child's workers are threads started after a fork";
    }
    constexpr int kMoments = 20;
    for (int moment = 0; moment < kMoments; ++moment) {
        const auto delay = std::chrono::microseconds(moment * 2000 / (kMoments - 1));
        // A fresh process of its own, in which nothing has built the executor yet.
        const auto out = run_forked(
            [&] {
                std::thread builder([] { (void)sorvan_executor::global(); });
                std::this_thread::sleep_for(delay);
                const auto child = run_forked([] { return loops_run_every_index(20, 5) ? 0 : int{kLoopsFailed}; },
                                              kBuildChildLimit);
                builder.join();
                if (!loops_run_every_index(20, 5)) return int{kLoopsFailed};
                return child.ok() ? 0 : int{kGrandchildFailed};
            },
            kChildLimit);
        EXPECT_TRUE(out.ok()) << "fork " << delay.count() << " us into the build: " << out.describe();
    }
}

}  // namespace
