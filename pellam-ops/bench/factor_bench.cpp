// LU with partial pivoting, Cholesky and Bunch-Kaufman against LAPACK's
// sgetrf, spotrf and ssytrf from OpenBLAS, single-threaded and with all its
// threads (ours always run on one thread). Each timed call includes copying
// the operand, which our routines do themselves and LAPACK's in-place ones
// need for a fresh input. The ratio table gives time ratios and, beside them,
// the backward residual of each factorisation: ||P A x - L U x|| /
// (||A||_F ||x||) for LU and Cholesky, ||P A Pᵀ - L D Lᵀ||₁ / ||A||₁ for
// Bunch-Kaufman.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "pellam_ops/application/linalg/cholesky.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "recording.hpp"

extern "C" {
// These are LAPACK's Fortran entry points: every argument is passed by pointer, matrices are
// column-major, and each trailing size_t gives the length of a character argument.
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t uplo_len);
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info, std::size_t uplo_len);
// Sets the thread count used by later OpenBLAS calls; each LAPACK benchmark sets it from its first
// argument.
void openblas_set_num_threads(int threads);
}

namespace {

using namespace pellam_ops::application::linalg;
using pellam::domain::layout::Layout;
using pellam_ops_bench::seconds_of;

constexpr long kSizes[] = {128, 256, 512, 1024};
constexpr long kSymmetricSizes[] = {250, 500, 1000};
// hardware_concurrency may return 0, so at least one thread is used.
const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Row-major test matrices from a fixed seed: general entries uniform in
// [-0.5, 0.5), and a symmetric one with n on the diagonal, diagonally
// dominant and so positive-definite.
std::vector<float> general_matrix(std::size_t n) {
    // Seeding with n gives each size the same matrix on every run and for both our routine and
    // LAPACK's. The other generators add 1 and 2 so the three families differ.
    std::mt19937 engine(static_cast<std::uint32_t>(n));
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> a(n * n);
    for (float& x : a) x = uniform(engine);
    return a;
}

std::vector<float> spd_matrix(std::size_t n) {
    std::mt19937 engine(static_cast<std::uint32_t>(n) + 1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = i == j ? float(n) : uniform(engine);
    return a;
}

// (B + Bᵀ)/2 with B standard normal: symmetric and indefinite.
std::vector<float> symmetric_matrix(std::size_t n) {
    std::mt19937 engine(static_cast<std::uint32_t>(n) + 2);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> b(n * n), a(n * n);
    for (float& x : b) x = normal(engine);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = (b[i * n + j] + b[j * n + i]) / 2.0f;
    return a;
}

// Converts row-major to column-major for sgetrf. The symmetric generators skip this because their
// matrices equal their transposes.
std::vector<float> transposed(const std::vector<float>& a, std::size_t n) {
    std::vector<float> t(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
    return t;
}

// Views the row-major vector as an n × n array with row stride n, unit column stride and offset 0.
pellam::application::view::ArrayView<float> view(const std::vector<float>& a, std::size_t n) {
    const auto s = static_cast<std::int64_t>(n);
    return {a, Layout<2>{{n, n}, {s, 1}, 0}};
}

// ||A(perm) x - L (U x)|| / (||A||_F ||x||) with l(i, j) and u(i, j) reading
// the factors (unit diagonal of L included by the caller's accessor).
template <class L, class U>
double residual(const std::vector<float>& a, std::size_t n, const std::vector<std::size_t>& perm, L l, U u) {
    // x(i) = cos(i) gives a fixed vector with no zero pattern. U x is formed first from the upper
    // triangle j ≥ i, so L (U x) costs two triangular products and L U is never formed.
    std::vector<double> x(n), ux(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(double(i));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) ux[i] += u(i, j) * x[j];
    double diff = 0, norm_a = 0, norm_x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double pax = 0, lux = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // perm[i] selects the row of A that became row i, and the Frobenius norm of A is
            // accumulated in the same pass.
            pax += double(a[perm[i] * n + j]) * x[j];
            norm_a += double(a[i * n + j]) * a[i * n + j];
        }
        for (std::size_t j = 0; j <= i; ++j) lux += l(i, j) * ux[j];
        diff += (pax - lux) * (pax - lux);
        norm_x += x[i] * x[i];
    }
    return std::sqrt(diff) / (std::sqrt(norm_a) * std::sqrt(norm_x));
}

std::vector<std::size_t> identity_perm(std::size_t n) {
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    return p;
}

double ours_lu_residual(std::size_t n) {
    const auto a = general_matrix(n);
    // The packed factor holds U on and above the diagonal and L below it, in row-major order. L's
    // unit diagonal is supplied by the l accessor.
    const auto lu = lu::lu_decompose(view(a, n)).value();
    const auto f = lu.packed.as_slice();
    return residual(
        a, n, lu.perm, [&](std::size_t i, std::size_t j) { return i == j ? 1.0 : double(f[i * n + j]); },
        [&](std::size_t i, std::size_t j) { return double(f[i * n + j]); });
}

double lapack_lu_residual(std::size_t n) {
    const auto a = general_matrix(n);
    auto f = transposed(a, n);  // column-major A
    const int size = int(n);
    int info = 0;
    std::vector<int> ipiv(n);
    sgetrf_(&size, &size, f.data(), &size, ipiv.data(), &info);
    auto perm = identity_perm(n);
    // ipiv is 1-based, and entry k records that row k was swapped with row ipiv[k]. Applying the
    // swaps in order to the identity gives perm: for n = 3, ipiv {3, 3, 3} gives perm {2, 0, 1}.
    for (std::size_t k = 0; k < n; ++k) std::swap(perm[k], perm[std::size_t(ipiv[k] - 1)]);
    return residual(
        a, n, perm, [&](std::size_t i, std::size_t j) { return i == j ? 1.0 : double(f[j * n + i]); },
        [&](std::size_t i, std::size_t j) { return double(f[j * n + i]); });
}

double ours_cholesky_residual(std::size_t n) {
    const auto a = spd_matrix(n);
    // The first member of the result is read as the row-major lower factor L. U is its transpose,
    // so u(i, j) reads f[j * n + i].
    const auto l = cholesky::cholesky_decompose(view(a, n)).value().first;
    const auto f = l.as_slice();
    return residual(
        a, n, identity_perm(n), [&](std::size_t i, std::size_t j) { return double(f[i * n + j]); },
        [&](std::size_t i, std::size_t j) { return double(f[j * n + i]); });
}

double lapack_cholesky_residual(std::size_t n) {
    const auto a = spd_matrix(n);
    auto f = a;  // symmetric: the same in either order; 'L' fills the lower triangle in column-major
    const int size = int(n);
    int info = 0;
    // With 'L', only the lower triangle of the column-major array becomes L. The accessors read
    // L(i, j) at f[j * n + i] and Lᵀ(i, j) at f[i * n + j], both in that triangle, so A's leftover
    // upper triangle is never read.
    spotrf_("L", &size, f.data(), &size, &info, 1);
    return residual(
        a, n, identity_perm(n), [&](std::size_t i, std::size_t j) { return double(f[j * n + i]); },
        [&](std::size_t i, std::size_t j) { return double(f[i * n + j]); });
}

// ||A - F||₁ / ||A||₁, where apply(x) overwrites x with F x: F is applied
// to each unit vector in double.
template <class Apply>
double relative_one_norm_residual(const std::vector<float>& a, std::size_t n, Apply apply) {
    // Applying F to the unit vector e_j yields column j of F. The 1-norms are the largest column
    // absolute sums of A - F and of A.
    double residual = 0, norm_a = 0;
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::fill(x.begin(), x.end(), 0.0);
        x[j] = 1.0;
        apply(x);
        double column = 0, column_a = 0;
        for (std::size_t i = 0; i < n; ++i) {
            column += std::fabs(double(a[i * n + j]) - x[i]);
            column_a += std::fabs(double(a[i * n + j]));
        }
        residual = std::max(residual, column);
        norm_a = std::max(norm_a, column_a);
    }
    return residual / norm_a;
}

