// A seeded sweep of every host decomposition over matrix types and sizes,
// judged by LAPACK-style ratios computed in double:
//   ‖A − factors‖₁ / (N·‖A‖₁·ε)   and   ‖QᵀQ − I‖₁ / (N·ε),
// with ε = 2⁻²³ and N the larger extent; a ratio above 30 fails. Values are
// judged against LAPACK's double routines (OpenBLAS, linked into this test
// only). Where a routine refuses a type by design, the refusal is expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <ostream>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "pellam_ops/application/linalg/cholesky.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"
#include "svd_reference.hpp"

extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info);
void dgeevx_(const char* balanc, const char* jobvl, const char* jobvr, const char* sense, const int* n, double* a,
             const int* lda, double* wr, double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr, int* ilo,
             int* ihi, double* scale, double* abnrm, double* rconde, double* rcondv, double* work, const int* lwork,
             int* iwork, int* info);
}

namespace {

namespace linalg = pellam_ops::application::linalg;
using pellam_ops_test::Dense;
using pellam_ops_test::kEps;
using pellam_ops_test::one_norm;
using pellam_ops_test::product;
using pellam_ops_test::widen;

constexpr double kThreshold = 30.0;

// ---------------------------------------------------------------- matrices

using Mat = std::vector<double>;  // row-major

enum class Family { General, Symmetric };

struct Shape {
    std::size_t m, n;
};

Mat normal(std::size_t count, std::mt19937& engine) {
    std::normal_distribution<double> dist;
    Mat out(count);
    for (double& x : out) x = dist(engine);
    return out;
}

// U·diag(s)·Vᵀ (m x n), or Q·diag(s)·Qᵀ when symmetric.
Mat with_spectrum(const Shape& sh, const std::vector<double>& s, bool symmetric, std::uint32_t seed) {
    const std::size_t k = std::min(sh.m, sh.n);
    const auto u = pellam_ops_test::random_orthonormal(sh.m, k, seed);
    const auto v = symmetric ? u : pellam_ops_test::random_orthonormal(sh.n, k, seed + 7);
    Mat us(sh.m * k);
    for (std::size_t i = 0; i < sh.m; ++i)
        for (std::size_t l = 0; l < k; ++l) us[i * k + l] = u[i * k + l] * s[l];
    return product(us, false, v, true, sh.m, k, sh.n);
}

enum class Profile { Geometric, Clustered, Arithmetic };

std::vector<double> profile(std::size_t k, double cond, Profile p) {
    std::vector<double> s(k, 1.0);
    const double last = double(std::max<std::size_t>(k, 2) - 1);
    for (std::size_t i = 0; i < k; ++i) {
        const double t = double(i) / last;
        switch (p) {
            case Profile::Geometric: s[i] = std::pow(cond, -t); break;
            case Profile::Clustered: s[i] = i == 0 ? 1.0 : 1.0 / cond; break;
            case Profile::Arithmetic: s[i] = 1.0 - t * (1.0 - 1.0 / cond); break;
        }
    }
    return s;
}

// Symmetric positive-definite, its spectrum geometric from 1 down to 1e-3.
Mat geometric_definite(std::size_t n, std::uint32_t seed) {
    return with_spectrum({n, n}, profile(n, 1e3, Profile::Geometric), true, seed);
}

// Powers of ten from 10^-decades to 10^decades along the extent.
std::vector<double> grading(std::size_t k, double decades = 20.0) {
    std::vector<double> g(k, 1.0);
    for (std::size_t i = 0; k > 1 && i < k; ++i)
        g[i] = std::pow(10.0, -decades + 2.0 * decades * double(i) / double(k - 1));
    return g;
}

// Three clusters of eigenvalues (or singular values), -1, 0.5 and 2, each
// spread by about 1e-6 of its value.
std::vector<double> three_clusters(std::size_t k, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> spread(0.0, 1e-6);
    const double centre[] = {-1.0, 0.5, 2.0};
    std::vector<double> w(k);
    for (std::size_t i = 0; i < k; ++i) w[i] = centre[i % 3] * (1.0 + spread(engine));
    return w;
}

// I + u·vᵀ with unit u, v and vᵀu = 0 times c: its inverse is I − u·vᵀ, and
// its condition number at most (1 + c)².
std::pair<Mat, Mat> rank_one_update(std::size_t n, double c, std::uint32_t seed) {
    const auto q = pellam_ops_test::random_orthonormal(n, 2, seed);
    Mat x(n * n, 0.0), inv(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i * n + i] = inv[i * n + i] = 1.0;
        for (std::size_t j = 0; j < n; ++j) {
            x[i * n + j] += c * q[i * 2] * q[j * 2 + 1];
            inv[i * n + j] -= c * q[i * 2] * q[j * 2 + 1];
        }
    }
    return {x, inv};
}

// Standard normal entries; the symmetric members mirror the lower triangle.
Mat normal_member(const Shape& sh, Family f, std::mt19937& engine) {
    Mat a = normal(sh.m * sh.n, engine);
    if (f == Family::Symmetric)
        for (std::size_t i = 0; i < sh.m; ++i)
            for (std::size_t j = 0; j < i; ++j) a[j * sh.n + i] = a[i * sh.n + j];
    return a;
}

// ±[1, 10)·10^k with the exponent k uniform in −decades..decades.
double random_exponent_entry(std::mt19937& engine, int decades) {
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-decades, decades);
    std::bernoulli_distribution negative(0.5);
    const double x = mantissa(engine) * std::pow(10.0, exponent(engine));
    return negative(engine) ? -x : x;
}

// Upper bidiagonal, every entry of its own exponent within ±20 decades: a
// large entry beside small ones with a huge coupling between them, at either
// end of a block or inside it.
Mat uneven_bidiagonal(const Shape& sh, Family f, std::uint32_t seed) {
    if (f == Family::Symmetric) return {};
    std::mt19937 engine(seed);
    Mat a(sh.m * sh.n, 0.0);
    for (std::size_t i = 0; i < std::min(sh.m, sh.n); ++i) {
        a[i * sh.n + i] = random_exponent_entry(engine, 20);
        if (i + 1 < sh.n) a[i * sh.n + i + 1] = random_exponent_entry(engine, 20);
    }
    return a;
}

// Every entry of its own exponent; zero below the first subdiagonal when
// Hessenberg; symmetric members mirror the lower triangle.
Mat random_exponent(const Shape& sh, Family f, int decades, bool hessenberg, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Mat a(sh.m * sh.n, 0.0);
    for (std::size_t i = 0; i < sh.m; ++i)
        for (std::size_t j = 0; j < sh.n; ++j)
            if (!hessenberg || j + 1 >= i) a[i * sh.n + j] = random_exponent_entry(engine, decades);
    if (f == Family::Symmetric)
        for (std::size_t i = 0; i < sh.m; ++i)
            for (std::size_t j = 0; j < i; ++j) a[j * sh.n + i] = a[i * sh.n + j];
    return a;
}

// An upper-triangular n x n (diagonal ±[1, 2), the rest uniform in ±1/n)
// with its rows and columns in a random order, or transposed.
Mat permuted_triangular(std::size_t n, std::uint32_t seed, bool transposed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Mat u(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
            const double x = unit(engine);
            u[i * n + j] = i == j ? std::copysign(1.0 + std::fabs(x), x) : x / double(n);
        }
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    if (!transposed) std::shuffle(p.begin(), p.end(), engine);
    Mat a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[p[i] * n + p[j]] = transposed ? u[j * n + i] : u[i * n + j];
    return a;
}

