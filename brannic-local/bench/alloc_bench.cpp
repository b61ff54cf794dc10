// The allocator against its peers in the same run: every case runs with
// thread_alloc (alignment 64), glibc's malloc and aligned_alloc(64),
// mimalloc's and jemalloc's aligned, sized calls, and mimalloc's plain
// mi_malloc and mi_free; the table at the end gives
// each as a throughput ratio: peer time divided by thread_alloc time, so
// above 1 means the allocator is faster.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "peers.hpp"

namespace {

using alloc_bench::AlignedAlloc;
using alloc_bench::Brannic;
using alloc_bench::Churn;
using alloc_bench::Jemalloc;
using alloc_bench::kAlign;
using alloc_bench::Malloc;
using alloc_bench::Mimalloc;
using alloc_bench::MimallocPlain;
using alloc_bench::pair_step;
using alloc_bench::touch;

template <class P>
void pair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) pair_step<P>(size);
    state.SetItemsProcessed(state.iterations());
}

// Allocates `kBatch` blocks, each touched (or written in full), then frees
// them all.
template <class P, std::size_t kBatch, bool kWriteAll>
void batch(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (auto& b : blocks) {
            b = P::alloc(size);
            if constexpr (kWriteAll) {
                std::memset(b, 1, size);
            } else {
                touch(b);
            }
        }
        for (void* b : blocks) P::release(b, size);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A block written in full, a byte in every 4 KiB page, then freed: the cost
// of faulting its pages in, huge or small.
template <class P>
void filled(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto* p = static_cast<volatile unsigned char*>(P::alloc(size));
        for (std::size_t at = 0; at < size; at += 4096) p[at] = 1;
        benchmark::DoNotOptimize(p);
        P::release(const_cast<unsigned char*>(p), size);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// Each thread keeps a window of live blocks of random sizes, up to kLargest
// bytes, and replaces one block per step.
template <class P, std::size_t kLargest>
void churn(benchmark::State& state) {
    Churn<P, kLargest> window(0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(state.thread_index()) * 7919);
    for (auto _ : state) window.step();
    state.SetItemsProcessed(state.iterations());
}

// Even threads allocate batches and hand them to the next odd thread, which
// frees them: every free is a cross-thread free.
struct alignas(64) Handoff {
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kBatch = 64;
    alignas(64) std::atomic<std::uint64_t> head{0};
    alignas(64) std::atomic<std::uint64_t> tail{0};
    alignas(64) void* slots[kSlots][kBatch];
};

std::unique_ptr<Handoff[]> g_handoffs;

// Waits for the other thread of a pair. After a short spin the waiter gives
// its core away: on a loaded machine the other thread may be waiting for one,
// and a waiter that kept spinning would time the scheduler, not the frees.
template <class Ready>
void wait_until(Ready ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 64) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

template <class P>
void cross_thread(benchmark::State& state) {
    constexpr std::size_t kSize = 64;
    // Thread 0 sets the rings up; the others first look at them inside the
    // loop, after the library's start barrier.
    if (state.thread_index() == 0) g_handoffs = std::make_unique<Handoff[]>(64);
    Handoff* ring = nullptr;
    for (auto _ : state) {
        if (ring == nullptr) ring = &g_handoffs[state.thread_index() / 2];
        if (state.thread_index() % 2 == 0) {
            const std::uint64_t h = ring->head.load(std::memory_order_relaxed);
            wait_until([&] { return h - ring->tail.load(std::memory_order_acquire) != Handoff::kSlots; });
            for (auto& b : ring->slots[h % Handoff::kSlots]) {
                b = P::alloc(kSize);
                touch(b);
            }
            ring->head.store(h + 1, std::memory_order_release);
        } else {
            const std::uint64_t t = ring->tail.load(std::memory_order_relaxed);
            wait_until([&] { return ring->head.load(std::memory_order_acquire) != t; });
            for (void* b : ring->slots[t % Handoff::kSlots]) P::release(b, kSize);
            ring->tail.store(t + 1, std::memory_order_release);
        }
    }
    state.SetItemsProcessed(state.iterations() * Handoff::kBatch);
}

std::vector<int> thread_counts() {
    const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int t = 1; t < n; t *= 2) counts.push_back(t);
    counts.push_back(n);
    return counts;
}

// Registers one case for every available allocator in turn, so that each
// ratio compares runs made close together.

// `of<P>()` gives the case's function for allocator P.
template <class Configure, class Of>
void register_case(const std::string& name, Of of, Configure configure) {
    auto one = [&]<class P>(P) {
        if (!P::available()) return;
        configure(benchmark::RegisterBenchmark((name + "/" + P::name).c_str(), of.template operator()<P>()));
    };
    one(Brannic{});
    one(Malloc{});
    one(AlignedAlloc{});
    one(Mimalloc{});
    one(MimallocPlain{});
    one(Jemalloc{});
}

void register_all() {
    for (std::int64_t size : {16, 64, 256, 1024, 4096, 8192}) {
        register_case("pair/" + std::to_string(size), []<class P>() { return &pair<P>; }, [&](auto* b) { b->Arg(size); });
    }
    register_case("batch100k/64", []<class P>() { return &batch<P, 100000, false>; }, [](auto* b) { b->Arg(64); });
    for (int t : thread_counts()) {
        register_case("churn", []<class P>() { return &churn<P, 2048>; }, [t](auto* b) { b->Threads(t)->UseRealTime(); });
    }
    // Blocks of at most 1 KiB: mimalloc's plain malloc serves these on its
    // shortest path, larger ones on a longer one.
    for (int t : thread_counts()) {
        register_case("churn1k", []<class P>() { return &churn<P, 1024>; }, [t](auto* b) { b->Threads(t)->UseRealTime(); });
    }
    const int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (int t = 2; t <= n; t *= 2) {
        register_case("cross_thread", []<class P>() { return &cross_thread<P>; }, [t](auto* b) { b->Threads(t)->UseRealTime(); });
    }
    for (std::int64_t size : {std::int64_t{16} << 10, std::int64_t{1} << 20, std::int64_t{4} << 20}) {
        register_case("large/" + std::to_string(size), []<class P>() { return &pair<P>; }, [&](auto* b) { b->Arg(size); });
    }
    // Above the largest cached mapping: mapped and unmapped every time.
    register_case("huge/33554432", []<class P>() { return &pair<P>; }, [](auto* b) { b->Arg(std::int64_t{32} << 20); });
    for (std::int64_t size : {std::int64_t{4} << 20, std::int64_t{12} << 20, std::int64_t{32} << 20}) {
        register_case("filled/" + std::to_string(size), []<class P>() { return &filled<P>; }, [&](auto* b) { b->Arg(size); });
    }
    // More live blocks above the small sizes than the mapping cache keeps.
    register_case("live1000/9000", []<class P>() { return &batch<P, 1000, true>; }, [](auto* b) { b->Arg(9000); });
}

constexpr const char* kPeers[] = {Malloc::name, AlignedAlloc::name, Mimalloc::name, MimallocPlain::name,
                                  Jemalloc::name};
constexpr const char* kAllocators[] = {Brannic::name,  Malloc::name,        AlignedAlloc::name,
                                       Mimalloc::name, MimallocPlain::name, Jemalloc::name};

// Collects each case's time per peer and prints the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the median stands for the case.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            std::string name = run.run_name.str();
            for (const char* peer : kAllocators) {
                const std::string token = std::string("/") + peer;
                const std::size_t at = name.find(token);
                if (at == std::string::npos || (at + token.size() < name.size() && name[at + token.size()] != '/')) continue;
                std::string key = name.substr(0, at) + name.substr(at + token.size());
                if (!times_.count(key)) order_.push_back(key);
                times_[key][peer] = run.GetAdjustedRealTime();
                break;
            }
        }
    }

    void PrintRatios() const {
        std::printf("\nThroughput of thread_alloc/thread_free (alignment 64) relative to each peer in this run\n");
        std::printf("%-32s", "case");
        for (const char* peer : kPeers) std::printf(" %14s", peer);
        std::printf("\n");
        for (const std::string& key : order_) {
            const auto& t = times_.at(key);
            std::printf("%-32s", key.c_str());
            for (const char* peer : kPeers) {
                auto ours = t.find(Brannic::name);
                auto theirs = t.find(peer);
                if (ours == t.end() || theirs == t.end() || ours->second <= 0) {
                    std::printf(" %14s", "-");
                } else {
                    std::printf(" %13.2fx", theirs->second / ours->second);
                }
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
    alloc_bench::reserve_static_tls(argv);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
