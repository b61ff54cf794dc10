// Device transfers and the a + b kernel, each reported with a ratio against a
// host peer measured in the same run on the same bytes:
//   vs_memcpy / vs_loop = time of the GPU path / time of the peer (lower is better).
// Every timed GPU iteration ends in a read-back, so queued work is included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/binary.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace {

namespace ops = tarvok_core::domain::ops;
using namespace tarvok_gpu::bench;

double memcpy_seconds(std::size_t bytes) {
    std::vector<char> src(bytes, 1), dst(bytes);
    return best_seconds(7, [&] {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
}

void BM_Upload(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> host(n, 1.0f);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto buffer = device().upload<float>(host);
        drain(*buffer);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    report(state, seconds, memcpy_seconds(n * 4), "vs_memcpy", n * 4);
}

void BM_ReadBack(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto buffer = device().upload<float>(std::vector<float>(n, 2.0f)).value();
    std::vector<float> host(n);
    drain(buffer);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!device().read_buffer(buffer, std::span<float>(host)).ok()) std::abort();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    report(state, seconds, memcpy_seconds(n * 4), "vs_memcpy", n * 4);
}

void BM_Add(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<float> a(n, 1.5f), b(n, 2.25f), c(n);
    const auto ga = device().upload<float>(a).value();
    const auto gb = device().upload<float>(b).value();
    drain(gb);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = tarvok_gpu::application::elementwise::binary::binary_elementwise<ops::AddOp>(device(), ga, gb);
        drain(*out);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double loop = best_seconds(5, [&] {
        for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    });
    report(state, seconds, loop, "vs_loop", n * 12);
}

// Recording and submitting one launch, without waiting for it.
void BM_LaunchOnly(benchmark::State& state) {
    const auto ga = device().upload<float>(std::vector<float>(256, 1.0f)).value();
    std::size_t since_drain = 0;
    for (auto _ : state) {
        auto out = tarvok_gpu::application::elementwise::binary::binary_elementwise<ops::AddOp>(device(), ga, ga);
        benchmark::DoNotOptimize(out);
        if (++since_drain == 256) {
            state.PauseTiming();
            drain(*out);
            since_drain = 0;
            state.ResumeTiming();
        }
    }
}

void BM_LaunchAndRead4(benchmark::State& state) {
    const auto ga = device().upload<float>(std::vector<float>(256, 1.0f)).value();
    for (auto _ : state) {
        auto out = tarvok_gpu::application::elementwise::binary::binary_elementwise<ops::AddOp>(device(), ga, ga);
        drain(*out);
    }
}

BENCHMARK(BM_Upload)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadBack)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 2^24 elements need 65536 workgroups, one more than a dispatch may have:
// that launch runs as two passes.
BENCHMARK(BM_Add)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LaunchOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LaunchAndRead4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
