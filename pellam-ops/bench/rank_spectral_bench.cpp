// The rank-revealing and spectral host routines against single-threaded
// LAPACK from OpenBLAS, each pair on the same matrices in the same run; the
// table at the end gives time ratios and the Jacobi rotation counts.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "recording.hpp"

extern "C" {
// LAPACK's Fortran entry points take every argument by pointer. The trailing std::size_t
// parameters are the hidden lengths of the character arguments, and the calls below pass 1 for
// each one-letter option.
void openblas_set_num_threads(int threads);
void sgeqp3_(const int* m, const int* n, float* a, const int* lda, int* jpvt, float* tau, float* work,
             const int* lwork, int* info);
void sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
             const int* lwork, int* info);
void sorghr_(const int* n, const int* ilo, const int* ihi, float* a, const int* lda, const float* tau, float* work,
             const int* lwork, int* info);
void sgetc2_(const int* n, float* a, const int* lda, int* ipiv, int* jpiv, int* info);
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info, std::size_t uplo_len);
void sgehrd_(const int* n, const int* ilo, const int* ihi, float* a, const int* lda, float* tau, float* work,
             const int* lwork, int* info);
void sgeev_(const char* jobvl, const char* jobvr, const int* n, float* a, const int* lda, float* wr, float* wi,
            float* vl, const int* ldvl, float* vr, const int* ldvr, float* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);
void sgees_(const char* jobvs, const char* sort, int (*select)(const float*, const float*), const int* n, float* a,
            const int* lda, int* sdim, float* wr, float* wi, float* vs, const int* ldvs, float* work, const int* lwork,
            int* bwork, int* info, std::size_t jobvs_len, std::size_t sort_len);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace {

namespace linalg = pellam_ops::application::linalg;
using pellam::application::view::ArrayView;
using pellam::domain::layout::Layout;

// The generator is seeded with n, so every routine run at one size gets the same matrix. That puts
// both members of a pair on identical data within a run.
std::vector<float> random_matrix(int n, float scale, bool symmetric) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (float& x : a) x = dist(gen);
    // In the symmetric case the lower triangle is copied from the upper one, row-major: row i,
    // column j takes row j, column i for j < i.
    if (symmetric)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    return a;
}

// The view is row-major with strides {n, 1}. Column-major LAPACK reads the same buffer as the
// transpose, which for the symmetric cases is the matrix itself.
ArrayView<float> view_of(const std::vector<float>& a, int n) {
    const auto un = static_cast<std::size_t>(n);
    return ArrayView<float>(a, Layout<2>{{un, un}, {n, 1}, 0});
}

template <class F>
void run_ours(benchmark::State& state, bool symmetric, F&& routine) {
    const int n = static_cast<int>(state.range(0));
    // Entries around 1e3 for the symmetric solver, whose stopping test is the
    // one that depends on the scale.
    const std::vector<float> a = random_matrix(n, symmetric ? 1e3f : 1.0f, symmetric);
    for (auto _ : state) {
        // The view is built inside the timed loop, so any copy the routine makes of its operand is
        // timed. A failing result ends the run with the routine's own error message.
        auto result = routine(view_of(a, n));
        if (!result) state.SkipWithError(result.error().message().c_str());
        // DoNotOptimize keeps the result alive, so the call cannot be dropped as unused.
        benchmark::DoNotOptimize(result);
    }
}

// LAPACK overwrites its operand: each iteration works on a fresh copy (the
// copy is O(n²) against O(n³) work, and ours copies its operand too).
template <class F>
void run_lapack(benchmark::State& state, bool symmetric, F&& routine) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> a = random_matrix(n, symmetric ? 1e3f : 1.0f, symmetric);
    std::vector<float> work;
    for (auto _ : state) {
        // The copy is reassigned on every iteration because the previous call overwrote it. This
        // copy is part of the timed work.
        work = a;
        if (routine(work.data(), n) != 0) state.SkipWithError("LAPACK info != 0");
        benchmark::ClobberMemory();
    }
}

