// The SIMD kernels against peers measured in the same run:
//   tiled multiply: GFLOP/s per instance, single-threaded, against OpenBLAS's
//     single-threaded sgemm and against this core's FMA peak (measured with
//     independent fused multiply-add chains, and nominal: units x clock);
//   dot and axpy: bytes touched per second at L1-, L2- and memory-resident
//     sizes against a copy loop over the same bytes.
// Ratios are printed after the Google Benchmark table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fma_peak.hpp"
#include "zintra_simd/dispatch/axpy.hpp"
#include "zintra_simd/dispatch/dot.hpp"
#include "zintra_simd/dispatch/gemm.hpp"
#include "zintra_simd/dispatch/testing.hpp"

// The one OpenBLAS entry point the peer needs, and its two controls.
extern "C" {
// Declared by hand with plain ints in place of the CBLAS enums; the constants below carry the enum
// values.
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                 const float* b, int ldb, float beta, float* c, int ldc);
void openblas_set_num_threads(int threads);
char* openblas_get_corename();
}

namespace {

using zintra_simd::dispatch::Instance;
namespace testing = zintra_simd::dispatch::testing;

// The CBLAS values of CblasRowMajor and CblasNoTrans.
constexpr int CBLAS_ROW_MAJOR = 101;
constexpr int CBLAS_NO_TRANS = 111;

// Each instance's integer value is a benchmark argument and, in print_ratios, an index into a
// three-entry peak array, so all must stay below 3.
constexpr Instance INSTANCES[] = {Instance::Avx512f, Instance::Avx2Fma, Instance::Portable};

// Figures each benchmark leaves for the ratio table: name -> rate.
std::map<std::string, double>& results() {
    // Written by RecordingReporter as runs finish and read by print_ratios after all of them.
    static std::map<std::string, double> r;
    return r;
}

// Matches the names Google Benchmark gives one-argument runs, such as BM_Copy/4096.
std::string key(const std::string& what, long size) { return what + "/" + std::to_string(size); }

std::vector<float> filled(std::size_t n, float seed) {
    std::vector<float> v(n);
    // Deterministic values in [-0.5, 0.5]; a different seed gives a different operand.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed + static_cast<float>(i)) * 0.5f;
    return v;
}

void record_gflops(benchmark::State& state, const std::string& name, double flops_per_iter) {
    // kIsRate divides by elapsed seconds, so flops per iteration times iterations over 1e9 becomes
    // GFLOP/s.
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops_per_iter * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(name);
}

// ---- tiled multiply -------------------------------------------------------

void BM_TiledGemm(benchmark::State& state) {
    const auto instance = static_cast<Instance>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    // A skipped run is flagged as an error, which the reporter drops, so the ratio table finds NaN
    // for it.
    if (!testing::force_instance(instance)) {
        state.SkipWithError("instance not supported here");
        return;
    }
    const auto a = filled(n * n, 1.0f), b = filled(n * n, 2.0f);
    auto c = filled(n * n, 3.0f);
    // The same c is reused every iteration; ClobberMemory keeps the stores to it from being
    // discarded.
    for (auto _ : state) {
        zintra_simd::dispatch::gemm::dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(),
                                                         n, n, n);
        benchmark::ClobberMemory();
    }
    // Unpins the instance so later benchmarks are not held to it.
    testing::clear_forced_instance();
    // n^3 multiply-adds at two flops each: n = 64 gives 524,288 flops per call.
    record_gflops(state, std::string(zintra_simd::dispatch::instance_name(instance)), 2.0 * n * n * n);
}

void BM_OpenBlasSgemm(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto a = filled(n * n, 1.0f), b = filled(n * n, 2.0f);
    auto c = filled(n * n, 3.0f);
    for (auto _ : state) {
        // beta 1 accumulates into c, and the leading dimensions equal n for square dense operands.
        cblas_sgemm(CBLAS_ROW_MAJOR, CBLAS_NO_TRANS, CBLAS_NO_TRANS, n, n, n, 1.0f, a.data(), n, b.data(), n, 1.0f,
                    c.data(), n);
        benchmark::ClobberMemory();
    }
    record_gflops(state, "openblas", 2.0 * n * n * n);
}

