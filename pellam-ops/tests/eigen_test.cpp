#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "matrix_fixture.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "pellam_ops/application/linalg/matmul.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
using pellam_ops_test::kEps;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using namespace pellam_ops::application::linalg::eigen;

std::vector<float> vectors_of(const SymmetricEigenDecomposition& d) { return d.vectors.storage().vec(); }

TEST(SymmetricJacobiTest, SmallCases) {
    const float h = 0.70710677f;
    struct Case {
        const char* name;
        Dense a;
        std::vector<float> values;
        std::vector<float> vectors;
        float tol;
    };
    const std::vector<Case> cases{
        {"empty", Dense(0, 0), {}, {}, 0.0f},
        {"one", Dense(1, 1, {-4}), {-4}, {1}, 0.0f},
        {"equal diagonal", Dense(2, 2, {2, 1, 1, 2}), {1, 3}, {h, h, -h, h}, 1e-6f},
        {"diagonal, sorted", Dense(2, 2, {3, 0, 0, 1}), {1, 3}, {0, 1, 1, 0}, 0.0f},
        {"equal eigenvalues keep order", Dense(2, 2, {1, 0, 0, 1}), {1, 1}, {1, 0, 0, 1}, 0.0f},
        {"ties sorted stably", Dense(3, 3, {2, 0, 0, 0, 1, 0, 0, 0, 2}), {1, 2, 2}, {0, 1, 0, 1, 0, 0, 0, 0, 1}, 0.0f},
        {"tiny off-diagonal is zero", Dense(2, 2, {1, 1e-13f, 1e-13f, 2}), {1, 2}, {1, 0, 0, 1}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = symmetric_eigen_jacobi(c.a.view());
        ASSERT_TRUE(d.ok()) << d.error().message();
        ASSERT_EQ(d->values.size(), c.values.size());
        for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_NEAR(d->values[k], c.values[k], 4 * c.tol);
        EXPECT_EQ(d->vectors.shape(), (std::array<std::size_t, 2>{c.a.rows, c.a.rows}));
        std::vector<float> v = vectors_of(*d);
        for (std::size_t k = 0; k < c.vectors.size(); ++k) EXPECT_NEAR(v[k], c.vectors[k], c.tol);
    }
}

TEST(SymmetricJacobiTest, Refusals) {
    struct Case {
        Dense a;
        pellam::domain::error::PellamError error;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {Dense(2, 3), ShapeMismatch{{2, 3}, {2, 2}}},
        {Dense(2, 2, {1, 2, 2.5f, 1}), StorageError{"symmetric eigensolver input is not symmetric"}},
        // Relative: a real asymmetry is refused at any scale.
        {Dense(2, 2, {1e-13f, 5e-13f, 0, 1e-13f}), StorageError{"symmetric eigensolver input is not symmetric"}},
        {Dense(2, 2, {1, 1e6f, 1.001e6f, 1}), StorageError{"symmetric eigensolver input is not symmetric"}},
        {Dense(2, 2, {1e30f, 2e30f, 2.001e30f, 1e30f}), StorageError{"symmetric eigensolver input is not symmetric"}},
        {Dense(2, 2, {-3e38f, 3e38f, -3e38f, 1}), StorageError{"symmetric eigensolver input is not symmetric"}},
        {Dense(2, 2, {1, nan, nan, 1}), StorageError{"symmetric eigensolver input contains a non-finite value"}},
        // The mirror of an infinity below the diagonal is scanned first.
        {Dense(2, 2, {1, 0, inf, 1}), StorageError{"symmetric eigensolver input is not symmetric"}},
        {Dense(2, 2, {inf, 0, 0, 1}), StorageError{"symmetric eigensolver input contains a non-finite value"}},
    };
    for (const Case& c : cases) {
        auto d = symmetric_eigen_jacobi(c.a.view());
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), c.error) << d.error().message();
    }
}

// ‖A·V − V·Λ‖ and ‖VᵀV − I‖ against ‖A‖, ascending values.
void expect_decomposes(const Dense& a, const SymmetricEigenDecomposition& d, double c) {
    const std::size_t n = a.rows;
    Wide wa = pellam_ops_test::widen(a.values);
    Wide v = pellam_ops_test::widen(vectors_of(d));
    Wide av = pellam_ops_test::product(wa, false, v, false, n, n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) av[i * n + k] -= v[i * n + k] * d.values[k];
    const double largest = pellam_ops_test::max_abs(wa);
    const double norm = largest > 0.0 ? largest : 1.0;
    EXPECT_LE(pellam_ops_test::max_abs(av), c * n * kEps * norm);
    EXPECT_LE(pellam_ops_test::orthogonality_error(vectors_of(d), n), c * n * kEps);
    for (std::size_t k = 1; k < n; ++k) EXPECT_LE(d.values[k - 1], d.values[k]);
}

