// The host matrix product against OpenBLAS sgemm with all its threads, square
// n: the row-update route (dense row-major operands) and the general route
// (both operands given as transposed views, so both are copied first). The
// ratio table after the Google Benchmark output gives GFLOP/s and
// ours / OpenBLAS.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pellam_ops/application/linalg/matmul.hpp"
#include "pellam_ops/application/linalg/matmul_probe.hpp"
#include "recording.hpp"
#include "sorvan_executor/hybrid.hpp"

extern "C" {
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                 const float* b, int ldb, float beta, float* c, int ldc);
int openblas_get_num_threads();
}

namespace {

using namespace pellam_ops::application::linalg::matmul;
using pellam::domain::layout::Layout;
using pellam_ops_bench::seconds_of;

constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr long kSizes[] = {256, 512, 1024, 2048};

std::vector<float> filled(std::size_t n, float seed) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed + static_cast<float>(i)) * 0.5f;
    return v;
}

const char* route_name(probe::Route route) {
    switch (route) {
        case probe::Route::Dot: return "dot";
        case probe::Route::Outer: return "outer";
        case probe::Route::Cc: return "cc (row updates)";
        case probe::Route::General: return "general";
        case probe::Route::None: break;
    }
    return "-";
}

std::string taken[2][4];

void BM_HostMatmul(benchmark::State& state) {
    const bool general = state.range(0) != 0;
    const auto n = static_cast<std::size_t>(state.range(1));
    const auto sn = static_cast<std::int64_t>(n);
    const auto a = filled(n * n, 1.0f), b = filled(n * n, 2.0f);
    std::vector<float> c(n * n);
    // The transposed views read the same storage as the transposed matrix.
    const Layout<2> operand = general ? Layout<2>{{n, n}, {1, sn}, 0} : Layout<2>{{n, n}, {sn, 1}, 0};
    const ArrayView<float> va(a, operand), vb(b, operand);
    const ArrayViewMut<float> out(c, Layout<2>{{n, n}, {sn, 1}, 0});
    for (auto _ : state) {
        if (!matmul(va, vb, out)) state.SkipWithError("matmul failed");
        benchmark::ClobberMemory();
    }
    const auto record = probe::last_route();
    std::size_t index = 0;
    while (kSizes[index] != state.range(1)) ++index;
    taken[general][index] = std::string(route_name(record.route)) + (record.parallel ? ", parallel" : "");
}

void BM_OpenBlasSgemm(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto a = filled(std::size_t(n) * n, 1.0f), b = filled(std::size_t(n) * n, 2.0f);
    std::vector<float> c(std::size_t(n) * n);
    for (auto _ : state) {
        cblas_sgemm(kRowMajor, kNoTrans, kNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        benchmark::ClobberMemory();
    }
}

void print_ratios() {
    std::printf("\nHost matmul vs OpenBLAS sgemm (%d threads): GFLOP/s and ours / OpenBLAS\n",
                openblas_get_num_threads());
    std::printf("%6s %10s %24s %9s %7s %24s %9s %7s\n", "n", "openblas", "route", "GFLOP/s", "ratio", "route",
                "GFLOP/s", "ratio");
    for (std::size_t i = 0; i < 4; ++i) {
        const long n = kSizes[i];
        const double flops = 2.0 * double(n) * double(n) * double(n) / 1e9;
        const double blas = flops / seconds_of("BM_OpenBlasSgemm/" + std::to_string(n));
        std::printf("%6ld %10.1f", n, blas);
        for (int general = 0; general < 2; ++general) {
            const double ours =
                flops / seconds_of("BM_HostMatmul/" + std::to_string(general) + "/" + std::to_string(n));
            std::printf(" %24s %9.1f %6.3fx", taken[general][i].c_str(), ours, ours / blas);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Ours first: OpenBLAS's threads keep spinning for a while after a call
    // and would take the cores from our workers. The global executor starts
    // before the first timing.
    sorvan_executor::global();
    for (int general = 0; general < 2; ++general) {
        for (long n : kSizes) {
            benchmark::RegisterBenchmark("BM_HostMatmul", BM_HostMatmul)
                ->Args({general, n})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (long n : kSizes) {
        benchmark::RegisterBenchmark("BM_OpenBlasSgemm", BM_OpenBlasSgemm)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    pellam_ops_bench::run_recorded(argc, argv);
    print_ratios();
    return 0;
}