// ---- FMA peak ---------------------------------------------------------------

void BM_FmaPeak(benchmark::State& state) {
    const auto instance = static_cast<Instance>(state.range(0));
    // Only the two vector instances have an FMA-chain build; the portable one and any unsupported
    // instance are skipped.
    if (!zintra_simd::dispatch::instance_supported(instance) || instance == Instance::Portable) {
        state.SkipWithError("no vector FMA peak for this instance");
        return;
    }
    constexpr long ITERS = 1 << 16;
    const int lanes = instance == Instance::Avx512f ? 16 : 8;
    // x just below 1 and a small y keep the accumulators bounded over all rounds; DoNotOptimize on
    // the array hides the values from the compiler.
    float factors[3] = {0.999999f, 1e-7f, 1.0f};
    benchmark::DoNotOptimize(factors);
    for (auto _ : state) {
        // The build follows the instance, so each call runs only where instance_supported accepted
        // it.
        benchmark::DoNotOptimize(instance == Instance::Avx512f ? zintra_bench::fma_chains_avx512f(ITERS, factors)
                                                               : zintra_bench::fma_chains_avx2_fma(ITERS, factors));
    }
    // Two flops per lane per fused multiply-add: 2 x 12 x 16 x 65536 = 25,165,824 per iteration
    // with sixteen lanes.
    record_gflops(state, std::string(zintra_simd::dispatch::instance_name(instance)),
                  2.0 * zintra_bench::FMA_CHAINS * lanes * ITERS);
}

// A dependent chain of 64-bit multiplies gives the clock the core really
// runs at (the nominal figure of /proc/cpuinfo ignores boost): their latency
// is 3 cycles on every x86-64 core since 2006, and no core folds them the way
// recent renamers fold a chain of adds of an immediate, which ran several a
// cycle and read 13 to 18 GHz.
void BM_Clock(benchmark::State& state) {
    constexpr long ITERS = 1 << 18;
    constexpr double kMultiplyLatency = 3.0;
    for (auto _ : state) {
        long x = 1;
        // Eight dependent multiplies per pass at 3 cycles each: 24 cycles, or 6,291,456 cycles per
        // benchmark iteration.
        for (long i = 0; i < ITERS; ++i) {
            // Each imul squares x, so every one waits for the one before; volatile and the +r
            // operand keep the chain in place and in a register.
            __asm__ volatile("imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
                             "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0"
                             : "+r"(x));
        }
        benchmark::DoNotOptimize(x);
    }
    // Cycles per iteration over elapsed time, as a rate in units of 1e9, reads as GHz.
    state.counters["GHz"] = benchmark::Counter(kMultiplyLatency * 8.0 * ITERS * static_cast<double>(state.iterations()) / 1e9,
                                               benchmark::Counter::kIsRate);
}

// ---- level 1 against copy bandwidth ---------------------------------------

// Floats per operand: 2 x 16 KiB, 2 x 256 KiB, 2 x 128 MiB.
constexpr long L1_FLOATS = 4096;
constexpr long L2_FLOATS = 65536;
constexpr long MEMORY_FLOATS = 32L << 20;

void set_bytes_rate(benchmark::State& state, const std::string& name, double bytes_per_iter) {
    // Same rate arithmetic as record_gflops, in bytes: GB/s.
    state.counters["GB/s"] =
        benchmark::Counter(bytes_per_iter * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(name);
}

void BM_Copy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto src = filled(n, 1.0f);
    std::vector<float> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    // A copy reads and writes each byte once: 4096 floats count 32,768 bytes.
    set_bytes_rate(state, "copy", 2.0 * n * sizeof(float));
}

void BM_Dot(benchmark::State& state) {
    const auto instance = static_cast<Instance>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    if (!testing::force_instance(instance)) {
        state.SkipWithError("instance not supported here");
        return;
    }
    const auto a = filled(n, 1.0f), b = filled(n, 2.0f);
    for (auto _ : state) {
        // DoNotOptimize keeps the otherwise unused dot result from being dropped; dot reads 2n
        // floats and writes none.
        benchmark::DoNotOptimize(zintra_simd::dispatch::dot::dispatch_dot(a.data(), n, b.data(), n));
    }
    testing::clear_forced_instance();
    set_bytes_rate(state, std::string(zintra_simd::dispatch::instance_name(instance)), 2.0 * n * sizeof(float));
}