TEST(SymmetricJacobiTest, RandomMatricesDecompose) {
    for (std::size_t n : {3, 17, 40}) {
        for (float scale : {1e-3f, 1.0f, 1e3f}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " scale " << scale);
            Dense a = pellam_ops_test::random_symmetric(n, 11 + n, scale);
            auto d = symmetric_eigen_jacobi(a.view());
            ASSERT_TRUE(d.ok());
            expect_decomposes(a, *d, 4.0);
        }
    }
}

// Wilkinson's W21+: pairs of eigenvalues agreeing to many digits.
TEST(SymmetricJacobiTest, WilkinsonMatrix) {
    const std::size_t n = 21;
    Dense a(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        a(i, i) = std::fabs(10.0f - static_cast<float>(i));
        if (i + 1 < n) a(i, i + 1) = a(i + 1, i) = 1.0f;
    }
    auto d = symmetric_eigen_jacobi(a.view());
    ASSERT_TRUE(d.ok());
    expect_decomposes(a, *d, 4.0);
    EXPECT_NEAR(d->values[n - 1], 10.746194182903393, 1e-5);
    EXPECT_NEAR(d->values[n - 2], 10.746194182903322, 1e-5);
    EXPECT_NEAR(d->values[0], -1.125441522119985, 1e-5);
}

// Mirrored entries may differ by the symmetry tolerance; the lower triangle
// is the matrix decomposed, so an input whose upper entries are replaced by
// their mirrors below the diagonal decomposes to the same bits.
TEST(SymmetricJacobiTest, TheLowerTriangleOfAnAcceptedAsymmetryRules) {
    Dense a(3, 3, {1e-6f, 5e-6f, 1e-6f, 5e-6f, 3e-6f, 2e-6f, 0.0f, 0.0f, 2e-6f});
    a(2, 0) = std::nextafter(std::nextafter(a(0, 2), 1.0f), 1.0f);
    a(2, 1) = std::nextafter(std::nextafter(a(1, 2), 0.0f), 0.0f);
    Dense mirrored = a;
    mirrored(0, 2) = a(2, 0);
    mirrored(1, 2) = a(2, 1);
    auto d = symmetric_eigen_jacobi(a.view());
    auto m = symmetric_eigen_jacobi(mirrored.view());
    ASSERT_TRUE(d.ok() && m.ok());
    EXPECT_EQ(d->values, m->values);
    EXPECT_EQ(vectors_of(*d), vectors_of(*m));
}

