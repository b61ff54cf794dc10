// Reductions, norms and products on the device, each with a ratio against a
// host peer measured in the same run:
//   vs_loop / vs_sgemm = time of the GPU path / time of the peer (lower is better).
// Every timed GPU iteration ends in a read-back, so queued work is included.
// The software driver is far below a tuned host library: the figures track
// progress and regressions, not parity.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "bench_support.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"
#include "tarvok_gpu/application/scan.hpp"

// The host peer for matrix products, declared directly with int parameters; the benchmark must
// link against a CBLAS library providing this symbol.
extern "C" void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a,
                            int lda, const float* b, int ldb, float beta, float* c, int ldc);

namespace {

namespace ops = tarvok_core::domain::ops;
namespace linalg = tarvok_gpu::application::linalg;
namespace reduction = tarvok_gpu::application::reduction;
namespace scan = tarvok_gpu::application::scan;
using namespace tarvok_gpu::bench;
using pellam::domain::layout::Layout;

// Side of the square inputs: 4096 * 4096 = 16777216 floats, 64 MiB.
constexpr std::size_t kSide = 4096;

// Row-major n x n layout starting at offset 0.
Layout<2> square(std::size_t n) { return {{n, n}, {static_cast<std::int64_t>(n), 1}, 0}; }

// Values cycle through 17 steps, i % 17 * 0.125 - 1, from -1.0 to 1.0, so every run sees the same
// data and sums stay small.
std::vector<float> pattern(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 17) * 0.125f - 1.0f;
    return v;
}

// Best of three host runs; ClobberMemory after each keeps the peer's writes from being optimised
// away.
template <class F>
double host_seconds(F&& f) {
    return best_seconds(3, [&] {
        f();
        benchmark::ClobberMemory();
    });
}

// Full sum of 16777216 floats at block width 256; the upload is drained first so its transfer is
// not charged to the first timed launch.
void BM_Sum(benchmark::State& state) {
    const auto host = pattern(kSide * kSide);
    const auto input = device().upload<float>(host).value();
    drain(input);
    const double seconds = time_launches(state, [&] {
        return reduction::prepared::reduction_with_width<ops::SumOp>(device(), input, 256);
    });
    // The host peer accumulates in float, matching the device element type.
    const double loop = host_seconds([&] { benchmark::DoNotOptimize(std::accumulate(host.begin(), host.end(), 0.0f)); });
    report(state, seconds, loop, "vs_loop", host.size() * 4);
}

void BM_SumAxis(benchmark::State& state) {
    // Axis 0 sums down columns into one value per column, axis 1 across each row into one value
    // per row; the host loop picks its target index the same way.
    const std::size_t axis = static_cast<std::size_t>(state.range(0));
    const auto host = pattern(kSide * kSide);
    const auto input = device().upload<float>(host).value();
    drain(input);
    const double seconds = time_launches(state, [&] {
        return reduction::reduce_axis<ops::SumOp>(device(), input, square(kSide), axis, 256);
    });
    std::vector<float> out(kSide);
    const double loop = host_seconds([&] {
        std::fill(out.begin(), out.end(), 0.0f);
        for (std::size_t r = 0; r < kSide; ++r)
            for (std::size_t c = 0; c < kSide; ++c) out[axis == 0 ? c : r] += host[r * kSide + c];
        benchmark::DoNotOptimize(out.data());
    });
    report(state, seconds, loop, "vs_loop", host.size() * 4);
}

// A column of 2^24 rows: along axis 1 every line holds one element.
void BM_SumAxisColumn(benchmark::State& state) {
    const std::size_t axis = static_cast<std::size_t>(state.range(0));
    const std::size_t rows = std::size_t{1} << 24;
    const auto host = pattern(rows);
    const auto input = device().upload<float>(host).value();
    drain(input);
    // With shape {rows, 1}, axis 0 folds 2^24 elements into one value, while axis 1 gives 2^24
    // lines of one element each.
    const Layout<2> column{{rows, 1}, {1, 1}, 0};
    const double seconds = time_launches(state, [&] {
        return reduction::reduce_axis<ops::SumOp>(device(), input, column, axis, 256);
    });
    // The host output holds one value for axis 0 and one per row for axis 1.
    std::vector<float> out(axis == 0 ? 1 : rows);
    const double loop = host_seconds([&] {
        std::fill(out.begin(), out.end(), 0.0f);
        for (std::size_t r = 0; r < rows; ++r) out[axis == 0 ? 0 : r] += host[r];
        benchmark::DoNotOptimize(out.data());
    });
    report(state, seconds, loop, "vs_loop", host.size() * 4);
}