// LAPACK's workspace protocol: a size query with lwork = -1, then the call.
// `call(work, lwork)` returns LAPACK's info.
template <class Call>
int with_workspace(Call&& call) {
    // With lwork = -1, LAPACK only writes the optimal workspace length, as a float, into the first
    // work element.
    float size = 0;
    int lwork = -1;
    call(&size, &lwork);
    // The extra element covers a length that the float truncation rounds down. It also keeps the
    // buffer non-empty when the query reports 0.
    std::vector<float> work(static_cast<std::size_t>(size) + 1);
    lwork = static_cast<int>(work.size());
    // The second call of `call` does the real work, with lwork set to the full buffer length.
    return call(work.data(), &lwork);
}

int qp3(float* a, int n, std::vector<float>& tau) {
    // A zero in jpvt leaves every column free to be pivoted. tau holds min(m, n) = n reflector
    // scalars.
    std::vector<int> jpvt(n, 0);
    tau.assign(n, 0.0f);
    return with_workspace([&](float* w, const int* lwork) {
        int info = 0;
        sgeqp3_(&n, &n, a, &n, jpvt.data(), tau.data(), w, lwork, &info);
        return info;
    });
}

int gehrd(float* a, int n, std::vector<float>& tau) {
    // ilo = 1 and ihi = n reduce the whole matrix, with no balancing range.
    const int ilo = 1;
    tau.assign(n, 0.0f);
    return with_workspace([&](float* w, const int* lwork) {
        int info = 0;
        sgehrd_(&n, &ilo, &n, a, &n, tau.data(), w, lwork, &info);
        return info;
    });
}

void BM_ColPivQr(benchmark::State& s) { run_ours(s, false, linalg::col_piv_qr::decompose::factor); }
void BM_Sgeqp3(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> tau;
        return qp3(a, n, tau);
    });
}

// LAPACK leaves Q as reflectors; ours forms it. These peers form it too,
// keeping the factored matrix aside first.
void BM_Sgeqp3Sorgqr(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> tau;
        const int info = qp3(a, n, tau);
        // R is copied out before sorgqr overwrites `a` with Q, so both results exist, as they do
        // for ours. DoNotOptimize keeps this copy from being elided.
        std::vector<float> r(a, a + static_cast<std::size_t>(n) * n);
        benchmark::DoNotOptimize(r.data());
        // OR-ing the two info values gives a nonzero result, which skips the run, if either call
        // reports a failure.
        return info | with_workspace([&](float* w, const int* lwork) {
                   int status = 0;
                   sorgqr_(&n, &n, &n, a, &n, tau.data(), w, lwork, &status);
                   return status;
               });
    });
}

void BM_FullPivLu(benchmark::State& s) { run_ours(s, false, linalg::full_piv_lu::decompose::factor); }
void BM_Sgetc2(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<int> ipiv(n), jpiv(n);
        int info = 0;
        sgetc2_(&n, a, &n, ipiv.data(), jpiv.data(), &info);
        return 0;  // info > 0 only flags a perturbed tiny pivot
    });
}

void BM_BunchKaufman(benchmark::State& s) { run_ours(s, true, linalg::bunch_kaufman::decompose::factor); }
void BM_Ssytrf(benchmark::State& s) {
    run_lapack(s, true, [](float* a, int n) {
        std::vector<int> ipiv(n);
        return with_workspace([&](float* w, const int* lwork) {
            int info = 0;
            // Only the lower triangle is read, and the matrix is symmetric anyway.
            ssytrf_("L", &n, a, &n, ipiv.data(), w, lwork, &info, 1);
            return info;
        });
    });
}

void BM_Hessenberg(benchmark::State& s) { run_ours(s, false, linalg::hessenberg::hessenberg); }
void BM_Sgehrd(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> tau;
        return gehrd(a, n, tau);
    });
}

void BM_SgehrdSorghr(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> tau;
        const int info = gehrd(a, n, tau);
        // The Hessenberg matrix is kept aside before sorghr overwrites `a` with Q, the same
        // pattern as the QR peer.
        std::vector<float> h(a, a + static_cast<std::size_t>(n) * n);
        benchmark::DoNotOptimize(h.data());
        const int ilo = 1;
        return info | with_workspace([&](float* w, const int* lwork) {
                   int status = 0;
                   sorghr_(&n, &ilo, &n, a, &n, tau.data(), w, lwork, &status);
                   return status;
               });
    });
}

