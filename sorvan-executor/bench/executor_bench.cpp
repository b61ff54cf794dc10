// The parallel indexed loop: per-loop overhead with an empty body (workers
// busy-spinning, and workers parked), and scaling of a body of about 10 us
// per index on 1, 2, 4 and all processors against a serial loop; oneTBB's
// parallel_for runs the same loops on as many threads. Concurrent loops from
// many callers while every worker is busy, against the same loops with free
// workers. The processor share of producers waiting on a full injector for a
// stalled withdrawal. Deque push/pop and steal throughput against a
// mutex-guarded std::deque.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "conditions.hpp"
#include "injector_probe.hpp"
#include "ratio_main.hpp"
#include "sorvan_executor/hybrid.hpp"
#include "sorvan_scheduler/chase_lev.hpp"

namespace {

using sorvan_core::Priority;

// hardware_concurrency may return 0 when the count is unknown; taking the max with 1 keeps every
// count derived below at least 1.
std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

sorvan_executor::ThreadScheduler& pool(std::size_t workers) {
    // One executor is built per worker count and reused by every benchmark that asks for it. The
    // map is created with new and never deleted, so its executors are not torn down during static
    // destruction.
    static auto* pools = new std::map<std::size_t, std::shared_ptr<sorvan_executor::HybridExecutor>>;
    auto& slot = (*pools)[workers];
    if (!slot) slot = sorvan_executor::ExecutorBuilder::build(workers, 1).value();
    return slot->scheduler();
}

// oneTBB's arena of `threads` threads, the caller among them.
tbb::task_arena& tbb_arena(std::size_t threads) {
    static auto* arenas = new std::map<std::size_t, std::unique_ptr<tbb::task_arena>>;
    auto& slot = (*arenas)[threads];
    if (!slot) {
        // The arena is initialized as soon as it is created, so its setup falls outside the timed
        // loops.
        slot = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
        slot->initialize();
    }
    return *slot;
}

// ---------------------------------------------------------------- work

double spin_work(std::size_t rounds, double seed) {
    double x = seed;
    // Each round depends on the previous result, so the rounds run one after another as long as
    // the result is used.
    for (std::size_t r = 0; r < rounds; ++r) x = std::sqrt(x + 1.0) * 1.0000001;
    return x;
}

// Rounds of spin_work that take about 10 microseconds here.
std::size_t rounds_for_10us() {
    // The round count doubles from 1000 until one run takes over 20 ms, then scales linearly to
    // 10000 ns. For example, if 64000 rounds took 25 ms, the result is 64000 * 10000 / 25000000 =
    // 25. The static initializer runs this once per process.
    static const std::size_t rounds = [] {
        std::size_t r = 1000;
        for (;;) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(spin_work(r, 2.0));
            const auto dt = std::chrono::steady_clock::now() - t0;
            if (dt > std::chrono::milliseconds(20)) {
                return static_cast<std::size_t>(static_cast<double>(r) * 10e3 /
                                                std::chrono::duration<double, std::nano>(dt).count());
            }
            r *= 2;
        }
    }();
    return rounds;
}

// 512 indices at about 10 us each give roughly 5 ms of serial work per iteration.
constexpr std::size_t kWorkItems = 512;