// Entries far above the absolute threshold still converge long before the
// 32·n² cap, to the same result up to rounding.
TEST(SymmetricJacobiTest, LargeEntriesStopWellBeforeTheCap) {
    const std::size_t n = 48;
    Dense a = pellam_ops_test::random_symmetric(n, 5, 1e3f);
    std::vector<float> m = a.values;
    std::vector<float> v(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
    double frobenius = 0.0;
    for (float x : m) frobenius += double{x} * x;
    const std::uint64_t rotations = rotate_to_diagonal(m, v, n, 0.0f, std::sqrt(frobenius)).rotations;
    EXPECT_LT(rotations, 8 * n * n);
    auto d = symmetric_eigen_jacobi(a.view());
    ASSERT_TRUE(d.ok());
    expect_decomposes(a, *d, 4.0);
}

// The rotations of a full row-by-row pivot scan, step for step, written
// plainly: the largest entry is rotated away, or, when it is negligible
// against the most its diagonal entries were computed from, size[p] and
// size[q] (where one or both have cancelled below n·ε of that, against the
// tests for such rows, ‖A‖_F where both have), every negligible entry of its
// row is set to zero. The scan stops when no entry is left. A diagonal entry
// is stored less the shift while its value is on the shift's side of half
// the shift, else as its value. The kept row maxima must pick the same first
// maximum, ties included, and the arithmetic must be this.
JacobiSteps rotate_by_full_scan(std::vector<float>& a, std::vector<float>& v, std::size_t n, float shift,
                                double norm) {
    std::vector<bool> shifted(n, shift != 0.0f);
    auto offset = [&](std::size_t i) { return shifted[i] ? shift : 0.0f; };
    auto magnitude = [&](std::size_t i) { return std::fabs(double{a[i * n + i]} + offset(i)); };
    auto move = [&](std::size_t i, float d, float delta) {
        const double value = double{d} + offset(i) + delta;
        const bool now = shift > 0.0f ? value >= shift / 2.0 : shift < 0.0f && value <= shift / 2.0;
        if (now == shifted[i]) return d + delta;
        shifted[i] = now;
        return static_cast<float>(value - offset(i));
    };
    std::vector<double> size(n);
    for (std::size_t i = 0; i < n; ++i) size[i] = magnitude(i);
    std::vector<bool> cancelled(n, false);
    auto negligible = [&](float x, double against) {
        return std::fabs(double{x}) <= double{kEps} * std::max(against, norm * kEps);
    };
    auto pair = [&](std::size_t p, std::size_t q) {
        if (!cancelled[p] && !cancelled[q]) return std::sqrt(size[p] * size[q]);
        if (cancelled[p] && cancelled[q]) return norm;
        const std::size_t c = cancelled[p] ? p : q, k = cancelled[p] ? q : p;
        const double kept = magnitude(k);
        return std::max(std::sqrt(size[c] * size[k]), std::min(kept, std::sqrt(kept * size[c] / double{kEps})));
    };
    JacobiSteps steps;
    for (;;) {
        float best = 0.0f;
        std::size_t p = n, q = n;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (std::fabs(a[i * n + j]) > best) best = std::fabs(a[i * n + j]), p = i, q = j;
        if (p == n) break;
        if (negligible(best, pair(p, q))) {
            for (std::size_t j = p + 1; j < n; ++j)
                if (negligible(a[p * n + j], pair(p, j))) a[p * n + j] = a[j * n + p] = 0.0f;
            ++steps.discards;
            continue;
        }
        ++steps.rotations;
        const float app = a[p * n + p], apq = a[p * n + q];
        // Row q's entry as row p stores it.
        const float aqq = shifted[p] == shifted[q] ? a[q * n + q] : a[q * n + q] + offset(q) - offset(p);
        const float zeta = (aqq - app) / (apq + apq);
        const float t = (zeta < 0.0f ? -1.0f : 1.0f) / (std::sqrt(zeta * zeta + 1.0f) + std::fabs(zeta));
        const float c = 1.0f / std::sqrt(t * t + 1.0f);
        const float s = t * c;
        const float tau = s / (1.0f + c);
        for (std::size_t l = 0; l < n; ++l) {
            if (l == p || l == q) continue;
            const float x = a[l * n + p], y = a[l * n + q];
            a[l * n + p] = a[p * n + l] = x - s * (y + tau * x);
            a[l * n + q] = a[q * n + l] = y + s * (x - tau * y);
        }
        const float moved = t * apq;
        a[p * n + p] = move(p, app, -moved);
        a[q * n + q] = move(q, a[q * n + q], moved);
        a[p * n + q] = a[q * n + p] = 0.0f;
        for (std::size_t i : {p, q}) {
            size[i] = std::max({size[i], std::fabs(double{moved}), magnitude(i)});
            cancelled[i] = magnitude(i) < double{kEps} * double(n) * size[i];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float x = v[i * n + p], y = v[i * n + q];
            v[i * n + p] = x - s * (y + tau * x);
            v[i * n + q] = y + s * (x - tau * y);
        }
        if (steps.rotations == 32 * n * n) break;
    }
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] += offset(i);
    return steps;
}

Dense rounded(std::size_t n, const Wide& a) {
    Dense d(n, n);
    for (std::size_t i = 0; i < a.size(); ++i) d.values[i] = static_cast<float>(a[i]);
    return d;
}

// The kept row maxima against the full scan on a (its diagonal already
// shifted): the same steps, bit for bit. Returns their count.
JacobiSteps expect_the_steps_of_a_full_scan(const Dense& a, float shift, double norm) {
    const std::size_t n = a.rows;
    std::vector<float> m1 = a.values, m2 = a.values, v1(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) v1[i * n + i] = 1.0f;
    std::vector<float> v2 = v1;
    const JacobiSteps kept = rotate_to_diagonal(m1, v1, n, shift, norm);
    const JacobiSteps full = rotate_by_full_scan(m2, v2, n, shift, norm);
    EXPECT_EQ(kept.rotations, full.rotations);
    EXPECT_EQ(kept.discards, full.discards);
    EXPECT_EQ(m1, m2);
    // The solver keeps Vᵀ, the full scan V.
    std::vector<float> v2t(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) v2t[j * n + i] = v2[i * n + j];
    EXPECT_EQ(v1, v2t);
    return full;
}