// A = Pᵀ L D Lᵀ P with (P A Pᵀ)(i, j) = A(perm[i], perm[j]).
double ours_bunch_kaufman_residual(std::size_t n) {
    const auto a = symmetric_matrix(n);
    const auto f = bunch_kaufman::decompose::factor(view(a, n)).value();
    const auto& l = f.l_values;
    const auto& d = f.d_values;
    std::vector<double> y(n), z(n);
    return relative_one_norm_residual(a, n, [&](std::vector<double>& x) {
        // This forms y = P x with (P x)(i) = x(perm[i]), and the final loop scatters back to apply
        // Pᵀ.
        for (std::size_t i = 0; i < n; ++i) y[i] = x[f.perm[i]];
        for (std::size_t j = 0; j < n; ++j) {  // z = Lᵀ y
            double sum = 0;
            // Only entries on and below the diagonal of l are read.
            for (std::size_t i = j; i < n; ++i) sum += double(l[i * n + j]) * y[i];
            z[j] = sum;
        }
        for (std::size_t i = 0; i < n; ++i) {  // y = D z
            double sum = 0;
            // D is block diagonal with 1 × 1 and 2 × 2 blocks, so row i reads only columns i - 1
            // to i + 1, clipped to the matrix. d is indexed as a full row-major n × n array.
            for (std::size_t j = i ? i - 1 : 0; j < std::min(n, i + 2); ++j) sum += double(d[i * n + j]) * z[j];
            y[i] = sum;
        }
        for (std::size_t i = 0; i < n; ++i) {  // z = L y
            double sum = 0;
            for (std::size_t j = 0; j <= i; ++j) sum += double(l[i * n + j]) * y[j];
            z[i] = sum;
        }
        for (std::size_t i = 0; i < n; ++i) x[f.perm[i]] = z[i];
    });
}