void BM_Axpy(benchmark::State& state) {
    const auto instance = static_cast<Instance>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    if (!testing::force_instance(instance)) {
        state.SkipWithError("instance not supported here");
        return;
    }
    const auto x = filled(n, 1.0f);
    auto y = filled(n, 2.0f);
    for (auto _ : state) {
        // y is updated in place every iteration; ClobberMemory keeps those stores.
        zintra_simd::dispatch::axpy::dispatch_axpy(x.data(), n, y.data(), n, 1e-3f);
        benchmark::ClobberMemory();
    }
    testing::clear_forced_instance();
    // Reads x and y, writes y.
    set_bytes_rate(state, std::string(zintra_simd::dispatch::instance_name(instance)), 3.0 * n * sizeof(float));
}

// Collects each run's rate under its benchmark name for the ratio table.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Each benchmark sets only one of these counters; a missing one or a run with
            // error_occurred leaves no entry.
            for (const char* counter : {"GFLOP/s", "GB/s", "GHz"}) {
                const auto it = run.counters.find(counter);
                if (it == run.counters.end() || run.error_occurred) continue;
                std::string name = run.benchmark_name();
                // UseRealTime adds /real_time to the name; removing it makes the BM_TiledGemm and
                // BM_OpenBlasSgemm keys match what print_ratios builds.
                const auto suffix = name.find("/real_time");
                if (suffix != std::string::npos) name.erase(suffix);
                results()[name] = it->second;
            }
        }
        // Forwarded so the usual console table still prints.
        ConsoleReporter::ReportRuns(runs);
    }
};

double result(const std::string& name) {
    const auto it = results().find(name);
    // A missing figure becomes NaN, which propagates through every ratio it enters.
    return it == results().end() ? std::nan("") : it->second;
}

double nominal_mhz() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Takes the first cpu MHz line, that of the first processor listed; NaN when the file or
        // the line is absent.
        if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1));
    }
    return std::nan("");
}

std::string name_of(Instance instance) { return std::string(zintra_simd::dispatch::instance_name(instance)); }

std::string instance_key(const char* bench, Instance instance, long size) {
    // Builds name/instance value/size, the name a two-argument registration gets.
    return std::string(bench) + "/" + std::to_string(static_cast<int>(instance)) + "/" + std::to_string(size);
}

