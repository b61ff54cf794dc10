// Cost of the profiler on the allocator's entry points: alloc/free with
// profiling off (the allocator's own baseline), with sampling at the default
// interval, and with the leak detector, each as a ratio to the baseline.
// Both modes stay on once switched on, so the phases run in that order in
// one process.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "brannic_core/options.hpp"
#include "brannic_local/heap.hpp"
#include "brannic_prof/prof.hpp"

namespace {

using brannic_local::thread_alloc;
using brannic_local::thread_free;

constexpr std::size_t kBatch = 1000;

void BM_Pair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = thread_alloc(size, 64);
        benchmark::DoNotOptimize(p);
        thread_free(p, size, 64);
    }
    state.SetItemsProcessed(state.iterations());
}

// kBatch blocks of sizes 16 to 4096, then their frees.
void BM_Batch(benchmark::State& state) {
    std::vector<void*> blocks(kBatch);
    auto size_of = [](std::size_t i) { return 16 + (i * 193) % 4081; };
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) blocks[i] = thread_alloc(size_of(i), 64);
        benchmark::DoNotOptimize(blocks.data());
        for (std::size_t i = 0; i < kBatch; ++i) thread_free(blocks[i], size_of(i), 64);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

const char* const kModes[] = {"off", "sampling", "leak"};

// Nanoseconds per allocated block, by mode and workload.
std::map<std::string, std::map<std::string, double>>& results() {
    static std::map<std::string, std::map<std::string, double>> r;
    return r;
}

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(const char* mode) : mode_(mode) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (run.error_occurred || it == run.counters.end()) continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find(':'));
            results()[name][mode_] = 1e9 / it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    const char* mode_;
};

void run_phase(const char* mode) {
    benchmark::ClearRegisteredBenchmarks();
    const std::string suffix = std::string(":") + mode;
    for (long size : {64L, 1024L, 8192L, 65536L}) {
        benchmark::RegisterBenchmark(("pair/" + std::to_string(size) + suffix).c_str(), BM_Pair)->Arg(size);
    }
    benchmark::RegisterBenchmark(("batch" + suffix).c_str(), BM_Batch);
    RecordingReporter reporter(mode);
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

void print_ratios() {
    std::printf("\nns per allocated block; ratios to the profiler switched off (the allocator's own cost)\n");
    std::printf("%-12s %10s %10s %10s %10s %10s\n", "workload", "off ns", "sampling", "ratio", "leak", "ratio");
    for (const auto& [name, by_mode] : results()) {
        auto get = [&](const char* mode) {
            auto it = by_mode.find(mode);
            return it == by_mode.end() ? std::nan("") : it->second;
        };
        const double off = get("off");
        std::printf("%-12s %10.1f %10.1f %10.2f %10.1f %10.2f\n", name.c_str(), off, get("sampling"),
                    get("sampling") / off, get("leak"), get("leak") / off);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Read the options now, so that a variable in the environment cannot
    // switch a mode on behind the baseline.
    thread_free(thread_alloc(16, 16), 16, 16);
    if (brannic_prof::profiling_or_hooks_active()) {
        std::fprintf(stderr, "unset BRANNIC_PROF and BRANNIC_LEAK_DETECTOR: the baseline needs the profiler off\n");
        return 1;
    }
    run_phase(kModes[0]);
    brannic_prof::enable_profiling(brannic_core::options::kDefaultSampleInterval);
    run_phase(kModes[1]);
    brannic_prof::enable_leak_detector();
    run_phase(kModes[2]);
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