// ssytrf is called twice. With lwork = -1 the first call only reports the best workspace size, as
// a float in query. The second call factors using a buffer of that size, truncated, plus one
// element, and only its info is returned.
int sytrf(std::vector<float>& f, std::vector<int>& ipiv, std::size_t n) {
    const int size = int(n);
    int info = 0, lwork = -1;
    float query = 0;
    ssytrf_("L", &size, f.data(), &size, ipiv.data(), &query, &lwork, &info, 1);
    std::vector<float> work(std::size_t(query) + 1);
    lwork = int(work.size());
    ssytrf_("L", &size, f.data(), &size, ipiv.data(), work.data(), &lwork, &info, 1);
    return info;
}

// LAPACK's lower form: A = L D Lᵀ with L = P(1) L(1) P(2) L(2) ..., each
// L(k) unit lower with the s = 1 or 2 columns k.. of the factor below its
// block, and P(k) the exchange that ipiv records at k.
double lapack_bunch_kaufman_residual(std::size_t n) {
    const auto a = symmetric_matrix(n);
    auto f = a;  // symmetric: column-major is the same
    std::vector<int> ipiv(n);
    sytrf(f, ipiv, n);
    // at reads the column-major factor in (row, column) order.
    auto at = [&](std::size_t i, std::size_t j) { return double(f[j * n + i]); };
    struct Step {
        std::size_t k, s, swap_row, swap_with;
    };
    std::vector<Step> steps;
    // A positive ipiv[k] marks a 1 × 1 block whose row k was exchanged with ipiv[k]. A negative
    // one marks a 2 × 2 block at k, k + 1 whose row k + 1 was exchanged with -ipiv[k]; both are
    // 1-based. For example ipiv {2, -3, -3} gives a 1 × 1 step swapping rows 0 and 1, then a 2 × 2
    // step at 1 swapping row 2 with itself.
    for (std::size_t k = 0; k < n;) {
        if (ipiv[k] > 0) {
            steps.push_back({k, 1, k, std::size_t(ipiv[k] - 1)});
            k += 1;
        } else {
            steps.push_back({k, 2, k + 1, std::size_t(-ipiv[k] - 1)});
            k += 2;
        }
    }
    return relative_one_norm_residual(a, n, [&](std::vector<double>& x) {
        // Lᵀ = … L(2)ᵀ P(2) L(1)ᵀ P(1), so the steps run forward. Each step applies its exchange
        // first, then adds the below-block column products into the block's own entries.
        for (const Step& st : steps) {  // x = Lᵀ x
            std::swap(x[st.swap_row], x[st.swap_with]);
            for (std::size_t c = st.k; c < st.k + st.s; ++c) {
                double sum = 0;
                for (std::size_t i = st.k + st.s; i < n; ++i) sum += at(i, c) * x[i];
                x[c] += sum;
            }
        }
        for (const Step& st : steps) {  // x = D x
            // A 1 × 1 block scales one entry. A 2 × 2 block is symmetric, so its off-diagonal b is
            // read once, from (k + 1, k) of the lower storage.
            if (st.s == 1) {
                x[st.k] *= at(st.k, st.k);
                continue;
            }
            const double u = x[st.k], w = x[st.k + 1], b = at(st.k + 1, st.k);
            x[st.k] = at(st.k, st.k) * u + b * w;
            x[st.k + 1] = b * u + at(st.k + 1, st.k + 1) * w;
        }
        // L x = P(1) L(1) P(2) L(2) … x, so the steps run in reverse, each applying its L(k)
        // before its exchange.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {  // x = L x
            for (std::size_t i = it->k + it->s; i < n; ++i)
                for (std::size_t c = it->k; c < it->k + it->s; ++c) x[i] += at(i, c) * x[c];
            std::swap(x[it->swap_row], x[it->swap_with]);
        }
    });
}