void print_ratios() {
    // BM_Clock has no arguments, so its name has no suffix.
    const double ghz = result("BM_Clock");
    std::printf("\nOpenBLAS runs its %s kernels, single-threaded\n", openblas_get_corename());
    std::printf("Clock: %.2f GHz measured (a dependent multiply every 3 cycles); %.0f MHz nominal in /proc/cpuinfo\n", ghz,
                nominal_mhz());
    // Entries stay NaN for the portable instance, whose tiled column then prints without a share
    // of peak.
    double peak[3] = {std::nan(""), std::nan(""), std::nan("")};
    for (Instance instance : {Instance::Avx512f, Instance::Avx2Fma}) {
        const int i = static_cast<int>(instance);
        const int lanes = instance == Instance::Avx512f ? 16 : 8;
        const double measured = result("BM_FmaPeak/" + std::to_string(i));
        // GFLOP/s over two flops per lane gives vector FMAs per second, then over GHz per cycle:
        // 64 GFLOP/s with 16 lanes at 2 GHz is 1.0, one unit.
        const double per_cycle = measured / (2.0 * lanes) / ghz;
        // Rounded to a whole count of units, which sets the nominal peak below.
        const double units = std::round(per_cycle);
        peak[i] = units * lanes * 2 * ghz;
        std::printf("%-9s %.2f vector FMAs per cycle measured -> %.0f FMA units; peak %.0f x %d lanes x 2 x %.2f GHz "
                    "= %.1f GFLOP/s (independent chains reach %.1f)\n",
                    name_of(instance).c_str(), per_cycle, units, units, lanes, ghz, peak[i], measured);
    }
    std::printf("\nTiled multiply, square n, one thread: GFLOP/s, ratio to OpenBLAS sgemm, share of the "
                "instance's peak\n");
    std::printf("%6s %9s", "n", "openblas");
    for (Instance instance : INSTANCES) std::printf(" %24s", name_of(instance).c_str());
    std::printf("\n");
    // Rows follow the registered sizes 64 to 2048; the portable instance stops at 512, so its
    // larger rows print a dash.
    for (long n = 64; n <= 2048; n *= 2) {
        const double blas = result(key("BM_OpenBlasSgemm", n));
        std::printf("%6ld %9.1f", n, blas);
        for (Instance instance : INSTANCES) {
            const double ours = result(instance_key("BM_TiledGemm", instance, n));
            const double pk = peak[static_cast<int>(instance)];
            // No run for this instance and size, either skipped or never registered.
            if (std::isnan(ours)) {
                std::printf(" %24s", "-");
            } else if (std::isnan(pk)) {
                std::printf(" %8.1f %6.2fx %8s", ours, ours / blas, "");
            } else {
                std::printf(" %8.1f %6.2fx %6.0f%%pk", ours, ours / blas, 100.0 * ours / pk);
            }
        }
        std::printf("\n");
    }
    std::printf("\nDot and axpy: bytes touched per second, ratio to a copy of the same bytes (GB/s)\n");
    std::printf("%10s %8s", "floats", "copy");
    for (Instance instance : INSTANCES) {
        std::printf(" %17s %17s", ("dot " + name_of(instance)).c_str(), ("axpy " + name_of(instance)).c_str());
    }
    std::printf("\n");
    for (long n : {L1_FLOATS, L2_FLOATS, MEMORY_FLOATS}) {
        const double copy = result(key("BM_Copy", n));
        std::printf("%10ld %8.1f", n, copy);
        for (Instance instance : INSTANCES) {
            for (const char* bench : {"BM_Dot", "BM_Axpy"}) {
                const double rate = result(instance_key(bench, instance, n));
                // Missing rates here print as nan, not as a dash.
                std::printf(" %8.1f %6.2fx ", rate, rate / copy);
            }
        }
        std::printf("\n");
    }
}

void register_benchmarks() {
    for (Instance instance : INSTANCES) {
        // The portable code runs a library fmaf per lane: stop where it
        // takes seconds per call.
        const long largest = instance == Instance::Portable ? 512 : 2048;
        auto* b = benchmark::RegisterBenchmark("BM_TiledGemm", BM_TiledGemm);
        // n doubles from 64, so the portable series is 64 to 512 and the others 64 to 2048.
        for (long n = 64; n <= largest; n *= 2) b->Args({static_cast<long>(instance), n});
        // Timed on the wall clock, so the name gets /real_time, which the reporter strips.
        b->Unit(benchmark::kMillisecond)->UseRealTime();
        // Registered for every instance; the portable one is skipped when it runs.
        benchmark::RegisterBenchmark("BM_FmaPeak", BM_FmaPeak)->Arg(static_cast<long>(instance));
    }
    // With multiplier 2 the range yields 64, 128, ..., 2048, the rows print_ratios reads.
    benchmark::RegisterBenchmark("BM_OpenBlasSgemm", BM_OpenBlasSgemm)
        ->RangeMultiplier(2)
        ->Range(64, 2048)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Clock", BM_Clock);
    // The copy peer runs at the same three sizes the dot and axpy runs use.
    benchmark::RegisterBenchmark("BM_Copy", BM_Copy)->Arg(L1_FLOATS)->Arg(L2_FLOATS)->Arg(MEMORY_FLOATS);
    for (Instance instance : INSTANCES) {
        for (long n : {L1_FLOATS, L2_FLOATS, MEMORY_FLOATS}) {
            benchmark::RegisterBenchmark("BM_Dot", BM_Dot)->Args({static_cast<long>(instance), n});
            benchmark::RegisterBenchmark("BM_Axpy", BM_Axpy)->Args({static_cast<long>(instance), n});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any run so the OpenBLAS peer is single-threaded like the tiled kernels.
    openblas_set_num_threads(1);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    // The recording reporter fills results() while printing the usual table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Runs after Shutdown, once every figure has been recorded.
    print_ratios();
    return 0;
}