// The cumulative sum of a row of 2^24 columns along axis 0 (lines of one
// element) and along axis 1 (one long line).
void BM_CumsumRow(benchmark::State& state) {
    const std::size_t axis = static_cast<std::size_t>(state.range(0));
    const std::size_t cols = std::size_t{1} << 24;
    const auto host = pattern(cols);
    const auto input = device().upload<float>(host).value();
    drain(input);
    // In the {1, cols} row, axis 0 lines hold one element, so the cumulative sum is a copy, which
    // the host loop mirrors by writing host[c]; axis 1 keeps one running total across all columns.
    const Layout<2> row{{1, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
    const double seconds = time_launches(state, [&] {
        return scan::scan_axis<ops::CumSumOp>(device(), input, row, axis, false, 256);
    });
    std::vector<float> out(cols);
    const double loop = host_seconds([&] {
        float acc = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) out[c] = axis == 0 ? host[c] : (acc += host[c]);
        benchmark::DoNotOptimize(out.data());
    });
    report(state, seconds, loop, "vs_loop", host.size() * 4);
}

void BM_NormL2(benchmark::State& state) {
    const auto host = pattern(kSide * kSide);
    const auto input = device().upload<float>(host).value();
    drain(input);
    // The L2 norm of the whole matrix; the host peer sums squares in float and takes one square
    // root.
    const double seconds =
        time_launches(state, [&] { return linalg::map_reduction::norm_l2<2>(device(), input, square(kSide)); });
    const double loop = host_seconds([&] {
        float acc = 0.0f;
        for (float x : host) acc += x * x;
        benchmark::DoNotOptimize(std::sqrt(acc));
    });
    report(state, seconds, loop, "vs_loop", host.size() * 4);
}

void BM_Matmul(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto a = pattern(n * n);
    const auto ga = device().upload<float>(a).value();
    drain(ga);
    const double seconds =
        time_launches(state, [&] { return linalg::matmul(device(), ga, square(n), ga, square(n)); });
    std::vector<float> c(n * n);
    const int ni = static_cast<int>(n);
    const double sgemm = host_seconds([&] {
        // The host peer computes the same product with alpha 1 and beta 0, so c is overwritten,
        // with leading dimension n.
        cblas_sgemm(101, 111, 111, ni, ni, ni, 1.0f, a.data(), ni, a.data(), ni, 0.0f, c.data(), ni);
    });
    // Bytes count three n x n float matrices, 12 bytes per element: two inputs and the output.
    report(state, seconds, sgemm, "vs_sgemm", n * n * 12);
    // 2 * n^3 operations per product times the iterations, over the total GPU seconds; for n =
    // 1024 one product is 2 * 1024^3, about 2.15 GFLOP.
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n * static_cast<double>(state.iterations()) / 1e9 /
                                                  seconds);
}

void BM_BatchedMatmul(benchmark::State& state) {
    const std::size_t batches = 64, n = 32;
    const auto a = pattern(batches * n * n);
    const auto ga = device().upload<float>(a).value();
    drain(ga);
    // 64 independent 32 x 32 products packed back to back, with batch stride n * n = 1024.
    const Layout<3> layout{{batches, n, n}, {static_cast<std::int64_t>(n * n), static_cast<std::int64_t>(n), 1}, 0};
    const double seconds =
        time_launches(state, [&] { return linalg::batched_matmul(device(), ga, layout, ga, layout); });
    std::vector<float> c(a.size());
    const int ni = static_cast<int>(n);
    const double sgemm = host_seconds([&] {
        // The host peer runs one sgemm per batch, offsetting input and output by b * n * n.
        for (std::size_t b = 0; b < batches; ++b) {
            const float* m = a.data() + b * n * n;
            cblas_sgemm(101, 111, 111, ni, ni, ni, 1.0f, m, ni, m, ni, 0.0f, c.data() + b * n * n, ni);
        }
    });
    report(state, seconds, sgemm, "vs_sgemm", a.size() * 12);
}

void BM_Kron(benchmark::State& state) {
    const std::size_t n = 64;  // 64 x 64 by 64 x 64: a 4096 x 4096 output
    const auto a = pattern(n * n);
    const auto ga = device().upload<float>(a).value();
    drain(ga);
    const double seconds = time_launches(state, [&] { return linalg::kron(device(), ga, square(n), ga, square(n)); });
    std::vector<float> out(n * n * n * n);
    const double loop = host_seconds([&] {
        // Element (r, c) of the Kronecker product is a[r / n][c / n] * a[r % n][c % n]: the block
        // index reads the first factor and the position inside the block the second; r = 65, c =
        // 130 reads a[1][2] * a[1][2].
        for (std::size_t r = 0; r < n * n; ++r)
            for (std::size_t c = 0; c < n * n; ++c) out[r * n * n + c] = a[(r / n) * n + c / n] * a[(r % n) * n + c % n];
        benchmark::DoNotOptimize(out.data());
    });
    // Bytes count only the 4096 * 4096 output, which dwarfs the two 64 x 64 inputs.
    report(state, seconds, loop, "vs_loop", out.size() * 4);
}

// Every benchmark uses wall-clock time, since the work runs on the device rather than in the
// measuring thread.
BENCHMARK(BM_Sum)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the axis passed to reduce_axis and used by the host loop.
BENCHMARK(BM_SumAxis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SumAxisColumn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CumsumRow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormL2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Matmul)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchedMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Kron)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