// Row i of m samples times column j, over the columns' mean, in double.
Mat covariance_of(const Mat& x, std::size_t m, std::size_t n) {
    Mat centred = x;
    for (std::size_t j = 0; j < n; ++j) {
        double mean = 0.0;
        for (std::size_t i = 0; i < m; ++i) mean += x[i * n + j];
        mean /= double(m);
        for (std::size_t i = 0; i < m; ++i) centred[i * n + j] -= mean;
    }
    Mat c = product(centred, true, centred, false, n, m, n);
    for (double& v : c) v /= double(m - 1);
    return c;
}

// 0 … n − 1 in random order.
std::vector<std::size_t> scattered(std::size_t n, std::mt19937& engine) {
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    std::shuffle(p.begin(), p.end(), engine);
    return p;
}

// n features, 5n correlated samples, standard deviations spread evenly over
// 1e-3 … 1e3; the last `copies` features copy those in the middle of the
// scale (about 1) with noise of 10^-2 or 10^-3 of it. Their difference
// cancels far below the largest entries, beside features far smaller.
Mat near_copies_covariance(std::size_t n, std::size_t copies, std::uint32_t seed) {
    std::mt19937 engine(seed);
    const std::size_t m = 5 * n, base = n - copies;
    Mat mix = normal(base * base, engine);
    for (std::size_t i = 0; i < base; ++i) {
        for (std::size_t j = 0; j < base; ++j) mix[i * base + j] *= 0.5;
        mix[i * base + i] += 1.0;
    }
    const Mat z = product(normal(m * base, engine), false, mix, false, m, base, base);
    const double closeness = std::pow(10.0, -2.0 - double(seed % 2));
    std::normal_distribution<double> noise;
    const auto order = scattered(n, engine);
    Mat x(m * n);
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t source = c < base ? c : base / 2 + (c - base);
        const double scale = std::pow(10.0, -3.0 + 6.0 * double(source) / double(base - 1));
        for (std::size_t i = 0; i < m; ++i) {
            double v = z[i * base + source] * scale;
            if (c >= base) v += closeness * scale * noise(engine);
            x[i * n + order[c]] = v;
        }
    }
    return covariance_of(x, m, n);
}

// D·H·D over 10 decades, H = G·Gᵀ/(n + 5) of standard normal G whose rows
// 2k and 2k + 1 differ by 10^-3 or 10^-4 for k < pairs. The pairs take the
// middle of the grading, the other rows the rest in random order, and the
// rows and columns are then shuffled.
Mat graded_near_equal_rows(std::size_t n, std::size_t pairs, std::uint32_t seed) {
    std::mt19937 engine(seed);
    const std::size_t k = n + 5;
    Mat g = normal(n * k, engine);
    const double closeness = std::pow(10.0, -3.0 - double(seed % 2));
    for (std::size_t pair = 0; pair < pairs; ++pair)
        for (std::size_t j = 0; j < k; ++j)
            g[(2 * pair + 1) * k + j] = g[2 * pair * k + j] + closeness * g[(2 * pair + 1) * k + j];
    const Mat h = product(g, false, g, true, n, k, n);
    // Grading positions: the middle 2·pairs for the pairs, the rest shuffled.
    std::vector<std::size_t> step(n);
    const std::size_t middle = n / 2 - pairs;
    for (std::size_t i = 0; i < 2 * pairs; ++i) step[i] = middle + i;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; ++i)
        if (i < middle || i >= middle + 2 * pairs) rest.push_back(i);
    std::shuffle(rest.begin(), rest.end(), engine);
    std::copy(rest.begin(), rest.end(), step.begin() + std::ptrdiff_t(2 * pairs));
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::pow(10.0, -5.0 * double(step[i]) / double(n - 1));
    const auto order = scattered(n, engine);
    Mat a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[order[i] * n + order[j]] = d[i] * h[i * n + j] / double(k) * d[j];
    return a;
}

// DᵀD for the (n − 2) x n second difference D: the roughness penalty of a
// smoothing spline on a regular grid (a 1-4-6-4-1 band, rank n − 2).
Mat smoothing_penalty(std::size_t n) {
    Mat a(n * n, 0.0);
    for (std::size_t r = 0; r + 2 < n; ++r) {
        const double d[3] = {1.0, -2.0, 1.0};
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) a[(r + i) * n + r + j] += d[i] * d[j];
    }
    return a;
}

struct MatrixType {
    std::string name;
    // Empty when the type has no member of the family.
    std::function<Mat(const Shape&, Family, std::uint32_t)> make;
    // Rank-deficient, exactly or before its rounding to float: a refusal as
    // singular or rank-deficient may come.
    bool rank_deficient = false;
    bool positive_definite_when_symmetric = false;
    // Shapes of its own, met instead of the size ladder.
    std::vector<Shape> shapes = {};
    // Positive definite and graded: the symmetric solver's eigenvalues that
    // ε-relative changes of the entries cannot move far are judged relative
    // to themselves, not to the norm.
    bool relative_eigenvalues = false;
    // The exact eigenvalues of the n x n member, ascending, where a closed
    // form gives them (its entries are small integers, exact in floats).
    std::function<std::vector<double>(std::size_t)> exact_eigenvalues = {};
};