void BM_WorkSerial(benchmark::State& state) {
    const std::size_t rounds = rounds_for_10us();
    std::vector<double> out(kWorkItems);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kWorkItems; ++i) out[i] = spin_work(rounds, static_cast<double>(i));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_WorkParallel(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    auto& s = pool(workers);
    const std::size_t rounds = rounds_for_10us();
    std::vector<double> out(kWorkItems);
    for (auto _ : state) {
        // Each index writes only its own element of out, so concurrent chunks never share a slot.
        auto r = s.for_each_indexed(Priority::Normal, std::nullopt, kWorkItems, [&](std::size_t i) {
            out[i] = spin_work(rounds, static_cast<double>(i));
        });
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    // The calling thread runs chunks too: w workers give w + 1 threads, on at
    // most as many processors as there are.
    state.counters["workers"] = static_cast<double>(std::min(workers + 1, processors()));
}

// The same loop as oneTBB's parallel_for on the same number of threads.
void BM_TbbWorkLoop(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    // workers + 1 threads, so the arena matches the executor's workers plus the calling thread.
    auto& arena = tbb_arena(workers + 1);
    const std::size_t rounds = rounds_for_10us();
    std::vector<double> out(kWorkItems);
    for (auto _ : state) {
        arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, kWorkItems,
                              [&](std::size_t i) { out[i] = spin_work(rounds, static_cast<double>(i)); });
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["workers"] = static_cast<double>(std::min(workers + 1, processors()));
}

// 1, 2, 4, nproc - 1 and nproc workers: nproc - 1 workers and the caller
// fill the processors exactly, nproc workers and the caller oversubscribe them.
void worker_counts(benchmark::internal::Benchmark* b) {
    std::vector<std::size_t> counts;
    // With 8 processors this yields 1, 2, 4, 7 and 8. With 2 it yields 1 and 2, since 4 is
    // dropped. With 1 processor the 0 from processors() - 1 fails w >= 1, leaving only 1.
    for (std::size_t w : {std::size_t{1}, std::size_t{2}, std::size_t{4}, processors() - 1, processors()}) {
        if (w >= 1 && w <= processors() && std::find(counts.begin(), counts.end(), w) == counts.end()) counts.push_back(w);
    }
    for (std::size_t w : counts) b->Arg(static_cast<long>(w));
}

void loop_worker_counts(benchmark::internal::Benchmark* b) {
    // With one processor, processors() - 1 would be 0 workers, so only the all-processor count
    // runs.
    if (processors() > 1) b->Arg(static_cast<long>(processors() - 1));
    b->Arg(static_cast<long>(processors()));
}

// ---------------------------------------------------------------- overhead

void BM_EmptyLoop(benchmark::State& state) {
    auto& s = pool(static_cast<std::size_t>(state.range(0)));
    const std::size_t n = s.worker_count() + 1;  // one chunk per worker and one for the caller
    for (auto _ : state) {
        // The empty body leaves little to time but the loop's own dispatch cost.
        auto r = s.for_each_indexed(Priority::Normal, std::nullopt, n, [](std::size_t i) { benchmark::DoNotOptimize(i); });
        benchmark::DoNotOptimize(r);
    }
}

// Timed by hand around the loop call alone: the wait for the workers to park
// stays out, and so does the benchmark's own timer bookkeeping.
void BM_EmptyLoopParked(benchmark::State& state) {
    auto& s = pool(static_cast<std::size_t>(state.range(0)));
    const std::size_t n = s.worker_count() + 1;
    for (auto _ : state) {
        for (std::size_t w = 0; w < s.worker_count(); ++w) {
            while (!s.is_worker_idle(w)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto r = s.for_each_indexed(Priority::Normal, std::nullopt, n, [](std::size_t i) { benchmark::DoNotOptimize(i); });
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        // Seconds, which SetIterationTime expects; with UseManualTime at registration this is the
        // only time reported.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

void BM_TbbEmptyLoop(benchmark::State& state) {
    // The same index count as the executor's empty loop: one per thread, the caller included.
    const auto threads = static_cast<std::size_t>(state.range(0)) + 1;
    auto& arena = tbb_arena(threads);
    for (auto _ : state) {
        arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, threads, [](std::size_t i) { benchmark::DoNotOptimize(i); });
        });
    }
}

// oneTBB's workers fall asleep after a short spin: a pause long enough for
// that precedes every timed loop.
void BM_TbbEmptyLoopParked(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0)) + 1;
    auto& arena = tbb_arena(threads);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto t0 = std::chrono::steady_clock::now();
        arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, threads, [](std::size_t i) { benchmark::DoNotOptimize(i); });
        });
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

// ---------------------------------------------------------------- contention

constexpr std::size_t kCallerLoops = 200, kCallerIndices = 64;

// Each caller runs its loops of an empty body; the median of the callers' times.
double median_caller_seconds(sorvan_executor::ThreadScheduler& s, std::size_t callers) {
    std::vector<double> seconds(callers);
    // The latch releases all callers together, so their loops overlap; each caller times only its
    // own 200 loops of 64 indices.
    std::latch go(static_cast<std::ptrdiff_t>(callers));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t l = 0; l < kCallerLoops; ++l) {
                auto r = s.for_each_indexed(Priority::Normal, std::nullopt, kCallerIndices,
                                            [](std::size_t i) { benchmark::DoNotOptimize(i); });
                benchmark::DoNotOptimize(r);
            }
            seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    }
    for (auto& t : threads) t.join();
    // nth_element puts the middle value at callers / 2; for an even count this is the upper of the
    // two middle values, e.g. index 2 of 4.
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(callers / 2), seconds.end());
    return seconds[callers / 2];
}