void BM_Eigenvalues(benchmark::State& s) { run_ours(s, false, linalg::schur::real_eigenvalues); }
void BM_Sgeev(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> wr(n), wi(n);
        const int one = 1;
        float none = 0;
        return with_workspace([&](float* w, const int* lwork) {
            int info = 0;
            // With "N", "N" no eigenvectors are computed. vl and vr point to a dummy float with
            // leading dimension 1, the smallest value LAPACK accepts.
            sgeev_("N", "N", &n, a, &n, wr.data(), wi.data(), &none, &one, &none, &one, w, lwork, &info, 1, 1);
            return info;
        });
    });
}

void BM_Schur(benchmark::State& s) { run_ours(s, false, linalg::schur::schur); }
void BM_Sgees(benchmark::State& s) {
    run_lapack(s, false, [](float* a, int n) {
        std::vector<float> wr(n), wi(n), vs(static_cast<std::size_t>(n) * n);
        int sdim = 0;
        return with_workspace([&](float* w, const int* lwork) {
            int info = 0;
            // "V" forms the Schur vectors in vs, matching ours. With no sorting ("N"), select and
            // bwork are not referenced and are passed null.
            sgees_("V", "N", nullptr, &n, a, &n, &sdim, wr.data(), wi.data(), vs.data(), &n, w, lwork, nullptr, &info,
                   1, 1);
            return info;
        });
    });
}

std::map<int, std::uint64_t>& rotation_counts() {
    // The function-local map is filled by BM_SymmetricJacobi and read by print_ratios. It is keyed
    // by n, so a repeated run at one size overwrites its entry.
    static std::map<int, std::uint64_t> counts;
    return counts;
}

void BM_SymmetricJacobi(benchmark::State& s) {
    // After the timed runs, one untimed call on a fresh copy of the same matrix counts the
    // rotations.
    run_ours(s, true, linalg::eigen::symmetric_eigen_jacobi);
    const int n = static_cast<int>(s.range(0));
    std::vector<float> a = random_matrix(n, 1e3f, true);
    std::vector<float> v(a.size(), 0.0f);
    // v starts as the identity, so the rotations accumulate into the eigenvector matrix.
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i) * n + i] = 1.0f;
    double frobenius = 0.0;
    // The squared Frobenius norm is summed in double, and its root is passed as the scale.
    for (float x : a) frobenius += double{x} * x;
    const auto un = static_cast<std::size_t>(n);
    // Random entries of both signs: no shift.
    const std::uint64_t rotations = linalg::eigen::rotate_to_diagonal(a, v, un, 0.0f, std::sqrt(frobenius)).rotations;
    rotation_counts()[n] = rotations;
    s.counters["rotations"] = static_cast<double>(rotations);
    // per_n2 normalizes by n². For example, n = 64 with 8192 rotations gives 8192 / 4096 = 2.00.
    s.counters["per_n2"] = static_cast<double>(rotations) / (double(n) * n);
}
void BM_Ssyevd(benchmark::State& s) {
    run_lapack(s, true, [](float* a, int n) {
        std::vector<float> values(n);
        int iwork_size = 0;
        std::vector<int> iwork;
        return with_workspace([&](float* w, const int* lwork) {
            // The size query also sizes the integer workspace.
            const bool query = *lwork == -1;
            const int liwork = query ? -1 : iwork_size;
            int info = 0;
            // During the query, the integer workspace length is written into iwork_size instead of
            // into an array.
            ssyevd_("V", "L", &n, a, &n, values.data(), w, lwork, query ? &iwork_size : iwork.data(), &liwork,
                    &info, 1, 1);
            // The resize happens before the second call, which then passes iwork_size as liwork.
            if (query) iwork.resize(static_cast<std::size_t>(iwork_size));
            return info;
        });
    });
}