std::vector<MatrixType> matrix_types() {
    std::vector<MatrixType> types;
    types.push_back({"random", [](const Shape& sh, Family f, std::uint32_t seed) {
                         std::mt19937 engine(seed);
                         Mat a = normal(sh.m * sh.n, engine);
                         if (f == Family::Symmetric) {
                             for (std::size_t i = 0; i < sh.m; ++i)
                                 for (std::size_t j = 0; j < i; ++j)
                                     a[i * sh.n + j] = a[j * sh.n + i] = (a[i * sh.n + j] + a[j * sh.n + i]) / 2;
                         }
                         return a;
                     }});
    for (double cond : {1e2, 1e4, 1e6}) {
        for (auto [p, label] : {std::pair{Profile::Geometric, "geometric"}, std::pair{Profile::Clustered, "clustered"},
                                std::pair{Profile::Arithmetic, "arithmetic"}}) {
            std::ostringstream name;
            name << "cond1e" << int(std::lround(std::log10(cond))) << "-" << label;
            types.push_back({name.str(), [cond, p](const Shape& sh, Family f, std::uint32_t seed) {
                                 auto s = profile(std::min(sh.m, sh.n), cond, p);
                                 // Symmetric members are indefinite: alternating signs.
                                 if (f == Family::Symmetric)
                                     for (std::size_t i = 1; i < s.size(); i += 2) s[i] = -s[i];
                                 return with_spectrum(sh, s, f == Family::Symmetric, seed);
                             }});
        }
    }
    for (double factor : {1e-30, 1e30}) {
        types.push_back({factor < 1 ? "scaled1e-30" : "scaled1e30",
                         [factor](const Shape& sh, Family f, std::uint32_t seed) {
                             std::mt19937 engine(seed);
                             Mat a = f == Family::Symmetric ? geometric_definite(sh.m, seed) : normal(sh.m * sh.n, engine);
                             for (double& x : a) x *= factor;
                             return a;
                         },
                         false, true});
    }
    types.push_back({"graded-rows",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         std::mt19937 engine(seed);
                         Mat a = f == Family::Symmetric ? geometric_definite(sh.m, seed) : normal(sh.m * sh.n, engine);
                         // Symmetric members are D·A·D with D² the grading.
                         auto g = grading(sh.m);
                         if (f == Family::Symmetric)
                             for (double& x : g) x = std::sqrt(x);
                         for (std::size_t i = 0; i < sh.m; ++i)
                             for (std::size_t j = 0; j < sh.n; ++j)
                                 a[i * sh.n + j] *= g[i] * (f == Family::Symmetric ? g[j] : 1.0);
                         return a;
                     },
                     false, true});
    types.push_back({"graded-cols", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         std::mt19937 engine(seed);
                         Mat a = normal(sh.m * sh.n, engine);
                         const auto g = grading(sh.n);
                         for (std::size_t i = 0; i < sh.m; ++i)
                             for (std::size_t j = 0; j < sh.n; ++j) a[i * sh.n + j] *= g[j];
                         return a;
                     }});
    // D·S·D, indefinite, or D·G·D: entry (i, j) scaled by √(g_i·g_j), with the
    // grading g spanning 10^-decades … 10^decades along each extent.
    for (double decades : {24.0, 30.0}) {
        types.push_back({"two-sided-graded1e" + std::to_string(int(decades)),
                         [decades](const Shape& sh, Family f, std::uint32_t seed) {
                             std::mt19937 engine(seed);
                             Mat a = normal_member(sh, f, engine);
                             const auto rows = grading(sh.m, decades), cols = grading(sh.n, decades);
                             for (std::size_t i = 0; i < sh.m; ++i)
                                 for (std::size_t j = 0; j < sh.n; ++j) a[i * sh.n + j] *= std::sqrt(rows[i] * cols[j]);
                             return a;
                         }});
    }
    // Each entry of its own magnitude 10^u, u uniform in [-24, 24].
    types.push_back({"graded-entries", [](const Shape& sh, Family f, std::uint32_t seed) {
                         std::mt19937 engine(seed);
                         Mat a = normal_member(sh, f, engine);
                         std::uniform_real_distribution<double> decades(-24.0, 24.0);
                         for (double& x : a) x *= std::pow(10.0, decades(engine));
                         if (f == Family::Symmetric)
                             for (std::size_t i = 0; i < sh.m; ++i)
                                 for (std::size_t j = 0; j < i; ++j) a[j * sh.n + i] = a[i * sh.n + j];
                         return a;
                     }});
    types.push_back({"spd", [](const Shape& sh, Family, std::uint32_t seed) {
                         return sh.m == sh.n ? geometric_definite(sh.m, seed) : Mat{};
                     },
                     false, true});
    types.push_back({"symmetric-indefinite", [](const Shape& sh, Family, std::uint32_t seed) {
                         if (sh.m != sh.n) return Mat{};
                         auto s = profile(sh.m, 1e3, Profile::Geometric);
                         for (std::size_t i = 0; i < s.size(); i += 3) s[i] = -s[i];
                         return with_spectrum(sh, s, true, seed);
                     }});
    types.push_back({"triangular", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         std::mt19937 engine(seed);
                         std::uniform_real_distribution<double> unit(-1.0, 1.0);
                         Mat a(sh.m * sh.n, 0.0);
                         for (std::size_t i = 0; i < sh.m; ++i)
                             for (std::size_t j = i; j < sh.n; ++j) {
                                 const double x = unit(engine);
                                 a[i * sh.n + j] = i == j ? std::copysign(1.0 + std::fabs(x), x) : x / double(sh.n);
                             }
                         return a;
                     }});
    // Eigenvalue 1 (n - 1 times) and n + 1.
    types.push_back({"ones-plus-identity",
                     [](const Shape& sh, Family, std::uint32_t) {
                         Mat a(sh.m * sh.n, 1.0);
                         for (std::size_t i = 0; i < std::min(sh.m, sh.n); ++i) a[i * sh.n + i] += 1.0;
                         return a;
                     },
                     false, true});
    types.push_back({"clustered-symmetric", [](const Shape& sh, Family, std::uint32_t seed) {
                         return with_spectrum(sh, three_clusters(std::min(sh.m, sh.n), seed), sh.m == sh.n, seed);
                     }});
    // X·diag(1, ..., 1, 2, ..., 2)·X⁻¹ with cond(X) below 10.
    types.push_back({"clustered-nonsymmetric", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric || sh.m != sh.n || sh.n < 2) return Mat{};
                         const std::size_t n = sh.n;
                         const auto [x1, inv1] = rank_one_update(n, 0.5, seed);
                         const auto [x2, inv2] = rank_one_update(n, 0.5, seed + 3);
                         const Mat x = product(x1, false, x2, false, n, n, n);
                         Mat xd = x;
                         for (std::size_t i = 0; i < n; ++i)
                             for (std::size_t j = n / 2; j < n; ++j) xd[i * n + j] *= 2.0;
                         return product(xd, false, product(inv2, false, inv1, false, n, n, n), false, n, n, n);
                     }});
    // Upper Hessenberg, its columns graded from 1 to 1e30: the QR iteration
    // meets it unreduced, growing down the diagonal.
    types.push_back({"graded-hessenberg", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         std::mt19937 engine(seed);
                         Mat a = normal(sh.m * sh.n, engine);
                         for (std::size_t i = 0; i < sh.m; ++i)
                             for (std::size_t j = 0; j < sh.n; ++j)
                                 a[i * sh.n + j] = j + 1 < i ? 0.0
                                                   : a[i * sh.n + j] *
                                                         std::pow(10.0, 30.0 * double(j) / double(std::max<std::size_t>(sh.n, 2) - 1));
                         return a;
                     }});
    // 2 x 2 diagonal blocks with nearly equal real eigenvalues: one coupling
    // tiny and the other of order one, or both small and equal.
    types.push_back({"near-equal-2x2-blocks", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (sh.m != sh.n) return Mat{};
                         std::mt19937 engine(seed);
                         std::uniform_real_distribution<double> unit(1.0, 2.0);
                         const std::size_t n = sh.n;
                         Mat a(n * n, 0.0);
                         for (std::size_t k = 0; k < n; k += 2) {
                             const double d = unit(engine);
                             a[k * n + k] = d;
                             if (k + 1 == n) break;
                             double b = 1e-20 * unit(engine), c = unit(engine);
                             if (f == Family::Symmetric || k % 6 == 4) b = c = 1e-4 * unit(engine);
                             else if (k % 6 == 2) std::swap(b, c);
                             a[k * n + k + 1] = b;
                             a[(k + 1) * n + k] = c;
                             a[(k + 1) * n + k + 1] = d * (1.0 + 1e-7 * unit(engine));
                         }
                         return a;
                     },
                     false, true});
    // σmax = 0.9·FLT_MAX: every factor and value still fits a float.
    types.push_back({"near-maximum",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         auto s = profile(std::min(sh.m, sh.n), 1e3, Profile::Geometric);
                         for (double& x : s) x *= 0.9 * double(std::numeric_limits<float>::max());
                         return with_spectrum(sh, s, f == Family::Symmetric, seed);
                     },
                     false, true});
    types.push_back({"rank-deficient",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         const std::size_t r = std::min(sh.m, sh.n) / 2;
                         return widen((f == Family::Symmetric ? pellam_ops_test::exact_rank_symmetric(sh.m, r, seed)
                                                              : pellam_ops_test::exact_rank(sh.m, sh.n, r, seed))
                                          .values);
                     },
                     true});
    // Q·B·Qᵀ with B the 2 x 2 blocks [[1, 2], [-2, 1]] and [[-0.5, 1], [-1, -0.5]]
    // in turn: two complex pairs, each repeated exactly n / 4 times.
    types.push_back({"repeated-complex-pairs", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric || sh.m != sh.n) return Mat{};
                         const std::size_t n = sh.n;
                         Mat b(n * n, 0.0);
                         for (std::size_t k = 0; k < n; k += 2) {
                             const double d = k % 4 == 0 ? 1.0 : -0.5, c = k % 4 == 0 ? 2.0 : 1.0;
                             b[k * n + k] = d;
                             if (k + 1 == n) break;
                             b[k * n + k + 1] = c;
                             b[(k + 1) * n + k] = -c;
                             b[(k + 1) * n + k + 1] = d;
                         }
                         const Mat q = pellam_ops_test::random_orthonormal(n, n, seed);
                         return product(q, false, product(b, false, q, true, n, n, n), false, n, n, n);
                     }});
    types.push_back({"uneven-bidiagonal", uneven_bidiagonal});
    // Entries ±[1, 10)·10^k, k uniform in -25 … 25, each of its own size:
    // graded every which way, the small ones the hardest for the QR iteration.
    types.push_back({"random-exponent", [](const Shape& sh, Family f, std::uint32_t seed) {
                         return random_exponent(sh, f, 25, false, seed);
                     }});
    // The same entries in upper Hessenberg form: the QR iteration meets the
    // grading unreduced.
    types.push_back({"random-exponent-hessenberg", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         return random_exponent(sh, f, 25, true, seed);
                     }});
    // P·U·Pᵀ, U upper triangular, P a random permutation, and the lower
    // triangular Uᵀ: eigenvalues a permutation isolates.
    types.push_back({"permuted-triangular", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric || sh.m != sh.n) return Mat{};
                         return permuted_triangular(sh.n, seed, false);
                     }});
    types.push_back({"lower-triangular", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric || sh.m != sh.n) return Mat{};
                         return permuted_triangular(sh.n, seed, true);
                     }});
    // Every column one common column plus noise of 1e-6: past the first
    // pivot, column-pivoted QR meets what is left of the cancellation.
    types.push_back({"cancelling-common-column", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         return pellam_ops_test::cancelling_columns(sh.m, sh.n, 1.0, 1e-6, 0.0, seed);
                     }});
    // 1e3 times a common column plus parts graded from 1 down to 1e-4.
    types.push_back({"cancelling-graded", [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric) return Mat{};
                         return pellam_ops_test::cancelling_columns(sh.m, sh.n, 1e3, 1.0, 4.0, seed);
                     }});
    // Long columns and rows, past the runs a float chain is summed in (and
    // a tall one past what a full factor Q or U allows here): 0.3 in every
    // entry, and standard normal entries.
    const std::vector<Shape> long_shapes = {{1100, 1}, {1, 4500}, {1100, 3}, {3, 4500}};
    types.push_back({"long-constant-column",
                     [](const Shape& sh, Family f, std::uint32_t) {
                         if (f == Family::Symmetric || std::min(sh.m, sh.n) != 1) return Mat{};
                         return Mat(sh.m * sh.n, 0.3);
                     },
                     false, false, long_shapes});
    types.push_back({"long-random-columns",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::Symmetric || std::min(sh.m, sh.n) == 1) return Mat{};
                         std::mt19937 engine(seed);
                         return normal(sh.m * sh.n, engine);
                     },
                     false, false, long_shapes});
    // c·I + δ·S (S standard normal, symmetric in its family): eigenvalues
    // clustered about c within δ·√n, what a correlation matrix of nearly
    // independent variables looks like. The spread is lost unless the
    // diagonal keeps the digits below c. Last, so that the types before keep
    // their seeds.
    for (auto [multiple, delta, label] : {std::tuple{1.0, 1e-6, "near-identity"},
                                          std::tuple{-37.5, 4e-4, "near-multiple-of-identity"}}) {
        types.push_back({label, [multiple, delta](const Shape& sh, Family f, std::uint32_t seed) {
                             std::mt19937 engine(seed);
                             Mat a = normal_member(sh, f, engine);
                             for (double& x : a) x *= delta;
                             for (std::size_t i = 0; i < std::min(sh.m, sh.n); ++i) a[i * sh.n + i] += multiple;
                             return a;
                         }});
    }
    // Rank-deficient matrices of everyday data: u·uᵀ, the sample covariance
    // of n/10 draws (rank n/10 − 1) and the all-ones matrix. Past the rank,
    // the symmetric solver's rotations leave rounding only. After the types
    // above, which keep their seeds.
    types.push_back({"rank-one",
                     [](const Shape& sh, Family, std::uint32_t seed) {
                         return sh.m == sh.n ? pellam_ops_test::rank_one(sh.n, seed) : Mat{};
                     },
                     true});
    types.push_back({"low-rank-covariance",
                     [](const Shape& sh, Family, std::uint32_t seed) {
                         const std::size_t samples = std::max<std::size_t>(sh.n / 10, 2);
                         return sh.m == sh.n ? pellam_ops_test::low_rank_covariance(sh.n, samples, seed) : Mat{};
                     },
                     true});
    types.push_back({"all-ones", [](const Shape& sh, Family, std::uint32_t) { return Mat(sh.m * sh.n, 1.0); },
                     true});
    // Graded positive definite matrices with nearly dependent rows: the
    // covariance of features on scales 1e-3 to 1e3 with a few near copies
    // (unstandardised data before PCA or whitening), and D·H·D over 10
    // decades with pairs of nearly equal rows in H. The near copies'
    // difference cancels; the small features' eigenvalues keep their digits
    // only if the entries that couple it to them are rotated, not dropped.
    types.push_back({"near-copies-covariance",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::General || sh.n < 4) return Mat{};
                         return near_copies_covariance(sh.n, std::max<std::size_t>(1, sh.n / 12), seed);
                     },
                     false, false, {}, true});
    types.push_back({"graded-near-equal-rows",
                     [](const Shape& sh, Family f, std::uint32_t seed) {
                         if (f == Family::General || sh.n < 4) return Mat{};
                         return graded_near_equal_rows(sh.n, std::max<std::size_t>(1, sh.n / 10), seed);
                     },
                     false, false, {}, true});
    // Matrices of spectral methods: the second difference, the Laplacian of a
    // path graph, the smoothing-spline penalty, a Gaussian kernel on a grid
    // and Q·diag(U(1, 2), 1e-3·U(−1, 1))·Qᵀ, half its eigenvalues in a small
    // tail. Their small eigenvalues lie below n·ε of what their rows are
    // computed from, yet are determined to ε·‖A‖₂; the first two are judged
    // against their closed forms too. Up to n = 200 they hold even where the
    // symmetric solver drops entries between cancelled rows up to
    // n·ε·√(s_p·s_q): that shows from n = 400 (the path) and 500, which
    // eigen_test's second differences and path Laplacians of 500 guard.
    types.push_back({"second-difference",
                     [](const Shape& sh, Family, std::uint32_t) {
                         return sh.m == sh.n ? pellam_ops_test::tridiagonal_difference(sh.n, 2.0) : Mat{};
                     },
                     false, true, {}, false,
                     [](std::size_t n) { return pellam_ops_test::tridiagonal_difference_eigenvalues(n, 2.0, n); }});
    types.push_back({"path-laplacian",
                     [](const Shape& sh, Family, std::uint32_t) {
                         return sh.m == sh.n ? pellam_ops_test::tridiagonal_difference(sh.n, 1.0) : Mat{};
                     },
                     true, false, {}, false, [](std::size_t n) { return pellam_ops_test::tridiagonal_difference_eigenvalues(n, 1.0, n); }});
    types.push_back({"smoothing-penalty",
                     [](const Shape& sh, Family, std::uint32_t) { return sh.m == sh.n ? smoothing_penalty(sh.n) : Mat{}; },
                     true});
    types.push_back({"gaussian-kernel", [](const Shape& sh, Family, std::uint32_t) {
                         if (sh.m != sh.n) return Mat{};
                         const std::size_t n = sh.n;
                         Mat a(n * n);
                         for (std::size_t i = 0; i < n; ++i)
                             for (std::size_t j = 0; j < n; ++j) {
                                 const double d = (double(i) - double(j)) / double(std::max<std::size_t>(n, 2) - 1);
                                 a[i * n + j] = std::exp(-d * d / (2.0 * 0.1 * 0.1));
                             }
                         return a;
                     },
                     true});
    types.push_back({"small-tail", [](const Shape& sh, Family, std::uint32_t seed) {
                         if (sh.m != sh.n) return Mat{};
                         std::mt19937 engine(seed);
                         std::uniform_real_distribution<double> unit(0.0, 1.0);
                         std::vector<double> w(sh.n);
                         for (std::size_t i = 0; i < sh.n; ++i)
                             w[i] = i < (sh.n + 1) / 2 ? 1.0 + unit(engine) : 1e-3 * (2.0 * unit(engine) - 1.0);
                         return with_spectrum(sh, w, true, seed);
                     }});
    return types;
}

