// A process forked while other threads are inside the allocator: whatever
// lock they held at that moment, the child's allocations and frees must go
// through, on its own thread and on threads it starts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brannic_local/heap.hpp"
#include "brannic_test/fresh_process.hpp"
#include "support_testing/forked.hpp"

namespace {

using brannic_local::thread_alloc;
using brannic_local::thread_free;
using brannic_test::Checks;
using brannic_test::run_in_fresh_process;
using support_testing::ChildOutcome;

constexpr int kChildren = 40;
constexpr std::size_t kChurnThreads = 4;
constexpr auto kChildLimit = std::chrono::seconds(10);

std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

struct Block {
    void* data;
    std::size_t size;
};

Block take(std::size_t size) {
    void* p = thread_alloc(size, 64);
    if (p == nullptr) std::abort();
    std::memset(p, 0x5A, size < 4096 ? size : 4096);
    return {p, size};
}

void give(const Block& b) { thread_free(b.data, b.size, 64); }

// What the parent's other threads keep doing while it forks.
enum class Churn {
    LargeBlocks,   // cached, reused and unmapped large mappings: the huge-pool bins
    SmallBlocks,   // heap pages, and with the leak detector its tables
    ThreadTurnover // threads that register heaps and leave segments behind
};

void churn_once(Churn kind, std::uint64_t& rng) {
    static constexpr std::size_t kLargeSizes[] = {8193, 65537, std::size_t{1} << 20, std::size_t{3} << 20,
                                                  std::size_t{17} << 20};
    switch (kind) {
        case Churn::LargeBlocks: {
            Block b = take(kLargeSizes[next_random(rng) % std::size(kLargeSizes)]);
            give(b);
            break;
        }
        case Churn::SmallBlocks: {
            Block held[16];
            for (Block& b : held) b = take(16 + next_random(rng) % 8000);
            for (const Block& b : held) give(b);
            break;
        }
        case Churn::ThreadTurnover: {
            std::thread([seed = next_random(rng)] {
                std::uint64_t r = seed;
                std::vector<Block> kept;
                for (int i = 0; i < 64; ++i) kept.push_back(take(16 + next_random(r) % 8000));
                // Half left live: the exit abandons the segment instead of retaining it.
                for (std::size_t i = 0; i < kept.size(); i += 2) give(kept[i]);
            }).join();
            break;
        }
    }
}

// The child's checks: blocks of every kind from its own thread, blocks the
// parent handed down (its own and another thread's), and a thread of its own,
// which also frees one of the child's small blocks: a remote free that its
// heap has still to take back when the child ends.
int child_allocates(const std::vector<Block>& inherited) {
    std::vector<Block> mine;
    for (std::size_t size : {std::size_t{16}, std::size_t{200}, std::size_t{8192}, std::size_t{8193},
                             std::size_t{1} << 20, std::size_t{20} << 20}) {
        mine.push_back(take(size));
    }
    for (const Block& b : inherited) give(b);
    if (support_testing::kThreadsInForkedChildren) {
        const Block handed = mine.front();
        mine.erase(mine.begin());
        std::thread([handed] {
            std::vector<Block> own;
            for (std::size_t size : {std::size_t{48}, std::size_t{5000}, std::size_t{100000}}) {
                own.push_back(take(size));
            }
            for (const Block& b : own) give(b);
            give(handed);
        }).join();
    }
    for (const Block& b : mine) give(b);
    return 0;
}

struct ForkCase {
    const char* name;
    Churn churn;
    const char* variable;  // set for the whole process; null value: unset
    const char* value;
    // The child ends through exit(), which sweeps the heap it inherited
    // from the forking thread, instead of _exit.
    bool child_calls_exit = false;
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.name; }

class ForkWhileThreadsAllocate : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkWhileThreadsAllocate, ChildrenAllocateAndFree) {
    const ForkCase c = GetParam();
    if (c.child_calls_exit && !support_testing::kThreadsInForkedChildren) {
        // The leak check a sanitizer runs at exit() takes the runtime's own
        // allocator lock, which a churning parent thread can have left held.
        GTEST_SKIP() << "a sanitizer's leak check at exit() can wait for ever in a forked child";
    }
    run_in_fresh_process({{c.variable, c.value}}, [c](Checks& check) {
        std::vector<Block> inherited = {take(100), take(9000)};
        std::thread([&] { inherited.push_back(take(300)); inherited.push_back(take(40000)); }).join();

        std::atomic<bool> stop{false};
        std::vector<std::thread> churners;
        for (std::size_t t = 0; t < kChurnThreads; ++t) {
            churners.emplace_back([&, t] {
                std::uint64_t rng = 0x9E3779B97F4A7C15u * (t + 1);
                while (!stop.load(std::memory_order_relaxed)) churn_once(c.churn, rng);
            });
        }
        std::uint64_t rng = 12345;
        for (int i = 0; i < kChildren; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(next_random(rng) % 2000));
            const ChildOutcome out = support_testing::run_forked(
                [&] {
                    const int code = child_allocates(inherited);
                    if (c.child_calls_exit) std::exit(code);
                    return code;
                },
                kChildLimit);
            if (!out.ok()) {
                check.that(false, "child " + std::to_string(i) + " " + out.describe());
                break;
            }
        }
        stop.store(true);
        for (auto& t : churners) t.join();
        for (const Block& b : inherited) give(b);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Churns, ForkWhileThreadsAllocate,
    ::testing::Values(ForkCase{"LargeBlocks", Churn::LargeBlocks, "BRANNIC_LEAK_DETECTOR", nullptr},
                      ForkCase{"SmallBlocksLeakDetector", Churn::SmallBlocks, "BRANNIC_LEAK_DETECTOR", "1"},
                      ForkCase{"LargeBlocksLeakDetector", Churn::LargeBlocks, "BRANNIC_LEAK_DETECTOR", "1"},
                      ForkCase{"ThreadTurnover", Churn::ThreadTurnover, "BRANNIC_LEAK_DETECTOR", nullptr},
                      ForkCase{"SmallBlocksChildCallsExit", Churn::SmallBlocks, "BRANNIC_LEAK_DETECTOR", nullptr,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