void BM_Lu(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const auto a = general_matrix(n);
    // DoNotOptimize on the returned result keeps the factorisation from being removed as unused.
    for (auto _ : state) benchmark::DoNotOptimize(lu::lu_decompose(view(a, n)));
}

void BM_Cholesky(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const auto a = spd_matrix(n);
    for (auto _ : state) benchmark::DoNotOptimize(cholesky::cholesky_decompose(view(a, n)));
}

void BM_BunchKaufman(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const auto a = symmetric_matrix(n);
    for (auto _ : state) benchmark::DoNotOptimize(bunch_kaufman::decompose::factor(view(a, n)));
}

// range(0): OpenBLAS threads, range(1): n.
void BM_Sgetrf(benchmark::State& state) {
    // The thread count is set before the timed loop, so it applies to every iteration.
    // ClobberMemory keeps the writes to f from being treated as dead.
    openblas_set_num_threads(int(state.range(0)));
    const auto n = std::size_t(state.range(1));
    const auto a = transposed(general_matrix(n), n);
    std::vector<float> f(n * n);
    std::vector<int> ipiv(n);
    const int size = int(n);
    int info = 0;
    for (auto _ : state) {
        std::copy(a.begin(), a.end(), f.begin());
        sgetrf_(&size, &size, f.data(), &size, ipiv.data(), &info);
        benchmark::ClobberMemory();
    }
}

void BM_Spotrf(benchmark::State& state) {
    openblas_set_num_threads(int(state.range(0)));
    const auto n = std::size_t(state.range(1));
    const auto a = spd_matrix(n);
    std::vector<float> f(n * n);
    const int size = int(n);
    int info = 0;
    for (auto _ : state) {
        std::copy(a.begin(), a.end(), f.begin());
        spotrf_("L", &size, f.data(), &size, &info, 1);
        benchmark::ClobberMemory();
    }
}

