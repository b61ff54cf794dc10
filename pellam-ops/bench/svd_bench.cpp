// Singular values and the thin SVD against LAPACK's sgesvd and sgesdd
// (OpenBLAS, single-threaded), measured in the same run on the same
// matrices: square n = 64 .. 512 and a 1000 x 100 tall matrix. Ratios (our
// time over LAPACK's) are printed after the Google Benchmark table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "recording.hpp"
#include "pellam_ops/application/linalg/svd.hpp"

// The LAPACK drivers of the peer (column-major, Fortran hidden string lengths).
extern "C" {
// The two trailing size_t parameters are the hidden lengths of the character arguments. Each job
// here is a single letter, so the calls below pass 1 for each.
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda, float* s,
             float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
// sgesdd_ takes one job letter for both factors and also needs the integer workspace iwork, which
// BM_Lapack sizes at 8·min(m, n).
void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
             const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork, int* info,
             std::size_t jobz_len);
void openblas_set_num_threads(int threads);
char* openblas_get_corename();
}

namespace {

namespace svd = pellam_ops::application::linalg::svd;

struct Shape {
    int rows, cols;
};
// The last shape is tall, so k = min(1000, 100) = 100 and the thin U is 1000 x 100.
const Shape kShapes[] = {{64, 64}, {128, 128}, {256, 256}, {512, 512}, {1000, 100}};

// Row-major entries uniform in [-1, 1).
std::vector<float> matrix(const Shape& s) {
    // The seed depends only on the shape, so ours and both LAPACK drivers factor the same matrix.
    // For 64x64 the seed is 64·7 + 64 = 512.
    std::mt19937 engine(static_cast<unsigned>(s.rows * 7 + s.cols));
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    std::vector<float> a(static_cast<std::size_t>(s.rows) * s.cols);
    for (float& x : a) x = uniform(engine);
    return a;
}

// Entry (i, j) moves to j·rows + i for LAPACK's column-major storage. For 1000x100, entry (2, 3)
// lands at 3·1000 + 2 = 3002.
std::vector<float> column_major(const std::vector<float>& a, const Shape& s) {
    std::vector<float> c(a.size());
    for (int i = 0; i < s.rows; ++i)
        for (int j = 0; j < s.cols; ++j) c[static_cast<std::size_t>(j) * s.rows + i] = a[i * s.cols + j];
    return c;
}

pellam::application::view::ArrayView<float> view(const std::vector<float>& a, const Shape& s) {
    // Strides {cols, 1} with offset 0 describe the row-major storage that matrix() fills.
    return {a, pellam::domain::layout::Layout<2>{{std::size_t(s.rows), std::size_t(s.cols)}, {s.cols, 1}, 0}};
}

// Ours: values only (0) or the thin SVD (1).
void BM_Ours(benchmark::State& state, Shape shape, bool vectors) {
    const auto a = matrix(shape);
    // The view is built inside each iteration, so its cost is counted in the timed work.
    for (auto _ : state) {
        if (vectors) {
            auto r = svd::svd_decompose(view(a, shape));
            // A failed run is skipped by RecordingReporter, so its ratio later prints as NaN.
            if (!r) state.SkipWithError(r.error().message().c_str());
            benchmark::DoNotOptimize(r);
        } else {
            auto r = svd::singular_values(view(a, shape));
            if (!r) state.SkipWithError(r.error().message().c_str());
            benchmark::DoNotOptimize(r);
        }
    }
}

// LAPACK: the driver's workspace is queried once; each call gets a fresh copy.
void BM_Lapack(benchmark::State& state, Shape shape, bool vectors, bool divide_and_conquer) {
    const auto original = column_major(matrix(shape), shape);
    // k sizes s, the thin U (m x k, leading dimension m) and Vᵀ (k x n, leading dimension k).
    const int m = shape.rows, n = shape.cols, k = std::min(m, n);
    std::vector<float> a(original), s(k), u(static_cast<std::size_t>(m) * k), vt(static_cast<std::size_t>(k) * n);
    std::vector<int> iwork(8 * static_cast<std::size_t>(k));
    const char job = vectors ? 'S' : 'N';
    // lwork = -1 makes the driver write its optimal workspace size into size instead of
    // decomposing.
    int info = 0, query = -1;
    float size = 0;
    auto call = [&](float* work, int lwork) {
        if (divide_and_conquer) {
            sgesdd_(&job, &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &k, work, &lwork, iwork.data(),
                    &info, 1);
        } else {
            sgesvd_(&job, &job, &m, &n, a.data(), &m, s.data(), u.data(), &m, vt.data(), &k, work, &lwork, &info, 1,
                    1);
        }
    };
    // The workspace query runs before the timed loop.
    call(&size, query);
    // Converting the float size to an integer truncates it, so one extra entry is added.
    std::vector<float> work(static_cast<std::size_t>(size) + 1);
    for (auto _ : state) {
        // The drivers overwrite a, so each iteration restores it. This copy is inside the timed
        // loop and counts in LAPACK's time.
        a = original;
        call(work.data(), static_cast<int>(work.size()));
        if (info != 0) state.SkipWithError("LAPACK reported failure");
        benchmark::DoNotOptimize(s.data());
    }
}

std::string name(const char* what, const Shape& s) {
    return std::string(what) + "/" + std::to_string(s.rows) + "x" + std::to_string(s.cols);
}

// Keys must match the registered names exactly. The reporter strips the "/real_time" suffix that
// UseRealTime adds.
double result(const std::string& key) { return pellam_ops_bench::seconds_of(key); }

void print_ratios() {
    std::printf("\nOpenBLAS runs its %s kernels, single-threaded. Times in ms; ratio = ours / LAPACK "
                "(below 1: ours is faster)\n",
                openblas_get_corename());
    for (const char* part : {"values", "thin SVD"}) {
        const bool vectors = std::string(part) != "values";
        std::printf("\n%s%s\n", part, vectors ? " (U, s, V)" : " only");
        std::printf("%10s %10s %10s %10s %9s %9s\n", "shape", "ours", "sgesvd", "sgesdd", "/sgesvd", "/sgesdd");
        for (const Shape& s : kShapes) {
            const double ours = result(name(vectors ? "ours_svd" : "ours_values", s));
            const double gesvd = result(name(vectors ? "sgesvd_S" : "sgesvd_N", s));
            const double gesdd = result(name(vectors ? "sgesdd_S" : "sgesdd_N", s));
            const std::string label = std::to_string(s.rows) + "x" + std::to_string(s.cols);
            // Recorded times are seconds per iteration, and ×1e3 gives milliseconds. A ratio of
            // 0.50x means ours took half of LAPACK's time.
            std::printf("%10s %10.3f %10.3f %10.3f %8.2fx %8.2fx\n", label.c_str(), ours * 1e3, gesvd * 1e3,
                        gesdd * 1e3, ours / gesvd, ours / gesdd);
        }
    }
}

void register_benchmarks() {
    for (const Shape& s : kShapes) {
        for (bool vectors : {false, true}) {
            // Each shape and mode registers ours, sgesvd and sgesdd under names that print_ratios
            // rebuilds with the same name() call.
            benchmark::RegisterBenchmark(name(vectors ? "ours_svd" : "ours_values", s).c_str(), BM_Ours, s, vectors)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(name(vectors ? "sgesvd_S" : "sgesvd_N", s).c_str(), BM_Lapack, s, vectors,
                                         false)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(name(vectors ? "sgesdd_S" : "sgesdd_N", s).c_str(), BM_Lapack, s, vectors,
                                         true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // OpenBLAS is set to one thread before any benchmark runs.
    openblas_set_num_threads(1);
    register_benchmarks();
    pellam_ops_bench::run_recorded(argc, argv);
    // The ratios are printed only after run_recorded has filled the recorded times.
    print_ratios();
    return 0;
}