TEST(SymmetricJacobiTest, PivotsMatchAFullScan) {
    // Every case flushes the queue of deferred columns many times over; rows
    // of 64 fill whole cache lines, an even count, which the queue stores
    // one line further apart than their length.
    struct Case {
        std::size_t n;
        std::uint32_t seed;
        // Added to the diagonal and taken off again as the shift.
        float shift;
    };
    for (const Case& c : {Case{16, 1, 0.0f}, Case{16, 2, 0.0f}, Case{64, 3, 0.0f}, Case{40, 4, 96.0f}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " seed " << c.seed);
        const std::size_t n = c.n;
        Dense a = pellam_ops_test::random_symmetric(n, c.seed);
        // Repeated magnitudes: small integers tie often, and zero diagonals
        // meet the floor.
        for (float& x : a.values) x = std::round(x * 2.0f);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) a(i, j) = a(j, i);
        EXPECT_GT(expect_the_steps_of_a_full_scan(a, c.shift, 1e3).rotations, n);
    }
    // Rank-deficient: diagonal entries cancel to rounding, and the entries
    // of such rows take the tests for them; the all-ones matrix with its
    // shift taken off.
    Dense ones(24, 24, std::vector<float>(24 * 24, 1.0f));
    for (std::size_t i = 0; i < 24; ++i) ones(i, i) = 0.0f;
    // D·G·Gᵀ·D, G of 5 columns, D over three decades in scattered order:
    // the stop must wait while an entry between a cancelled row and a small
    // kept one is above their bound, though below that of two kept rows.
    const std::size_t graded_n = 40;
    const Wide g = pellam_ops_test::widen(pellam_ops_test::random_matrix(graded_n, 5, 3).values);
    Wide graded = pellam_ops_test::product(g, false, g, true, graded_n, 5, graded_n);
    for (std::size_t i = 0; i < graded_n; ++i)
        for (std::size_t j = 0; j < graded_n; ++j)
            graded[i * graded_n + j] *= std::pow(10.0, -3.0 * double((7 * i) % graded_n + (7 * j) % graded_n) /
                                                           double(graded_n - 1));
    const Dense graded_f = rounded(graded_n, graded);
    double graded_norm = 0.0;
    for (float x : graded_f.values) graded_norm += double{x} * x;
    const struct {
        const char* name;
        Dense a;
        float shift;
        double norm;
    } deficient[] = {
        {"u·uᵀ", rounded(40, pellam_ops_test::rank_one(40, 5)), 0.0f, 40.0},
        {"covariance of 6 samples", rounded(48, pellam_ops_test::low_rank_covariance(48, 6, 6)), 0.0f, 10.0},
        {"all ones", ones, 1.0f, 24.0},
        {"graded, rank 5", graded_f, 0.0f, std::sqrt(graded_norm)},
    };
    for (const auto& c : deficient) {
        SCOPED_TRACE(c.name);
        expect_the_steps_of_a_full_scan(c.a, c.shift, c.norm);
    }
}

// The rotations the solver applies to a unit-scale matrix, shift and all.
std::uint64_t rotations_of(const Dense& a) {
    const std::size_t n = a.rows;
    std::vector<float> m = a.values, v(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
    double frobenius = 0.0;
    for (float x : m) frobenius += double{x} * x;
    const float shift = exact_shift(m, n);
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] -= shift;
    return rotate_to_diagonal(m, v, n, shift, std::sqrt(frobenius)).rotations;
}