void BM_Ssytrf(benchmark::State& state) {
    openblas_set_num_threads(int(state.range(0)));
    const auto n = std::size_t(state.range(1));
    const auto a = symmetric_matrix(n);
    std::vector<float> f(n * n);
    std::vector<int> ipiv(n);
    for (auto _ : state) {
        std::copy(a.begin(), a.end(), f.begin());
        // A nonzero info, which ssytrf reports for an exactly singular D block or a bad argument,
        // marks the run as an error.
        if (sytrf(f, ipiv, n) != 0) state.SkipWithError("ssytrf info != 0");
        benchmark::ClobberMemory();
    }
}

using Residual = double (*)(std::size_t);

// Times are looked up by the registered name and arguments, with the peer's thread count first, as
// in BM_Sgetrf/1/256 or BM_Sgetrf/8/256 when kAllThreads is 8. ours and peer must therefore match
// the names given to RegisterBenchmark.
template <std::size_t N>
void print_table(const char* title, const long (&sizes)[N], const std::string& ours, const std::string& peer,
                 Residual our_residual, Residual peer_residual) {
    std::printf("\n%s: ms per call, time ours / LAPACK at 1 and %d threads, residuals and ours / LAPACK\n", title,
                kAllThreads);
    std::printf("%6s %9s %9s %8s %9s %8s %11s %11s %8s\n", "n", "ours", "lapack1", "ratio", "lapackN", "ratio",
                "res ours", "res lapack", "ratio");
    for (long n : sizes) {
        const double t = seconds_of(ours + "/" + std::to_string(n));
        const double t1 = seconds_of(peer + "/1/" + std::to_string(n));
        const double tn = seconds_of(peer + "/" + std::to_string(kAllThreads) + "/" + std::to_string(n));
        // The last LAPACK run may have left OpenBLAS on every thread, so the residuals are
        // computed on one.
        openblas_set_num_threads(1);
        const double r = our_residual(std::size_t(n)), rp = peer_residual(std::size_t(n));
        // Times are printed in milliseconds. A ratio above 1 means ours took longer or has the
        // larger residual.
        std::printf("%6ld %9.3f %9.3f %7.2fx %9.3f %7.2fx %11.2e %11.2e %7.2fx\n", n, t * 1e3, t1 * 1e3, t / t1,
                    tn * 1e3, t / tn, r, rp, r / rp);
    }
}

}  // namespace

// Benchmarks are registered at runtime because the LAPACK ones take kAllThreads as an argument. On
// a machine with one hardware thread, each LAPACK benchmark is registered twice with the same
// arguments.
int main(int argc, char** argv) {
    for (long n : kSizes) {
        benchmark::RegisterBenchmark("BM_Lu", BM_Lu)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_Cholesky", BM_Cholesky)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
        for (long threads : {1L, long(kAllThreads)}) {
            benchmark::RegisterBenchmark("BM_Sgetrf", BM_Sgetrf)
                ->Args({threads, n})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark("BM_Spotrf", BM_Spotrf)
                ->Args({threads, n})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (long n : kSymmetricSizes) {
        benchmark::RegisterBenchmark("BM_BunchKaufman", BM_BunchKaufman)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (long threads : {1L, long(kAllThreads)})
            benchmark::RegisterBenchmark("BM_Ssytrf", BM_Ssytrf)
                ->Args({threads, n})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    // The tables are printed after run_recorded because print_table reads the times recorded under
    // the registered names.
    pellam_ops_bench::run_recorded(argc, argv);
    print_table("LU (sgetrf)", kSizes, "BM_Lu", "BM_Sgetrf", ours_lu_residual, lapack_lu_residual);
    print_table("Cholesky (spotrf)", kSizes, "BM_Cholesky", "BM_Spotrf", ours_cholesky_residual,
                lapack_cholesky_residual);
    print_table("Bunch-Kaufman (ssytrf)", kSymmetricSizes, "BM_BunchKaufman", "BM_Ssytrf",
                ours_bunch_kaufman_residual, lapack_bunch_kaufman_residual);
    return 0;
}
