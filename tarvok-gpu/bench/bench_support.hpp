#pragma once
// What the GPU benchmarks share: one device per process, timing of a host
// peer, waiting for queued work, and the ratio counter against the peer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::bench {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using Clock = std::chrono::steady_clock;

inline const GpuDevice& device() {
    static const GpuDevice* d = [] {
        auto opened = GpuDevice::try_default_with_features_and_limits(infrastructure::device::kPythonDeviceLabel, {},
                                                                      infrastructure::device::requested_limits());
        if (!opened.ok()) {
            std::fprintf(stderr, "no GPU device: %s\n", opened.error().message().c_str());
            std::abort();
        }
        return new GpuDevice(std::move(opened).value());  // never torn down at exit
    }();
    return *d;
}

// The fastest of `reps` runs of f, in seconds.
template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Waits for everything queued on the device by reading one float back.
inline void drain(const GpuBuffer<float>& any) {
    float one = 0.0f;
    if (!device().stage_and_read(any.raw(), 4, 4, std::span<float>(&one, 1)).ok()) std::abort();
}

// counter `name` = time per iteration / the peer's time (lower is better).
inline void report(benchmark::State& state, double seconds, double peer_seconds, const char* name,
                   std::size_t bytes) {
    const double per_iter = seconds / static_cast<double>(state.iterations());
    state.counters[name] = per_iter / peer_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Runs `launch` (which returns a buffer of its output) once per iteration,
// waiting for each, and returns the total seconds.
template <class Launch>
double time_launches(benchmark::State& state, Launch&& launch) {
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = launch();
        if (!out.ok()) {
            state.SkipWithError(out.error().message().c_str());
            break;
        }
        drain(*out);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return seconds;
}

}  // namespace tarvok_gpu::bench