// Past its rank a matrix's rotations leave rounding in every entry of the
// null block, its diagonal included. The stop takes that block as rounding:
// rank one costs n − 1 rotations, as under an absolute stop at ε·‖A‖_F, not
// a diagonalisation of the noise (1.36·n² rotations once). The covariance of
// n/10 samples takes what its nonzero block needs, about 0.25·n² (once
// 1.6·n²), that of n/2 samples about 1.1·n² (once 2.25·n²).
TEST(SymmetricJacobiTest, RankDeficientInputStopsAtTheRoundingOfItsNullBlock) {
    struct Case {
        const char* name;
        Dense a;
        float scale;
        std::uint64_t most;
    };
    const std::size_t n = 200;
    const Dense covariance = rounded(n, pellam_ops_test::low_rank_covariance(n, n / 10, 22));
    const std::vector<Case> cases{
        {"u·uᵀ", rounded(n, pellam_ops_test::rank_one(n, 21)), 1.0f, n},
        // Its null block's entries between two cancelled rows stand above
        // ε·√(s_p·s_q): rotated, they would cost four times the rotations.
        {"u·uᵀ of another u", rounded(n, pellam_ops_test::rank_one(n, 2)), 1.0f, n},
        {"all ones", Dense(n, n, std::vector<float>(n * n, 1.0f)), 1.0f, n},
        {"covariance of n/10 samples", covariance, 1.0f, n * n * 3 / 10},
        {"the same times 1e-20", covariance, 1e-20f, n * n * 3 / 10},
        {"covariance of n/2 samples", rounded(n, pellam_ops_test::low_rank_covariance(n, n / 2, 23)), 1.0f,
         n * n * 13 / 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dense a = c.a;
        for (float& x : a.values) x *= c.scale;
        EXPECT_LE(rotations_of(a), c.most);
        auto d = symmetric_eigen_jacobi(a.view());
        ASSERT_TRUE(d.ok());
        expect_decomposes(a, *d, 1.0);
    }
}

// Between two rows cancelled to rounding an entry counts as zero up to
// ε·‖A‖_F, what the rotations' rounding moves the eigenvalues by anyway.
// Rank-deficient input does not tell a smaller bound apart (the rounding
// its null block holds stays below an eighth of it on u·uᵀ and covariances:
// the same rotations at ε·‖A‖_F/8), so it is pinned here: two blocks
// [[1, 1], [1, 1]] coupled by x·w·wᵀ along their null vectors,
// w = (1, −1)/√2. Rotated, each block leaves an exact 0 on its
// diagonal, and x stands alone between the two cancelled rows.
TEST(SymmetricJacobiTest, AnEntryBetweenTwoCancelledRowsCountsAsZeroUpToTheRoundingOfTheNorm) {
    struct Case {
        const char* name;
        double times;  // ε·‖A‖_F
        std::uint64_t rotations;
    };
    const std::size_t n = 4;
    for (const Case& c : {Case{"half of it, dropped", 0.5, 2}, Case{"nine tenths of it, dropped", 0.9, 2},
                          Case{"eleven tenths of it, rotated", 1.1, 3}, Case{"twice it, rotated", 2.0, 3}}) {
        SCOPED_TRACE(c.name);
        const double norm = std::sqrt(8.0);
        const auto half = static_cast<float>(c.times * double{kEps} * norm / 2.0);
        std::vector<float> a{1, 1, half, -half, 1, 1, -half, half, half, -half, 1, 1, -half, half, 1, 1};
        double frobenius = 0.0;
        for (float x : a) frobenius += double{x} * x;
        std::vector<float> v(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
        EXPECT_EQ(rotate_to_diagonal(a, v, n, 0.0f, std::sqrt(frobenius)).rotations, c.rotations);
    }
}

// Difference operators and graph Laplacians: a constant diagonal, so the
// diagonal's mean is taken off, while their smallest eigenvalues lie far
// below it (2 − 2·cos(π/(n + 1)) ≈ 1.1e-4 for the second difference). Each
// of the three smallest nonzero eigenvalues within 0.1 % of its closed form
// (held only at its own size, not at the shift's: 2 % off when it was), and
// the path's Fiedler vector, cos((i + ½)π/n), by its angle.
TEST(SymmetricJacobiTest, SmallEigenvaluesOfDifferencesAndLaplacians) {
    const double pi = std::numbers::pi;
    const std::size_t n = 300, side = 17;
    auto cycle = [&] {
        Wide a = pellam_ops_test::tridiagonal_difference(n, 2.0);
        a[n - 1] = a[(n - 1) * n] = -1.0;
        return a;
    };
    // The side x side grid: the path Laplacian along each axis, summed.
    auto grid = [&] {
        const std::size_t m = side * side;
        const Wide path = pellam_ops_test::tridiagonal_difference(side, 1.0);
        Wide a(m * m, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < side; ++k) {
                const std::size_t r = i / side, c = i % side;
                a[i * m + r * side + k] += path[c * side + k];
                a[i * m + k * side + c] += path[r * side + k];
            }
        return a;
    };
    std::vector<double> cycle_values, grid_values;
    for (std::size_t k = 0; k < n; ++k) cycle_values.push_back(2.0 - 2.0 * std::cos(2.0 * pi * double(k) / double(n)));
    const std::vector<double> path_side = pellam_ops_test::tridiagonal_difference_eigenvalues(side, 1.0, side);
    for (double x : path_side)
        for (double y : path_side) grid_values.push_back(x + y);
    struct Case {
        const char* name;
        Wide a;
        std::vector<double> values;  // with the zero of a Laplacian
    };
    const std::vector<Case> cases{
        {"second difference", pellam_ops_test::tridiagonal_difference(n, 2.0),
         pellam_ops_test::tridiagonal_difference_eigenvalues(n, 2.0, 3)},
        {"path Laplacian", pellam_ops_test::tridiagonal_difference(n, 1.0),
         pellam_ops_test::tridiagonal_difference_eigenvalues(n, 1.0, 4)},
        {"cycle Laplacian", cycle(), cycle_values},
        {"grid Laplacian", grid(), grid_values},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> exact = c.values;
        std::sort(exact.begin(), exact.end());
        const std::size_t m = exact.size() == 3 ? n : static_cast<std::size_t>(std::sqrt(double(c.a.size())));
        auto d = symmetric_eigen_jacobi(rounded(m, c.a).view());
        ASSERT_TRUE(d.ok());
        std::size_t checked = 0;
        for (std::size_t k = 0; k < exact.size() && checked < 3; ++k) {
            if (exact[k] < 1e-9) continue;
            ++checked;
            EXPECT_LE(std::fabs(double{d->values[k]} - exact[k]), 1e-3 * exact[k])
                << "k " << k << ": " << d->values[k] << " against " << exact[k];
        }
        if (std::string(c.name) != "path Laplacian") continue;
        const std::vector<float> v = vectors_of(*d);
        double dot = 0.0, length = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double fiedler = std::cos((double(i) + 0.5) * pi / double(n));
            dot += v[i * n + 1] * fiedler;
            length += fiedler * fiedler;
        }
        EXPECT_LE(std::acos(std::min(1.0, std::fabs(dot) / std::sqrt(length))), 0.01);
    }
}

// A zero row, an isolated node or a constant variable, is done before the
// first step: it costs no rotation and no scan, on rank-deficient input as
// on any other. The null block of rank one is dropped a row at a time, at
// most one scan a row: one entry at a time, each scan of a row for a single
// entry, it cost O(n³).
TEST(SymmetricJacobiTest, AZeroRowCostsNoStep) {
    const std::size_t n = 150;
    // Every seventh entry of u a thousandth: rows of three decades, whose
    // smallest kept the null block from stopping at once.
    Wide spread = pellam_ops_test::rank_one(n, 7);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) spread[i * n + j] *= (i % 7 == 0 ? 1e-3 : 1.0) * (j % 7 == 0 ? 1e-3 : 1.0);
    const struct {
        const char* name;
        Wide a;
        std::uint64_t most;  // scans
    } cases[] = {
        {"u·uᵀ", pellam_ops_test::rank_one(n, 5), n},
        {"u·uᵀ, u over three decades", spread, n},
        {"all ones", Wide(n * n, 1.0), n},
        {"covariance of n/10 samples", pellam_ops_test::low_rank_covariance(n, n / 10, 6), n * n},
        {"second difference", pellam_ops_test::tridiagonal_difference(n, 2.0), n * n},
    };
    auto steps_of = [](const Dense& a) {
        const std::size_t m = a.rows;
        std::vector<float> work = a.values, v(m * m, 0.0f);
        for (std::size_t i = 0; i < m; ++i) v[i * m + i] = 1.0f;
        double frobenius = 0.0;
        for (float x : work) frobenius += double{x} * x;
        return rotate_to_diagonal(work, v, m, 0.0f, std::sqrt(frobenius));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dense a = rounded(n, c.a);
        // The zero row in the middle, so that rows on both sides meet it.
        Dense with(n + 1, n + 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) with(i + (i >= n / 2), j + (j >= n / 2)) = a(i, j);
        const JacobiSteps without = steps_of(a), zero = steps_of(with);
        EXPECT_EQ(zero.rotations, without.rotations);
        EXPECT_EQ(zero.discards, without.discards);
        EXPECT_LE(without.discards, c.most);
    }
}