// The float operand, widened back for the residuals.
struct Operand {
    Dense f;
    Mat a;
    bool relative_eigenvalues = false;
    std::vector<double> exact_eigenvalues = {};
};

Operand round_to_float(const Mat& a, const Shape& sh) {
    Operand op{Dense{sh.m, sh.n, std::vector<float>(a.size())}, Mat(a.size())};
    for (std::size_t i = 0; i < a.size(); ++i) {
        op.f.values[i] = static_cast<float>(a[i]);
        op.a[i] = op.f.values[i];
    }
    return op;
}

// ------------------------------------------------------------- measures


Mat minus(const Mat& a, const Mat& b) {
    Mat d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

Mat widen(const pellam::application::array::Array<float, 2>& a) { return widen(a.as_slice()); }

// A NaN anywhere makes the ratio NaN, which fails every comparison.
double ratio_of(double residual, double scale) {
    if (std::isnan(residual)) return std::numeric_limits<double>::quiet_NaN();
    if (scale == 0.0) return residual == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return residual / scale;
}

// ‖A − F‖₁ / (N·‖A‖₁·ε)
double residual_ratio(const Mat& a, const Mat& f, std::size_t m, std::size_t n) {
    return ratio_of(one_norm(minus(a, f), m, n), double(std::max(m, n)) * one_norm(a, m, n) * kEps);
}

// ‖QᵀQ − I‖₁ / (N·ε) for the k columns of a row-major m x k Q.
double orthogonality_ratio(const Mat& q, std::size_t m, std::size_t k) {
    Mat g = product(q, true, q, false, k, m, k);
    for (std::size_t i = 0; i < k; ++i) g[i * k + i] -= 1.0;
    return ratio_of(one_norm(g, k, k), double(std::max(m, k)) * kEps);
}

// Rows (or columns) of A picked by a permutation.
Mat permute(const Mat& a, std::size_t m, std::size_t n, const std::vector<std::size_t>& rows,
            const std::vector<std::size_t>& cols) {
    Mat out(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = a[rows[i] * n + cols[j]];
    return out;
}

std::vector<std::size_t> identity_order(std::size_t n) {
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    return p;
}

// L (unit lower) and U from a packed n x n factor.
std::pair<Mat, Mat> split_packed(const Mat& packed, std::size_t n) {
    Mat l(n * n, 0.0), u(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) (j < i ? l : u)[i * n + j] = packed[i * n + j];
    for (std::size_t i = 0; i < n; ++i) l[i * n + i] = 1.0;
    return {l, u};
}

// -------------------------------------------------------- LAPACK oracles

std::vector<double> reference_singular_values(const Mat& a, std::size_t m, std::size_t n) {
    Mat work_a = a;  // row-major A is column-major Aᵀ: the same values
    const int rows = int(n), cols = int(m), lda = int(n), one = 1;
    std::vector<double> s(std::min(m, n));
    double query = 0.0, dummy = 0.0;
    int lwork = -1, info = 0;
    dgesvd_("N", "N", &rows, &cols, work_a.data(), &lda, s.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info);
    lwork = int(query);
    std::vector<double> work(std::size_t(std::max(lwork, 1)));
    dgesvd_("N", "N", &rows, &cols, work_a.data(), &lda, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
            &info);
    return s;
}

std::vector<double> reference_symmetric_values(const Mat& a, std::size_t n) {
    Mat work_a = a;
    const int size = int(n);
    std::vector<double> w(n);
    double query = 0.0;
    int lwork = -1, info = 0;
    dsyev_("N", "L", &size, work_a.data(), &size, w.data(), &query, &lwork, &info);
    lwork = int(query);
    std::vector<double> work(std::size_t(std::max(lwork, 1)));
    dsyev_("N", "L", &size, work_a.data(), &size, w.data(), work.data(), &lwork, &info);
    return w;
}

// Eigenvalues of a symmetric A by cyclic Jacobi in double, rotating until
// every |a_pq| ≤ ε₆₄·√|a_pp·a_qq|: relatively accurate where A is graded
// positive definite, unlike a reduction to tridiagonal form. With each
// value, how far ε-relative changes of the entries can move it, in units of
// ε·|λ|: |v|ᵀ·|A|·|v| / |λ| for its unit eigenvector v. Ascending.
std::vector<std::pair<double, double>> reference_relative_eigenvalues(const Mat& a, std::size_t n) {
    Mat w = a, v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    const double eps64 = std::numeric_limits<double>::epsilon();
    const auto turn = [](double& x, double& y, double c, double s) {
        const double x0 = x;
        x = c * x0 - s * y;
        y = s * x0 + c * y;
    };
    bool rotated = true;
    for (int sweep = 0; rotated && sweep < 60; ++sweep) {
        rotated = false;
        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const double app = w[p * n + p], aqq = w[q * n + q], apq = w[p * n + q];
                if (std::fabs(apq) <= eps64 * std::sqrt(std::fabs(app * aqq))) continue;
                rotated = true;
                const double zeta = (aqq - app) / (2.0 * apq);
                const double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::hypot(1.0, zeta));
                const double c = 1.0 / std::hypot(1.0, t), s = t * c;
                for (std::size_t l = 0; l < n; ++l) {
                    turn(w[l * n + p], w[l * n + q], c, s);
                    turn(v[l * n + p], v[l * n + q], c, s);
                }
                for (std::size_t l = 0; l < n; ++l) turn(w[p * n + l], w[q * n + l], c, s);
                w[p * n + p] = app - t * apq;
                w[q * n + q] = aqq + t * apq;
                w[p * n + q] = w[q * n + p] = 0.0;
            }
        }
    }
    std::vector<std::pair<double, double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        double spread = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                spread += std::fabs(v[i * n + k]) * std::fabs(a[i * n + j]) * std::fabs(v[j * n + k]);
        out[k] = {w[k * n + k], spread / std::fabs(w[k * n + k])};
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ReferenceEigenvalue {
    double re, im, rcond;
};

