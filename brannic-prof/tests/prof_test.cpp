/*
 * Tests the sampling profiler and leak detector end to end. Pure checks cover the saturating
 * conversions, the exponential interval draw, the per-thread generator and the depth of stack
 * capture; in this process nothing is switched on, so nothing may be recorded. The scenarios run
 * in a fresh process with environment variables set. They allocate through thread_alloc, inspect
 * the sample maps and interned stacks through sample_at, sample_count and the interner, and end
 * with both tables empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brannic_local/heap.hpp"
#include "brannic_prof/prof.hpp"
#include "brannic_test/fresh_process.hpp"

namespace {

using brannic_local::thread_alloc;
using brannic_local::thread_free;
using brannic_prof::stack_interner;
using brannic_prof::testing::sample_at;
using brannic_prof::testing::sample_count;
using brannic_test::Checks;
using brannic_test::run_in_fresh_process;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

template <class F>
void on_fresh_thread(F&& f) {
    // A new thread gets its own THREAD_STATE with the initial values, so it behaves as a thread
    // making its first allocation.
    std::thread(std::forward<F>(f)).join();
}

// ---- interval arithmetic ------------------------------------------------------

TEST(Interval, FloatToCountSaturates) {
    const double kInf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        std::uint64_t out;
    } cases[] = {
        {std::nan(""), 0}, {-kInf, 0}, {-1.0, 0}, {-0.0, 0}, {0.0, 0}, {0.99, 0}, {1.5, 1},
        {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
        {18446744073709551616.0, kU64Max}, {1e30, kU64Max}, {kInf, kU64Max},
    };
    // NaN and every value below 1 give 0, fractions are dropped (1.5 gives 1), and any value at or
    // above 2^64 clamps to the maximum.
    for (const auto& c : cases) EXPECT_EQ(brannic_prof::saturating_u64(c.in), c.out) << c.in;
}

TEST(Interval, SignedCountdownArithmeticSaturates) {
    // Counts at or above 2^63 clamp to INT64_MAX, so a huge size or interval never becomes a
    // negative countdown.
    EXPECT_EQ(brannic_prof::saturating_i64(kU64Max), kI64Max);
    EXPECT_EQ(brannic_prof::saturating_i64(std::uint64_t{1} << 63), kI64Max);
    EXPECT_EQ(brannic_prof::saturating_i64(12), 12);
    EXPECT_EQ(brannic_prof::saturating_sub(0, 5), -5);
    // The difference clamps at both ends: kI64Min + 3 - 10 stops at kI64Min, and kI64Max minus -1
    // stays at kI64Max.
    EXPECT_EQ(brannic_prof::saturating_sub(kI64Min + 3, 10), kI64Min);
    EXPECT_EQ(brannic_prof::saturating_sub(kI64Max, -1), kI64Max);
    EXPECT_EQ(brannic_prof::saturating_sub(-2, kI64Max), kI64Min);
}

TEST(Interval, ExponentialOfTheGeneratorOutput) {
    EXPECT_EQ(brannic_prof::interval_for(std::uint64_t{1} << 63, 1000), 693u);  // ln 2
    // A zero mean gives a zero interval, whatever the generator output.
    EXPECT_EQ(brannic_prof::interval_for(12345, 0), 0u);
    // u is held at 1e-9, so the longest interval is about 20.7 means.
    EXPECT_EQ(brannic_prof::interval_for(1, 1000000), 20723265u);
    // The same factor of about 20.7 times the largest mean saturates.
    EXPECT_EQ(brannic_prof::interval_for(1, kU64Max), kU64Max);
    EXPECT_EQ(brannic_prof::interval_for(kU64Max, kU64Max), 0u);  // u rounds to 1
}

TEST(Interval, EveryThreadStartsFromTheSameGeneratorState) {
    // Reference values of the xorshift sequence from 0x0123456789ABCDEF.
    EXPECT_EQ(brannic_prof::xorshift_step(brannic_prof::kInitialRngState), 0x3f2800d6569e01b4u);
    for (int t = 0; t < 2; ++t) {
        on_fresh_thread([] {
            // Both threads give 733775 then 511862, at the default mean of 524288, because nothing
            // in this process changes SAMPLE_INTERVAL.
            EXPECT_EQ(brannic_prof::next_sample_interval(), 733775u);
            EXPECT_EQ(brannic_prof::next_sample_interval(), 511862u);
        });
    }
}

// ---- stack capture --------------------------------------------------------------

[[gnu::noipa]] std::size_t capture_at_depth(int depth, std::span<std::uint64_t, brannic_prof::kMaxFrames> out) {
    // Each level of recursion adds one frame to the captured stack.
    if (depth > 0) {
        std::size_t n = capture_at_depth(depth - 1, out);
        asm volatile("" ::: "memory");  // keeps the recursion a real call chain
        return n;
    }
    return brannic_prof::capture_stack_frames(out);
}

// Both captures from one call instruction: noipa keeps the compiler from
// specialising the loop count and peeling the loop into two call sites.
[[gnu::noipa]] void capture_at_one_site(std::span<std::array<std::uint64_t, brannic_prof::kMaxFrames>> out,
                                           std::span<std::size_t> depth) {
    // Both iterations call capture_at_depth from the same instruction, so their return-address
    // chains match.
    for (std::size_t i = 0; i < out.size(); ++i) depth[i] = capture_at_depth(1, out[i]);
}

TEST(Capture, RecordsNonZeroReturnAddressesUpToThirtyTwo) {
    std::array<std::array<std::uint64_t, brannic_prof::kMaxFrames>, 2> shallow{};
    std::array<std::size_t, 2> depth{};
    capture_at_one_site(shallow, depth);
    // A depth above 2 and below kMaxFrames shows that a shallow walk finished without reaching the
    // cap.
    ASSERT_GT(depth[0], 2u);
    ASSERT_LT(depth[0], brannic_prof::kMaxFrames);
    EXPECT_EQ(depth[0], depth[1]);
    // Whole arrays are compared, entries past the depth included; this works because both arrays
    // start zeroed and the walk writes only up to its depth.
    EXPECT_EQ(shallow[0], shallow[1]);
    EXPECT_EQ(std::count(shallow[0].begin(), shallow[0].begin() + depth[0], 0u), 0);
    std::array<std::uint64_t, brannic_prof::kMaxFrames> deep{};
    // Sixty nested calls exceed the cap, so the walk stops at exactly kMaxFrames.
    EXPECT_EQ(capture_at_depth(60, deep), brannic_prof::kMaxFrames);
}

// ---- the profiler in this process: nothing switched on -------------------------

TEST(Profiler, OffUnlessTheEnvironmentAsks) {
    void* p = thread_alloc(64, 64);
    // Nothing in this process's environment switches the profiler on, so both flags are off and
    // the direct call to on_alloc_cold returns before recording.
    EXPECT_FALSE(brannic_prof::profiling_or_hooks_active());
    brannic_prof::on_alloc_cold(p, 64);
    EXPECT_EQ(sample_count(), 0u);
    thread_free(p, 64, 64);
}

// ---- scenarios with the environment set --------------------------------------------

// Blocks from one call instruction, so that their stacks are identical.
[[gnu::noipa]] void allocate_at_one_site(std::span<void*> out, std::size_t size) {
    for (void*& p : out) p = thread_alloc(size, 64);
}
[[gnu::noipa]] void* allocate_at_another_site(std::size_t size) {
    void* p = thread_alloc(size, 64);
    // The empty asm after the call keeps the call out of tail position, so this function stays on
    // the captured stack.
    asm volatile("" ::: "memory");
    return p;
}

TEST(ProfilerScenario, ZeroIntervalSamplesEveryAllocation) {
    run_in_fresh_process({{"BRANNIC_PROF", "1"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", "0"}}, [](Checks& check) {
        // The sizes include 0 and a repeated 64: with a zero interval every redraw is 0, so every
        // allocation is sampled whatever its size.
        const std::size_t sizes[] = {1, 64, 100, 8192, 8193, std::size_t{1} << 20, 64, 0};
        std::vector<void*> blocks;
        for (std::size_t s : sizes) blocks.push_back(thread_alloc(s, 64));
        check.that(brannic_prof::profiling_active() && !brannic_prof::leak_detector_active(), "sampling on");
        // The environment's 0 was read because profiling is on.
        check.equal(brannic_prof::SAMPLE_INTERVAL.load(), 0u, "interval");
        check.equal(sample_count(), std::size(sizes), "samples");
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto sample = sample_at(blocks[i]);
            check.that(sample.has_value(), "block " + std::to_string(i) + " sampled");
            // Each sample records the size that was requested.
            if (sample) check.equal(sample->size, sizes[i], "recorded size");
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) thread_free(blocks[i], sizes[i], 64);
        check.equal(sample_count(), 0u, "samples after the frees");
        // Every free dropped its sample and its stack reference, so the interner is empty again.
        check.equal(stack_interner().verify(), 0u, "interned stacks after the frees");
    });
}

TEST(ProfilerScenario, LeakDetectorHoldsOneSamplePerLiveBlock) {
    run_in_fresh_process({{"BRANNIC_LEAK_DETECTOR", "true"}}, [](Checks& check) {
        // The allocation that reads the options is checked from the slow
        // path, with a call stack of its own.
        void* first_of_all = thread_alloc(32, 16);
        void* same[2];
        allocate_at_one_site(same, 256);
        void* other = allocate_at_another_site(256);
        void* large = allocate_at_another_site(std::size_t{3} << 20);
        check.that(brannic_prof::leak_detector_active() && !brannic_prof::profiling_active(), "leak detector on");
        // Five live blocks: first_of_all, the two from one site and the two from
        // allocate_at_another_site. The leak detector samples each without any countdown.
        check.equal(sample_count(), 5u, "one sample per live block");

        const auto first = sample_at(same[0]);
        const auto second = sample_at(same[1]);
        const auto third = sample_at(other);
        check.that(first && second && third && sample_at(large), "every block sampled");
        if (!first || !second || !third) return;
        check.equal(first->stack, second->stack, "one call site, one stack");
        check.that(third->stack != first->stack, "another call site, another stack");
        auto shared = stack_interner().lookup(first->stack);
        check.that(shared.has_value(), "shared stack interned");
        // Both samples hold that one stack, so its count is 2.
        if (shared) check.equal(shared->references, 2u, "references of the shared stack");

        thread_free(same[0], 256, 64);
        check.that(!sample_at(same[0]), "freeing removes the sample");
        auto after_one = stack_interner().lookup(first->stack);
        check.that(after_one && after_one->references == 1, "one reference left after one free");
        // A free from another thread drops the sample as well.
        std::thread([&] { thread_free(same[1], 256, 64); }).join();
        // The second free, made on another thread, drops the last reference, so the entry is gone.
        check.that(!stack_interner().lookup(first->stack), "last reference frees the stack");
        thread_free(other, 256, 64);
        thread_free(large, std::size_t{3} << 20, 64);
        thread_free(first_of_all, 32, 16);
        check.equal(sample_count(), 0u, "samples after the frees");
        check.equal(stack_interner().verify(), 0u, "interned stacks after the frees");
    });
}

TEST(ProfilerScenario, DefaultIntervalSamplesEachThreadsFirstAllocation) {
    run_in_fresh_process({{"BRANNIC_PROF", "TRUE"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", nullptr}}, [](Checks& check) {
        // At the default interval, this thread's first 64-byte block is sampled and the countdown
        // is refilled; the 733775-byte countdown then covers the second block.
        void* first = thread_alloc(64, 64);
        void* second = thread_alloc(64, 64);
        check.equal(brannic_prof::SAMPLE_INTERVAL.load(), 524288u, "default interval");
        check.that(sample_at(first).has_value(), "the first allocation is sampled");
        check.that(!sample_at(second), "the next one is within the interval");
        // The first draw from the initial state is 733775 bytes; 64 are spent.
        check.equal(brannic_prof::THREAD_STATE.countdown, 733775 - 2 * 64, "countdown");

        const auto before = sample_at(first);
        thread_free(second, 64, 64);  // never sampled: the tables stay as they are
        check.equal(sample_count(), 1u, "samples after an unsampled free");
        check.that(before && sample_at(first) && sample_at(first)->stack == before->stack, "sample kept");
        auto entry = before ? stack_interner().lookup(before->stack) : std::nullopt;
        check.that(entry && entry->references == 1, "one reference to the sampled stack");

        void* on_thread = nullptr;
        // The new thread starts from the initial state, so its first block is sampled as well.
        std::thread([&] { on_thread = thread_alloc(64, 64); }).join();
        check.that(sample_at(on_thread).has_value(), "another thread's first allocation is sampled");
        thread_free(on_thread, 64, 64);
        thread_free(first, 64, 64);
        check.equal(sample_count(), 0u, "samples after the frees");
    });
}

// The sampling rule's bias, as the README states it: a block is sampled
// when the countdown does not exceed its size, and the next interval then
// counts from the block's start. Blocks near the interval are sampled more
// often than a byte-uniform sampler's 1 - exp(-size / interval); the
// generator's sequence is fixed, so the rates are too.
TEST(ProfilerScenario, BlocksNearTheIntervalAreSampledAboveTheByteRate) {
    run_in_fresh_process({{"BRANNIC_PROF", "1"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", "65536"}}, [](Checks& check) {
        constexpr int kBlocks = 10000;
        const struct {
            std::size_t size;
            double low, high;  // sampled rate over the byte-uniform rate
        } cases[] = {{8192, 1.08, 1.16}, {16384, 1.15, 1.3}, {32768, 1.25, 1.35}, {65536, 1.25, 1.35},
                     {std::size_t{1} << 20, 0.999, 1.001}};
        for (const auto& c : cases) {
            int sampled = 0;
            // A new thread per size restarts the generator, so each case draws the same intervals.
            std::thread([&] {
                thread_free(thread_alloc(c.size, 64), c.size, 64);  // the thread's first: always sampled
                for (int i = 0; i < kBlocks; ++i) {
                    void* p = thread_alloc(c.size, 64);
                    // The sample is read before the free, which removes it.
                    sampled += sample_at(p).has_value() ? 1 : 0;
                    thread_free(p, c.size, 64);
                }
            }).join();
            // The byte-uniform rate is 1 - exp(-size / 65536), computed through expm1. For 8192
            // bytes that is about 0.1175, so 10000 blocks would give about 1175 samples, and the
            // bounds ask for 8% to 16% more than that.
            const double ratio = sampled / (kBlocks * -std::expm1(-static_cast<double>(c.size) / 65536));
            check.that(ratio >= c.low && ratio <= c.high,
                       std::to_string(c.size) + "-byte blocks sampled at " + std::to_string(ratio) +
                           " times the byte-uniform rate");
        }
    });
}

TEST(ProfilerScenario, LongestIntervalSaturatesTheCountdown) {
    const char* longest = "18446744073709551615";
    run_in_fresh_process({{"BRANNIC_PROF", "1"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", longest}}, [](Checks& check) {
        std::vector<void*> blocks;
        for (int i = 0; i < 100; ++i) blocks.push_back(thread_alloc(64, 64));
        // A count above the signed range must not wrap to a negative
        // countdown, which would sample every allocation.
        check.equal(sample_count(), 1u, "samples");
        // The first draw, 733775 bytes at the default mean of 524288, is about 1.4 means. Times
        // the largest mean this is far above 2^63, so the countdown clamps to kI64Max, the first
        // block is sampled, and all 100 blocks of 64 bytes are subtracted from the clamped value.
        check.equal(brannic_prof::THREAD_STATE.countdown, kI64Max - 100 * 64, "countdown");
        for (void* p : blocks) thread_free(p, 64, 64);
    });
}

TEST(ProfilerScenario, IntervalIsReadOnlyWhenProfilingIsOn) {
    run_in_fresh_process({{"BRANNIC_PROF", "no"}, {"BRANNIC_PROF_SAMPLE_INTERVAL", "0"}}, [](Checks& check) {
        void* p = thread_alloc(64, 64);
        // BRANNIC_PROF=no leaves profiling off and the interval unread, so SAMPLE_INTERVAL keeps
        // its default of 524288 despite the 0 in the environment.
        check.that(!brannic_prof::profiling_or_hooks_active(), "profiling off");
        check.equal(brannic_prof::SAMPLE_INTERVAL.load(), 524288u, "interval untouched");
        check.equal(sample_count(), 0u, "samples");
        thread_free(p, 64, 64);
    });
}

// Threads allocate from two call sites, hand about a third of their blocks
// to a neighbour to free, and check every block's sample before freeing it.
TEST(ProfilerScenario, LeakDetectorTablesStayConsistentUnderThreadChurn) {
    run_in_fresh_process({{"BRANNIC_LEAK_DETECTOR", "1"}}, [](Checks& check) {
        // Reads the options, before any thread starts.
        thread_free(thread_alloc(16, 16), 16, 16);
        const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        constexpr int kRounds = 3000;
        struct Block {
            void* p;
            std::size_t size;
        };
        struct Inbox {
            std::mutex mutex;
            std::vector<Block> blocks;
        };
        std::vector<Inbox> inboxes(threads);
        std::vector<int> bad(threads, 0);
        // Passes only if the block still has its sample, with the size it was allocated with and a
        // stack the interner still holds; the block is freed either way.
        auto verify_and_free = [](const Block& b) {
            auto s = sample_at(b.p);
            const bool ok = s && s->size == b.size && stack_interner().lookup(s->stack).has_value();
            if (!ok) {
                std::fprintf(stderr, "block %p of %zu bytes: sample %d size %zu\n", b.p, b.size, s.has_value(),
                             s ? static_cast<std::size_t>(s->size) : 0);
            }
            thread_free(b.p, b.size, 64);
            return ok;
        };
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::mt19937_64 rng(t + 1);
                std::vector<Block> mine;
                for (int round = 0; round < kRounds; ++round) {
                    // Sizes are mostly 1 to 2048 bytes; every 97th round draws up to 40000.
                    const std::size_t size = 1 + rng() % (round % 97 == 0 ? 40000 : 2048);
                    void* p = nullptr;
                    // Each call site supplies about half the blocks, so two stacks are shared by
                    // many live blocks across threads.
                    if (rng() % 2) {
                        allocate_at_one_site(std::span(&p, 1), size);
                    } else {
                        p = allocate_at_another_site(size);
                    }
                    if (p == nullptr) std::abort();
                    const Block b{p, size};
                    // About a third of the blocks go to the next thread's inbox, so they are freed
                    // on a thread other than the one that allocated them.
                    if (rng() % 3 == 0) {
                        Inbox& to = inboxes[(t + 1) % threads];
                        std::lock_guard lock(to.mutex);
                        to.blocks.push_back(b);
                    } else {
                        mine.push_back(b);
                    }
                    // A thread's own blocks are checked and freed in batches of 65, which keeps
                    // many samples live at once.
                    if (mine.size() > 64) {
                        for (const Block& m : mine) bad[t] += !verify_and_free(m);
                        mine.clear();
                    }
                    // Every 16th round the inbox is emptied under its mutex, and the blocks are
                    // checked outside it.
                    if (round % 16 == 0) {
                        std::vector<Block> received;
                        {
                            std::lock_guard lock(inboxes[t].mutex);
                            received.swap(inboxes[t].blocks);
                        }
                        for (const Block& r : received) bad[t] += !verify_and_free(r);
                    }
                }
                for (const Block& m : mine) bad[t] += !verify_and_free(m);
            });
        }
        for (auto& th : pool) th.join();
        // Blocks handed over after a thread's last drain are still in the inboxes; they are
        // checked and freed here, once every thread has joined.
        int leftover_bad = 0;
        for (Inbox& in : inboxes) {
            for (const Block& b : in.blocks) leftover_bad += !verify_and_free(b);
        }
        for (unsigned t = 0; t < threads; ++t) check.equal(bad[t], 0, "blocks without a matching sample");
        check.equal(leftover_bad, 0, "handed-over blocks without a matching sample");
        // With every block freed, no sample and no interned stack may remain.
        check.equal(sample_count(), 0u, "samples after every free");
        check.equal(stack_interner().verify(), 0u, "interned stacks after every free");
    });
}

}  // namespace