using Bench = void (*)(benchmark::State&);
// Each Pair is one row of the ratio table. The two name strings must equal the registered
// benchmark names, because times are looked up by name.
struct Pair {
    const char* label;
    const char* ours;
    Bench ours_fn;
    const char* lapack;
    Bench lapack_fn;
};
// BM_ColPivQr and BM_Hessenberg each appear in two rows, so their times are shared by the plain
// and the Q-formed comparisons.
const Pair kPairs[] = {
    {"column-pivoted QR / sgeqp3", "BM_ColPivQr", BM_ColPivQr, "BM_Sgeqp3", BM_Sgeqp3},
    {"  same, Q formed: +sorgqr", "BM_ColPivQr", BM_ColPivQr, "BM_Sgeqp3Sorgqr", BM_Sgeqp3Sorgqr},
    {"full-pivot LU / sgetc2", "BM_FullPivLu", BM_FullPivLu, "BM_Sgetc2", BM_Sgetc2},
    {"Bunch-Kaufman / ssytrf", "BM_BunchKaufman", BM_BunchKaufman, "BM_Ssytrf", BM_Ssytrf},
    {"Hessenberg / sgehrd", "BM_Hessenberg", BM_Hessenberg, "BM_Sgehrd", BM_Sgehrd},
    {"  same, Q formed: +sorghr", "BM_Hessenberg", BM_Hessenberg, "BM_SgehrdSorghr", BM_SgehrdSorghr},
    {"eigenvalues / sgeev", "BM_Eigenvalues", BM_Eigenvalues, "BM_Sgeev", BM_Sgeev},
    {"real Schur form / sgees", "BM_Schur", BM_Schur, "BM_Sgees", BM_Sgees},
    {"symmetric eigen / ssyevd", "BM_SymmetricJacobi", BM_SymmetricJacobi, "BM_Ssyevd", BM_Ssyevd},
};
// These sizes feed both the benchmark arguments and the table columns, so the two always match.
constexpr int kSizes[] = {64, 128, 256, 512};

double ms_of(const char* bench, int n) {
    // Google Benchmark names an Arg run "name/arg", for example "BM_Sgeqp3/128". The recorded
    // seconds are converted to milliseconds.
    return 1e3 * pellam_ops_bench::seconds_of(std::string(bench) + "/" + std::to_string(n));
}

void print_ratios() {
    std::printf("\nTime ratio ours / LAPACK (one thread; below 1 is faster), times in ms\n");
    std::printf("%-28s", "routine");
    for (int n : kSizes) std::printf(" %22d", n);
    std::printf("\n");
    for (const Pair& p : kPairs) {
        std::printf("%-28s", p.label);
        for (int n : kSizes) {
            const double ours = ms_of(p.ours, n), peer = ms_of(p.lapack, n);
            // Each cell shows ours/peer then the ratio. For example, 2.00 ms against 4.00 ms
            // prints 0.50x, meaning ours is twice as fast.
            std::printf(" %7.2f/%7.2f %5.2fx", ours, peer, ours / peer);
        }
        std::printf("\n");
    }
    std::printf("\nJacobi rotations, entries around 1e3 (cap 32 n^2):");
    // The map iterates in ascending n, so the sizes print in order.
    for (const auto& [n, count] : rotation_counts())
        std::printf("  n=%d: %llu (%.2f n^2)", n, static_cast<unsigned long long>(count),
                    static_cast<double>(count) / (double(n) * n));
    std::printf("\n");
}

void register_benchmarks() {
    std::set<std::string> registered;
    for (const Pair& p : kPairs) {
        for (auto [name, fn] : {std::pair{p.ours, p.ours_fn}, std::pair{p.lapack, p.lapack_fn}}) {
            // insert returns false for a name already seen. Without this check, the routines
            // shared by two pairs would be registered and run twice.
            if (!registered.insert(name).second) continue;
            auto* b = benchmark::RegisterBenchmark(name, fn);
            for (int n : kSizes) b->Arg(n);
            b->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // This pins LAPACK to one thread before any benchmark runs, which matches the table's
    // one-thread comparison.
    openblas_set_num_threads(1);
    register_benchmarks();
    // The runs must finish and be recorded first, because print_ratios reads their times through
    // seconds_of.
    pellam_ops_bench::run_recorded(argc, argv);
    print_ratios();
    return 0;
}