std::vector<ReferenceEigenvalue> reference_eigenvalues(const Mat& a, std::size_t n) {
    Mat work_a = a;  // Aᵀ has the same values and condition numbers
    const int size = int(n);
    std::vector<double> wr(n), wi(n), vl(n * n), vr(n * n), scale(n), rconde(n), rcondv(n);
    std::vector<int> iwork(2 * n);
    int ilo = 0, ihi = 0, info = 0, lwork = -1;
    double abnrm = 0.0, query = 0.0;
    dgeevx_("N", "V", "V", "E", &size, work_a.data(), &size, wr.data(), wi.data(), vl.data(), &size, vr.data(),
            &size, &ilo, &ihi, scale.data(), &abnrm, rconde.data(), rcondv.data(), &query, &lwork, iwork.data(),
            &info);
    lwork = int(query);
    std::vector<double> work(std::size_t(std::max(lwork, 1)));
    dgeevx_("N", "V", "V", "E", &size, work_a.data(), &size, wr.data(), wi.data(), vl.data(), &size, vr.data(),
            &size, &ilo, &ihi, scale.data(), &abnrm, rconde.data(), rcondv.data(), work.data(), &lwork, iwork.data(),
            &info);
    std::vector<ReferenceEigenvalue> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {wr[i], wi[i], rconde[i]};
    return out;
}