// A ridge-regularised covariance (n/10 samples plus 1e-2·‖C‖_F·I): most of
// its vectors span one cluster, and few rotations mix them once their
// entries are rounding; the lengths those rotations leave must not show in
// VᵀV − I.
TEST(SymmetricJacobiTest, ClusteredVectorsComeBackOfUnitLength) {
    const std::size_t n = 200;
    for (std::uint32_t seed : {31u, 32u, 33u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Wide c = pellam_ops_test::low_rank_covariance(n, n / 10, seed);
        double frobenius = 0.0;
        for (double x : c) frobenius += x * x;
        for (std::size_t i = 0; i < n; ++i) c[i * n + i] += 1e-2 * std::sqrt(frobenius);
        const Dense a = rounded(n, c);
        auto d = symmetric_eigen_jacobi(a.view());
        ASSERT_TRUE(d.ok());
        const std::vector<float> v = vectors_of(*d);
        double worst = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = j; k < n; ++k) {
                double dot = j == k ? -1.0 : 0.0;
                for (std::size_t l = 0; l < n; ++l) dot += double{v[l * n + j]} * v[l * n + k];
                worst = std::max(worst, std::fabs(dot));
            }
        EXPECT_LE(worst, 4.0 * double{kEps});
    }
}

// Mirrored entries that differ by the rounding of a 32-bit product are
// accepted, and the lower triangle is the matrix decomposed.
TEST(SymmetricJacobiTest, RoundingLevelAsymmetryIsAcceptedAndTheLowerTriangleRules) {
    struct Case {
        const char* name;
        Dense a;
    };
    std::vector<Case> cases{
        {"one ulp at unit scale", Dense(2, 2, {1, 2, std::nextafter(2.0f, 3.0f), 1})},
        {"one ulp at 1e6", Dense(2, 2, {1, 1e6f, std::nextafter(1e6f, 2e6f), 1})},
        {"one ulp at 1e-20", Dense(2, 2, {1e-20f, 3e-20f, std::nextafter(3e-20f, 0.0f), 2e-20f})},
    };
    // A·M·Aᵀ by the host product: (A·M)·Aᵀ rounds its mirrored entries apart.
    for (std::size_t n : {8, 40}) {
        const Dense a = pellam_ops_test::random_matrix(n, n, 70 + n);
        const Dense m = pellam_ops_test::random_symmetric(n, 80 + n);
        Dense at(n, n), am(n, n), product(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) at(i, j) = a(j, i);
        using pellam::application::view::ArrayViewMut;
        const pellam::domain::layout::Layout<2> layout{{n, n}, {static_cast<std::int64_t>(n), 1}, 0};
        namespace mm = pellam_ops::application::linalg::matmul;
        ASSERT_TRUE(mm::matmul(a.view(), m.view(), ArrayViewMut<float>(am.values, layout)));
        ASSERT_TRUE(mm::matmul(am.view(), at.view(), ArrayViewMut<float>(product.values, layout)));
        cases.push_back({n == 8 ? "A M At, n 8" : "A M At, n 40", product});
    }
    std::size_t asymmetric = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.a.rows;
        Dense lower = c.a;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) {
                asymmetric += c.a(i, j) != c.a(j, i);
                lower(j, i) = c.a(i, j);
            }
        auto d = symmetric_eigen_jacobi(c.a.view());
        ASSERT_TRUE(d.ok()) << d.error().message();
        auto l = symmetric_eigen_jacobi(lower.view());
        ASSERT_TRUE(l.ok());
        EXPECT_EQ(d->values, l->values);
        EXPECT_EQ(vectors_of(*d), vectors_of(*l));
        expect_decomposes(lower, *d, 4.0);
    }
    EXPECT_GT(asymmetric, cases.size());  // the products did round apart
}

