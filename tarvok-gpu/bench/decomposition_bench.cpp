// Where the time of the blocked LU goes: host panel factorisations, region
// transfers (read-backs and write-backs) and GPU trailing updates, as shares
// of one run in which every update is waited for.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_support.hpp"
#include "tarvok_gpu/application/decomposition/lu.hpp"

namespace {

using namespace tarvok_gpu::application::decomposition;
using tarvok_gpu::bench::device;

void BM_LuPhases(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(n * n);
    for (float& v : a) v = dist(gen);
    auto buffer = device().upload(std::span<const float>(a));
    if (!buffer.ok()) {
        state.SkipWithError(buffer.error().message().c_str());
        return;
    }
    const pellam::domain::layout::Layout<2> layout{{n, n}, {static_cast<std::int64_t>(n), 1}, 0};
    LuPhases total;
    for (auto _ : state) {
        LuPhases phases;
        auto lu = lu_decompose_blocked(device(), *buffer, layout, &phases);
        if (!lu.ok()) {
            state.SkipWithError(lu.error().message().c_str());
            return;
        }
        total.panel += phases.panel;
        total.transfer += phases.transfer;
        total.update += phases.update;
    }
    const double sum = total.panel + total.transfer + total.update;
    state.counters["host_panel"] = total.panel / sum;
    state.counters["transfer"] = total.transfer / sum;
    state.counters["gpu_update"] = total.update / sum;
}
BENCHMARK(BM_LuPhases)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