// exp(A) in double: scaling, a Taylor series, squaring. The series and the
// squarings carry exp(B) − I, and the largest diagonal entry, when negative,
// is shifted out (exp(A) = e^μ·exp(A − μ·I)): otherwise an eigenvalue far
// below the norm of a graded matrix drowns in the rounding of the identity,
// in double as in float.
Mat reference_exp(const Mat& a, std::size_t n) {
    Mat b = a;
    double shift = a[0];
    for (std::size_t i = 1; i < n; ++i) shift = std::max(shift, a[i * n + i]);
    shift = std::min(shift, 0.0);
    for (std::size_t i = 0; i < n; ++i) b[i * n + i] -= shift;
    const double norm = one_norm(b, n, n);
    const int squarings = norm > 0.5 ? int(std::ceil(std::log2(norm / 0.5))) : 0;
    for (double& x : b) x = std::ldexp(x, -squarings);
    Mat difference(n * n, 0.0), term(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) term[i * n + i] = 1.0;
    for (int k = 1; k <= 20; ++k) {
        term = product(term, false, b, false, n, n, n);
        for (double& x : term) x /= k;
        for (std::size_t i = 0; i < difference.size(); ++i) difference[i] += term[i];
    }
    for (int k = 0; k < squarings; ++k) {
        const Mat squared = product(difference, false, difference, false, n, n, n);
        for (std::size_t i = 0; i < difference.size(); ++i) difference[i] = 2.0 * difference[i] + squared[i];
    }
    const double growth = std::exp(shift);
    for (std::size_t i = 0; i < n; ++i) difference[i * n + i] += 1.0;
    for (double& x : difference) x *= growth;
    return difference;
}

// ------------------------------------------------------------ routines

// What a routine made of one operand: refused (with the message), or the
// worst of its ratios and which measure that was.
struct Outcome {
    bool refused = false;
    std::string message;
    double ratio = 0.0;
    std::string measure;
    void take(double r, const char* what) {
        if (std::isnan(ratio)) return;
        if (std::isnan(r) || r > ratio || measure.empty()) {
            ratio = r;
            measure = what;
        }
    }
};


enum class Expect { Ok, Refused, Either };

struct Case {
    const MatrixType& type;
    Shape shape;
    const Operand& op;
};

using Check = std::function<Outcome(const Operand&, const Shape&)>;
using Expectation = std::function<Expect(const Case&)>;

// The routine run on the operand: a refusal is recorded, a result judged.
template <typename Routine, typename Judge>
Check run(Routine routine, Judge judge) {
    return [routine, judge](const Operand& op, const Shape& sh) {
        Outcome out;
        auto r = routine(op.f.view());
        if (!r.ok()) {
            out.refused = true;
            out.message = r.error().message();
        } else {
            judge(r, op, sh, out);
        }
        return out;
    };
}

enum class Shapes { Square, Tall, Any };

struct Routine {
    std::string name;
    Family family;
    Shapes shapes;
    Check check;
    Expectation expect;
    // Every refusal's message contains this.
    std::string refusal;
};

void PrintTo(const Routine& routine, std::ostream* os) { *os << routine.name; }

Expect always_ok(const Case&) { return Expect::Ok; }

// Smallest singular value at unit scale (the largest entry brought into [1, 2)).
double unit_scale_smallest(const Case& c) {
    const auto s = reference_singular_values(c.op.a, c.shape.m, c.shape.n);
    double max_abs = 0.0;
    for (double x : c.op.a) max_abs = std::max(max_abs, std::fabs(x));
    if (max_abs == 0.0) return 0.0;
    return std::ldexp(s.back(), -std::ilogb(max_abs));
}

// The SVD refuses a smallest singular value that is negligible at unit
// scale. Rounding leaves most rank-deficient input just above that, so such
// input may go either way, its factors then still judged.
Expect refuses_rank_deficient(const Case& c) {
    return !c.type.rank_deficient && unit_scale_smallest(c) > 1e-9 ? Expect::Ok : Expect::Either;
}

// LU refuses an exactly zero pivot, which only singular input can give.
Expect refuses_singular(const Case& c) {
    return c.type.rank_deficient || unit_scale_smallest(c) <= 1e-9 ? Expect::Either : Expect::Ok;
}

Expect refuses_indefinite(const Case& c) {
    if (c.type.positive_definite_when_symmetric) return Expect::Ok;
    const auto w = reference_symmetric_values(c.op.a, c.shape.n);
    const double largest = std::max(std::fabs(w.front()), std::fabs(w.back()));
    return w.front() < -1e-3 * largest ? Expect::Refused : Expect::Either;
}

const auto judge_lu = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const auto [l, u] = split_packed(widen(r->packed), sh.n);
    out.take(residual_ratio(permute(op.a, sh.n, sh.n, r->perm, identity_order(sh.n)), product(l, false, u, false, sh.n, sh.n, sh.n),
                            sh.n, sh.n),
             "PA - LU");
};

const auto judge_cholesky = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const Mat l = widen(r->first);
    out.take(residual_ratio(op.a, product(l, false, l, true, sh.n, sh.n, sh.n), sh.n, sh.n), "A - LLt");
};

const auto judge_col_piv_qr = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const Mat q = widen(r->q_values), rr = widen(r->r_values);
    out.take(residual_ratio(permute(op.a, sh.m, sh.n, identity_order(sh.m), r->perm),
                            product(q, false, rr, false, sh.m, sh.m, sh.n), sh.m, sh.n),
             "AP - QR");
    out.take(orthogonality_ratio(q, sh.m, sh.m), "QtQ - I");
};