// The stop and the symmetry test follow the matrix's scale.
TEST(SymmetricJacobiTest, TinyAndHugeMatricesDecompose) {
    const float h = 0.70710677f;
    auto tiny = symmetric_eigen_jacobi(Dense(2, 2, {2e-12f, 1e-12f, 1e-12f, 2e-12f}).view());
    ASSERT_TRUE(tiny.ok());
    EXPECT_NEAR(tiny->values[0], 1e-12, 4 * kEps * 1e-12);
    EXPECT_NEAR(tiny->values[1], 3e-12, 4 * kEps * 3e-12);
    const std::vector<float> v = vectors_of(*tiny);
    EXPECT_NEAR(std::fabs(v[0]), h, 4 * kEps);
    EXPECT_NEAR(v[0], -v[2], 4 * kEps);
    EXPECT_NEAR(v[1], v[3], 4 * kEps);
    for (std::size_t n : {2, 5, 17}) {
        for (float scale : {1e-35f, 1e-20f, 1e-12f, 1e12f, 1e20f, 1e35f}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " scale " << scale);
            Dense a = pellam_ops_test::random_symmetric(n, 90 + n, scale);
            auto d = symmetric_eigen_jacobi(a.view());
            ASSERT_TRUE(d.ok()) << d.error().message();
            expect_decomposes(a, *d, 4.0);
        }
    }
}