// Every worker held by a job of its own while the callers run, or none.
void concurrent_loops(benchmark::State& state, bool busy) {
    auto& s = pool(processors());
    const auto callers = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::optional<sorvan_executor::testing::HeldWorkers> held;
        // held lives in the loop body, so each iteration holds the workers before its callers
        // start and releases them once they have all joined.
        if (busy) held.emplace(s);
        // The median caller's wall time becomes the iteration time, so a single slow caller does
        // not set the result.
        state.SetIterationTime(median_caller_seconds(s, callers));
    }
}

void BM_ConcurrentLoopsBusy(benchmark::State& state) { concurrent_loops(state, true); }
void BM_ConcurrentLoopsFree(benchmark::State& state) { concurrent_loops(state, false); }

// ---------------------------------------------------------------- injector

double thread_cpu_seconds() {
    timespec ts{};
    // CLOCK_THREAD_CPUTIME_ID counts only processor time used by the calling thread, so a producer
    // that sleeps adds little while one that spins adds nearly its whole wait.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Producers that find an injector full while a withdrawal is counted but not
// yet marked, its thread preempted in between, for 20 ms: the share of a
// processor each producer takes meanwhile.
void BM_InjectorStalledWithdrawal(benchmark::State& state) {
    using sorvan_executor::schedule::queue::Injector;
    using sorvan_executor::schedule::queue::InjectorProbe;
    using sorvan_executor::schedule::queue::kInjectorCapacity;
    constexpr auto kHold = std::chrono::milliseconds(20);
    const auto producers = static_cast<std::size_t>(state.range(0));
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        Injector ring(kInjectorCapacity);
        // Fills every slot, so the producers' pushes below find the ring full; the results are
        // discarded.
        for (std::size_t k = 0; k < kInjectorCapacity; ++k) (void)ring.try_push(1, sorvan_executor::JobRecord{});
        // Counts a withdrawal through the probe without marking it, which sets up the stall that
        // kHold then prolongs.
        InjectorProbe::count_withdrawal(ring);
        std::vector<double> used(producers);
        std::latch started(static_cast<std::ptrdiff_t>(producers));
        std::vector<std::thread> threads;
        for (std::size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Counting down before the clock read lets the main thread start its hold once
                // every producer is running.
                started.count_down();
                const double t0 = thread_cpu_seconds();
                // Whatever this push does while the ring stays full, its processor time until it
                // returns is what gets measured.
                benchmark::DoNotOptimize(ring.try_push(1, sorvan_executor::JobRecord{}));
                used[p] = thread_cpu_seconds() - t0;
            });
        }
        started.wait();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kHold);
        // Marking half the capacity withdrawn ends the stall after kHold, so the producers can
        // return and be joined.
        InjectorProbe::mark_withdrawn(ring, kInjectorCapacity / 2);
        for (auto& t : threads) t.join();
        // held covers the sleep and the join, so it is at least 20 ms.
        const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (double u : used) cpu += u;
        // Each producer could have used the whole hold. For example, 4 producers over 20 ms give
        // 80 ms, and 2 ms of total CPU gives a share of 0.025.
        wall += held * static_cast<double>(producers);
        state.SetIterationTime(held);
    }
    state.counters["cpu_share"] = cpu / wall;
}

// ---------------------------------------------------------------- deque

struct Job {
    // 16 words of 8 bytes make a 128-byte job, so each push, pop or steal copies a sizeable value.
    std::uint64_t words[16];
};