const auto judge_full_piv_lu = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const auto [l, u] = split_packed(widen(r->lu_values), sh.n);
    out.take(residual_ratio(permute(op.a, sh.n, sh.n, r->row_perm, r->col_perm), product(l, false, u, false, sh.n, sh.n, sh.n), sh.n,
                            sh.n),
             "PAQ - LU");
    double largest = 0.0;
    for (double x : l) largest = std::max(largest, std::fabs(x));
    out.take(ratio_of(std::max(largest - 1.0, 0.0), kEps), "|L| > 1");
};

const auto judge_bunch_kaufman = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const Mat l = widen(r->l_values), d = widen(r->d_values);
    const Mat ldl = product(product(l, false, d, false, sh.n, sh.n, sh.n), false, l, true, sh.n, sh.n, sh.n);
    out.take(residual_ratio(permute(op.a, sh.n, sh.n, r->perm, r->perm), ldl, sh.n, sh.n), "PAPt - LDLt");
};

const auto judge_bidiagonalize = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const Mat u = widen(r->u), b = widen(r->b), v = widen(r->v);
    out.take(residual_ratio(op.a, product(product(u, false, b, false, sh.m, sh.m, sh.n), false, v, true, sh.m, sh.n, sh.n),
                            sh.m, sh.n),
             "A - UBVt");
    out.take(orthogonality_ratio(u, sh.m, sh.m), "UtU - I");
    out.take(orthogonality_ratio(v, sh.n, sh.n), "VtV - I");
};

const auto judge_svd = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t k = std::min(sh.m, sh.n);
    Mat us = widen(r->u);
    for (std::size_t i = 0; i < sh.m; ++i)
        for (std::size_t l = 0; l < k; ++l) us[i * k + l] *= r->s[l];
    out.take(residual_ratio(op.a, product(us, false, widen(r->v), true, sh.m, k, sh.n), sh.m, sh.n), "A - USVt");
    out.take(orthogonality_ratio(widen(r->u), sh.m, k), "UtU - I");
    out.take(orthogonality_ratio(widen(r->v), sh.n, k), "VtV - I");
};

const auto judge_singular_values = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const auto ref = reference_singular_values(op.a, sh.m, sh.n);
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(double((*r)[i]) - ref[i]));
    out.take(ratio_of(worst, double(std::max(sh.m, sh.n)) * kEps * ref.front()), "|s - s64|");
};

const auto judge_pinv = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t m = sh.m, n = sh.n, big = std::max(m, n);
    const Mat& a = op.a;
    const Mat x = widen(*r);
    const double na = one_norm(a, m, n), nx = one_norm(x, n, m), kappa = na * nx;
    const Mat ax = product(a, false, x, false, m, n, m), xa = product(x, false, a, false, n, m, n);
    const double unit = double(big) * kEps * kappa;
    out.take(ratio_of(one_norm(minus(product(ax, false, a, false, m, m, n), a), m, n), unit * na), "AXA - A");
    out.take(ratio_of(one_norm(minus(product(xa, false, x, false, n, n, m), x), n, m), unit * nx), "XAX - X");
    out.take(ratio_of(one_norm(minus(ax, product(x, true, a, true, m, n, m)), m, m), unit), "(AX)t - AX");
    out.take(ratio_of(one_norm(minus(xa, product(a, true, x, true, n, m, n)), n, n), unit), "(XA)t - XA");
};

// A = Q·X·Qᵀ with orthogonal Q.
void take_similarity(Outcome& out, const Mat& a, const Mat& q, const Mat& x, std::size_t n) {
    out.take(residual_ratio(a, product(product(q, false, x, false, n, n, n), false, q, true, n, n, n), n, n), "A - QXQt");
    out.take(orthogonality_ratio(q, n, n), "QtQ - I");
}

const auto judge_hessenberg = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t n = sh.n;
    const Mat q = widen(r->q), h = widen(r->h);
    double below = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j + 1 < i; ++j) below = std::max(below, std::fabs(h[i * n + j]));
    out.take(below == 0.0 ? 0.0 : std::numeric_limits<double>::infinity(), "H below the subdiagonal");
    take_similarity(out, op.a, q, h, n);
};

const auto judge_schur = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t n = sh.n;
    const Mat q = widen(r->q_values), t = widen(r->t_values);
    take_similarity(out, op.a, q, t, n);
};

// Each reference value against the nearest computed one not yet taken,
// within N·ε·‖A‖₁ over the value's condition number.
const auto judge_eigenvalues = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t n = sh.n;
    const auto ref = reference_eigenvalues(op.a, n);
    const double unit = double(n) * kEps * one_norm(op.a, n, n);
    std::vector<bool> taken(n, false);
    for (const auto& want : ref) {
        std::size_t best = n;
        double dist = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            const double d = std::hypot(double((*r)[i].re) - want.re, double((*r)[i].im) - want.im);
            if (!taken[i] && (best == n || d < dist)) best = i, dist = d;
        }
        taken[best] = true;
        out.take(ratio_of(dist * want.rcond, unit), "|lambda - lambda64| * rcond");
    }
};

const auto judge_symmetric_eigen = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t n = sh.n;
    const Mat v = widen(r->vectors);
    Mat vl = v;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) vl[i * n + j] *= r->values[j];
    out.take(residual_ratio(product(op.a, false, v, false, n, n, n), vl, n, n), "AV - VL");
    out.take(orthogonality_ratio(v, n, n), "VtV - I");
    const auto ref = reference_symmetric_values(op.a, n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(r->values[i]) - ref[i]));
    out.take(ratio_of(worst, double(n) * kEps * one_norm(op.a, n, n)), "|lambda - lambda64|");
    // Without the factor n: a clustered spectrum's spread is far below n·ε·‖A‖.
    const double norm2 = n == 0 ? 0.0 : std::max(std::fabs(ref.front()), std::fabs(ref.back()));
    out.take(ratio_of(worst, kEps * norm2), "|lambda - lambda64| / (eps |A|_2)");
    // The three smallest against their closed forms, each error relative to
    // the value over its condition κ_k = ‖A‖₂/|λ_k| (what an ε·‖A‖₂ change
    // of the entries allows): |λ_k − exact_k|/(ε·|λ_k|·κ_k), which is the
    // error over ε·‖A‖₂, and stays defined for an eigenvalue 0.
    for (std::size_t k = 0; k < std::min<std::size_t>(op.exact_eigenvalues.size(), 3); ++k)
        out.take(ratio_of(std::fabs(double(r->values[k]) - op.exact_eigenvalues[k]), kEps * norm2),
                 "|lambda_k - exact_k| / (eps |lambda_k| kappa_k), smallest");
    if (!op.relative_eigenvalues) return;
    // The values that ε-relative changes of the entries move by at most 50 ε
    // of themselves, against themselves.
    const auto relative = reference_relative_eigenvalues(op.a, n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto [value, spread] = relative[i];
        if (spread > 50.0) continue;
        out.take(ratio_of(std::fabs(double(r->values[i]) - value), kEps * std::fabs(value)),
                 "|lambda - lambda64| / (eps |lambda|), well determined");
    }
};