// A power-of-two multiple decomposes to the same vectors and the scaled values,
// bit for bit.
TEST(SymmetricJacobiTest, PowerOfTwoMultiplesGiveTheSameBits) {
    const Dense a = pellam_ops_test::random_symmetric(12, 4);
    auto base = symmetric_eigen_jacobi(a.view());
    ASSERT_TRUE(base.ok());
    for (int e : {-120, -60, -20, 20, 60}) {
        SCOPED_TRACE(e);
        Dense b = a;
        for (float& x : b.values) x = std::ldexp(x, e);
        auto d = symmetric_eigen_jacobi(b.view());
        ASSERT_TRUE(d.ok());
        for (std::size_t k = 0; k < base->values.size(); ++k) EXPECT_EQ(d->values[k], std::ldexp(base->values[k], e));
        EXPECT_EQ(vectors_of(*d), vectors_of(*base));
    }
}

// Unit-scale symmetric input takes the plain rotations, step for step: the
// full-scan reference on the shifted matrix, then sorted, its vectors
// brought to unit length. The shift acts on
// the members near a multiple of the identity.
TEST(SymmetricJacobiTest, UnitScaleInputTakesThePlainRotations) {
    struct Case {
        std::size_t n;
        std::uint32_t seed;
        float multiple;  // of the identity, added
        float scale;     // of the symmetric normal part
    };
    for (const Case& c : {Case{5, 7, 0.0f, 1.0f}, Case{23, 8, 0.0f, 1.0f}, Case{64, 9, 0.0f, 1.0f},
                          Case{23, 10, 1.0f, 1e-5f}, Case{64, 11, -0.75f, 1e-6f}}) {
        const std::size_t n = c.n;
        SCOPED_TRACE(testing::Message() << "n " << n << " multiple " << c.multiple);
        Dense a = pellam_ops_test::random_symmetric(n, c.seed, c.scale);
        for (std::size_t i = 0; i < n; ++i) a(i, i) += c.multiple;
        std::vector<float> m = a.values, v(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
        double frobenius = 0.0;
        for (float x : m) frobenius += double{x} * x;
        const float shift = exact_shift(m, n);
        EXPECT_EQ(shift != 0.0f, c.multiple != 0.0f);
        for (std::size_t i = 0; i < n; ++i) m[i * n + i] -= shift;
        rotate_by_full_scan(m, v, n, shift, std::sqrt(frobenius));
        auto d = symmetric_eigen_jacobi(a.view());
        ASSERT_TRUE(d.ok());
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return m[x * n + x] < m[y * n + y]; });
        const std::vector<float> got = vectors_of(*d);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(d->values[k], m[order[k] * n + order[k]]);
            // Each vector is returned divided by its length.
            double length = 0.0;
            for (std::size_t l = 0; l < n; ++l) length += double{v[l * n + order[k]]} * v[l * n + order[k]];
            length = std::sqrt(length);
            for (std::size_t l = 0; l < n; ++l)
                ASSERT_EQ(got[l * n + k], static_cast<float>(double{v[l * n + order[k]]} / length));
        }
    }
}

// The shift is the diagonal's mean only where every diagonal entry minus it
// is exact (within a factor of two, same sign).
TEST(SymmetricJacobiTest, TheShiftSubtractsExactly) {
    struct Case {
        const char* name;
        std::vector<float> diagonal;
        float shift;
    };
    const std::vector<Case> cases{
        {"empty", {}, 0.0f},
        {"one entry", {-3.0f}, -3.0f},
        {"near one", {1.0f, 1.25f, 0.75f}, 1.0f},
        {"near minus four", {-4.0f, -3.0f, -5.0f}, -4.0f},
        {"edges of the factor two", {2.0f, 1.0f, 3.0f}, 2.0f},
        {"one entry below half the mean", {1.0f, 1.0f, 0.3f}, 0.0f},
        {"one entry above twice the mean", {1.0f, 1.0f, 5.0f}, 0.0f},
        {"mixed signs", {1.0f, -1.0f, 1.0f}, 0.0f},
        {"zeros", {0.0f, 0.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.diagonal.size();
        std::vector<float> a(n * n, 7.0f);
        for (std::size_t i = 0; i < n; ++i) a[i * n + i] = c.diagonal[i];
        EXPECT_EQ(exact_shift(a, n), c.shift);
    }
}

}  // namespace