void BM_DequePushPop(benchmark::State& state) {
    sorvan_scheduler::ChaseLevDeque<Job> d(256);
    Job job{};
    for (auto _ : state) {
        // Each iteration pushes 64 jobs and pops 64, so the deque is empty again when the next
        // iteration starts.
        for (int i = 0; i < 64; ++i) d.push(job);
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(d.pop());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_MutexDequePushPop(benchmark::State& state) {
    std::mutex m;
    std::deque<Job> d;
    Job job{};
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            std::lock_guard lock(m);
            d.push_back(job);
        }
        for (int i = 0; i < 64; ++i) {
            std::lock_guard lock(m);
            // Reading back and then calling pop_back mirrors the owner's LIFO pop on the lock-free
            // deque.
            benchmark::DoNotOptimize(d.back());
            d.pop_back();
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

// Thread 0 pushes, the others steal; time per item moved.
template <class Queue>
void steal_benchmark(benchmark::State& state, Queue& q) {
    Job job{};
    for (auto _ : state) {
        // Thread 0 is the only pusher, matching the deque's single-owner push side; the other
        // threads only steal, so some steals find the queue empty.
        if (state.thread_index() == 0) {
            for (int i = 0; i < 64; ++i) q.push(job);
        } else {
            for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(q.steal());
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

struct MutexDeque {
    std::mutex m;
    std::deque<Job> d;
    void push(const Job& j) {
        std::lock_guard lock(m);
        // Pushes beyond 4096 queued jobs are dropped, so a pusher that outruns the stealers cannot
        // grow the queue without bound.
        if (d.size() < 4096) d.push_back(j);
    }
    std::optional<Job> steal() {
        std::lock_guard lock(m);
        if (d.empty()) return std::nullopt;
        Job j = d.front();
        d.pop_front();
        return j;
    }
};

struct BoundedChaseLev {
    sorvan_scheduler::ChaseLevDeque<Job> d{256};
    void push(const Job& j) {
        // The same 4096 cap as MutexDeque, so both queues are compared under one rule.
        if (d.size() < 4096) d.push(j);
    }
    std::optional<Job> steal() { return d.steal(); }
};

void BM_DequeSteal(benchmark::State& state) {
    static BoundedChaseLev* q = nullptr;
    if (state.thread_index() == 0) q = new BoundedChaseLev;
    steal_benchmark(state, *q);
}

void BM_MutexDequeSteal(benchmark::State& state) {
    static MutexDeque* q = nullptr;
    if (state.thread_index() == 0) q = new MutexDeque;
    steal_benchmark(state, *q);
}

void steal_threads(benchmark::internal::Benchmark* b) {
    b->Threads(2);
    // Always a 2-thread run; with at least 4 processors, also one run on up to 8 threads.
    if (processors() >= 4) b->Threads(static_cast<int>(std::min<std::size_t>(processors(), 8)));
}

// Names starting with peer_ or tbb_ mark comparison runs for the benchmark of the same name
// without that prefix.
BENCHMARK(BM_WorkSerial)->Name("peer_work_loop")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WorkParallel)->Name("work_loop")->Apply(worker_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TbbWorkLoop)->Name("tbb_work_loop")->Apply(worker_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EmptyLoop)->Name("empty_loop_spinning")->Apply(loop_worker_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Each of the 2000 iterations also waits, outside its timed span, for the workers to park, so the
// count is fixed here.
BENCHMARK(BM_EmptyLoopParked)->Name("empty_loop_parked")->Apply(loop_worker_counts)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_TbbEmptyLoop)->Name("tbb_empty_loop_spinning")->Apply(loop_worker_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TbbEmptyLoopParked)->Name("tbb_empty_loop_parked")->Apply(loop_worker_counts)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);
// 5 iterations, each timing one full round of overlapping callers at 4, 8, 16 and 64 callers.
BENCHMARK(BM_ConcurrentLoopsBusy)->Name("concurrent_loops_busy_workers")->Arg(4)->Arg(8)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ConcurrentLoopsFree)->Name("peer_concurrent_loops_busy_workers")->Arg(4)->Arg(8)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_InjectorStalledWithdrawal)->Name("injector_push_behind_stalled_withdrawal")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DequePushPop)->Name("deque_push_pop");
BENCHMARK(BM_MutexDequePushPop)->Name("peer_deque_push_pop");
BENCHMARK(BM_DequeSteal)->Name("deque_steal")->Apply(steal_threads)->UseRealTime();
BENCHMARK(BM_MutexDequeSteal)->Name("peer_deque_steal")->Apply(steal_threads)->UseRealTime();

}  // namespace

// Hands run_with_ratios the "tbb_" prefix that the oneTBB benchmarks are registered under.
int main(int argc, char** argv) { return sorvan_bench::run_with_ratios(argc, argv, {"tbb_"}); }