// Against exp(A) in double, relative to ‖exp(A)‖₁, with max(1, ‖A‖₁) for the
// problem's condition.
const auto judge_matexp = [](const auto& r, const Operand& op, const Shape& sh, Outcome& out) {
    const std::size_t n = sh.n;
    const Mat e = reference_exp(op.a, n);
    const double scale = double(n) * kEps * one_norm(e, n, n) * std::max(1.0, one_norm(op.a, n, n));
    out.take(ratio_of(one_norm(minus(widen(*r), e), n, n), scale), "exp(A) - exp64(A)");
};

// exp(A) must fit in floats to be returned.
Expect refuses_overflow(const Case& c) {
    // e^80 is far inside the float range.
    if (one_norm(c.op.a, c.shape.n, c.shape.n) < 80.0) return Expect::Ok;
    // A row sum past the float range is refused as a scaling that cannot be
    // counted, whatever exp(A) is.
    const std::size_t n = c.shape.n;
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(c.op.a[i * n + j]);
        if (row > double(std::numeric_limits<float>::max())) return Expect::Either;
    }
    const Mat e = reference_exp(c.op.a, c.shape.n);
    for (double x : e)
        if (!(std::fabs(x) < 1e37)) return Expect::Refused;
    return Expect::Ok;
}

// The device routine refuses an exponential past the float range; the host
// routine hands it back with entries that are not finite, which counts here
// as that refusal.
Outcome check_matexp(const Operand& op, const Shape& sh) {
    Outcome out;
    auto r = linalg::matrix_function::matexp(op.f.view());
    const auto finite = [](float x) { return std::isfinite(x); };
    if (r && std::all_of(r->as_slice().begin(), r->as_slice().end(), finite)) {
        judge_matexp(r, op, sh, out);
        return out;
    }
    out.refused = true;
    out.message = r ? "result passes the float range" : r.error().message();
    return out;
}

std::vector<Routine> routines() {
    namespace svd = linalg::svd;
    using enum Family;
    using enum Shapes;
    return {
        {"lu", General, Square, run(linalg::lu::lu_decompose, judge_lu), refuses_singular,
         "is exactly zero: matrix is singular"},
        {"cholesky", Symmetric, Square, run(linalg::cholesky::cholesky_decompose, judge_cholesky),
         refuses_indefinite, "matrix is not positive-definite"},
        {"col_piv_qr", General, Any, run(linalg::col_piv_qr::decompose::factor, judge_col_piv_qr), always_ok, ""},
        {"full_piv_lu", General, Square, run(linalg::full_piv_lu::decompose::factor, judge_full_piv_lu), always_ok,
         ""},
        // Its pivot rule keeps every 2 x 2 pivot far from singular.
        {"bunch_kaufman", Symmetric, Square, run(linalg::bunch_kaufman::decompose::factor, judge_bunch_kaufman),
         always_ok, ""},
        {"bidiagonalize", General, Tall, run(linalg::bidiagonal::bidiagonalize, judge_bidiagonalize), always_ok, ""},
        {"svd", General, Any, run(svd::svd_decompose, judge_svd), refuses_rank_deficient,
         "SVD input is rank-deficient"},
        {"singular_values", General, Any, run(svd::singular_values, judge_singular_values), always_ok, ""},
        {"pinv", General, Any, run(svd::pseudoinverse::pinv, judge_pinv), always_ok, ""},
        {"hessenberg", General, Square, run(linalg::hessenberg::hessenberg, judge_hessenberg), always_ok, ""},
        {"schur", General, Square, run(linalg::schur::schur, judge_schur), always_ok, ""},
        {"eigenvalues", General, Square, run(linalg::schur::real_eigenvalues, judge_eigenvalues), always_ok, ""},
        {"symmetric_eigen", Symmetric, Square, run(linalg::eigen::symmetric_eigen_jacobi, judge_symmetric_eigen),
         always_ok, ""},
        {"matexp", General, Square, check_matexp, refuses_overflow, ""},
    };
}

constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 8, 13, 24, 50, 100, 200};
// The largest size runs on these types only, to keep the sweep quick.
const std::set<std::string> kLargeTypes = {"random", "cond1e6-geometric", "scaled1e30", "graded-cols",
                                           "spd", "symmetric-indefinite", "rank-deficient", "near-maximum",
                                           "ones-plus-identity", "clustered-symmetric", "clustered-nonsymmetric",
                                           "repeated-complex-pairs", "near-identity",
                                           "near-multiple-of-identity", "rank-one", "low-rank-covariance",
                                           "all-ones", "second-difference", "path-laplacian",
                                           "smoothing-penalty", "small-tail"};
constexpr std::size_t kLargeSize = 200;
// Open faults, left out until they are mended.
const std::set<std::pair<std::string, std::string>> kOpenFaults = {};
// Rectangular operands, n columns with 2n rows (and the transpose).
constexpr std::size_t kRectangularLimit = 100;

std::vector<Shape> shapes_for(Shapes kind, std::size_t n) {
    std::vector<Shape> out{{n, n}};
    if (kind != Shapes::Square && n <= kRectangularLimit) out.push_back({2 * n, n});
    if (kind == Shapes::Any && n <= kRectangularLimit) out.push_back({n, 2 * n});
    return out;
}

// The shapes a routine meets a type in: the type's own that the routine
// takes, else the size ladder.
std::vector<Shape> shapes_of(const MatrixType& type, Shapes kind) {
    std::vector<Shape> out;
    if (!type.shapes.empty()) {
        for (const Shape& sh : type.shapes) {
            if (kind == Shapes::Any || (kind == Shapes::Tall ? sh.m >= sh.n : sh.m == sh.n)) out.push_back(sh);
        }
        return out;
    }
    for (std::size_t n : kSizes) {
        if (n >= kLargeSize && !kLargeTypes.count(type.name)) continue;
        for (const Shape& sh : shapes_for(kind, n)) out.push_back(sh);
    }
    return out;
}

std::string describe(const std::string& routine, const MatrixType& type, const Shape& sh) {
    std::ostringstream s;
    s << "(" << routine << ", " << type.name << ", " << sh.m << "x" << sh.n << ")";
    return s.str();
}

class DecompositionSweep : public testing::TestWithParam<Routine> {};

TEST_P(DecompositionSweep, RatiosStayBelowThirty) {
    const Routine& routine = GetParam();
    const auto types = matrix_types();
    std::uint32_t seed = 1000;
    for (const MatrixType& type : types) {
        if (kOpenFaults.count({routine.name, type.name})) continue;
        for (const Shape& sh : shapes_of(type, routine.shapes)) {
            const Mat a = type.make(sh, routine.family, ++seed);
            if (a.empty()) continue;
            Operand op = round_to_float(a, sh);
            op.relative_eigenvalues = type.relative_eigenvalues;
            if (type.exact_eigenvalues) op.exact_eigenvalues = type.exact_eigenvalues(sh.n);
            const Case c{type, sh, op};
            const Expect expect = routine.expect(c);
            const Outcome out = routine.check(op, sh);
            const std::string where = describe(routine.name, type, sh);
            if (out.refused) {
                EXPECT_NE(expect, Expect::Ok) << where << " refused: " << out.message;
                EXPECT_NE(out.message.find(routine.refusal), std::string::npos) << where << " " << out.message;
                continue;
            }
            EXPECT_NE(expect, Expect::Refused) << where << " accepted; a refusal was expected";
            EXPECT_LE(out.ratio, kThreshold) << where << " " << out.measure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostRoutines, DecompositionSweep, testing::ValuesIn(routines()),
                         [](const testing::TestParamInfo<Routine>& info) { return info.param.name; });

}  // namespace
