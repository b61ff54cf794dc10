// Hit path of get_or_insert_with against one mutex-guarded std::unordered_map,
// from 1 thread up to the processor count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ratio_main.hpp"
#include "sorvan_sync/concurrent_hash_map.hpp"

namespace {

// All 256 keys are inserted before timing, so every timed call takes the hit path.
constexpr std::uint64_t kKeys = 256;

sorvan_sync::ConcurrentHashMap<std::uint64_t, std::shared_ptr<int>>& segmented() {
    // Built once by a function-local static, whose initialization C++ makes thread-safe, so all
    // benchmark threads share one filled map; it is never freed.
    static auto* map = [] {
        auto* m = new sorvan_sync::ConcurrentHashMap<std::uint64_t, std::shared_ptr<int>>(16);
        for (std::uint64_t k = 0; k < kKeys; ++k)
            (void)m->get_or_insert_with(k, [k] { return std::make_shared<int>(static_cast<int>(k)); });
        return m;
    }();
    return *map;
}

// The comparison: one mutex around an unordered_map, with try_emplace filling in the value only
// when the key is new.
struct Locked {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<int>> map;
    std::shared_ptr<int> get_or_insert(std::uint64_t k) {
        std::lock_guard lock(mutex);
        auto [it, inserted] = map.try_emplace(k);
        if (inserted) it->second = std::make_shared<int>(static_cast<int>(k));
        return it->second;
    }
};

Locked& locked() {
    static auto* m = [] {
        auto* l = new Locked;
        for (std::uint64_t k = 0; k < kKeys; ++k) l->get_or_insert(k);
        return l;
    }();
    return *m;
}

void BM_SegmentedMapHit(benchmark::State& state) {
    auto& map = segmented();
    // Threads start 17 keys apart per index and then step through all 256 keys in turn.
    std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 17;
    for (auto _ : state) {
        // The make callback never runs, because every key is already present.
        auto v = map.get_or_insert_with(k++ % kKeys, [] { return std::make_shared<int>(0); });
        benchmark::DoNotOptimize(v);
    }
}

void BM_MutexMapHit(benchmark::State& state) {
    auto& map = locked();
    std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 17;
    for (auto _ : state) {
        auto v = map.get_or_insert(k++ % kKeys);
        benchmark::DoNotOptimize(v);
    }
}

void thread_counts(benchmark::internal::Benchmark* b) {
    const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Thread counts double from 1 while below the processor count, and the count itself comes
    // last: 6 processors give 1, 2, 4, 6.
    for (int t = 1; t < n; t *= 2) b->Threads(t);
    b->Threads(n);
}

// Wall-clock time is used because the threads contend, and CPU time alone would hide time spent
// waiting.
BENCHMARK(BM_SegmentedMapHit)->Name("map_hit")->Apply(thread_counts)->UseRealTime();
BENCHMARK(BM_MutexMapHit)->Name("peer_map_hit")->Apply(thread_counts)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return sorvan_bench::run_with_ratios(argc, argv); }
