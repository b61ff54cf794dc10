#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix_fixture.hpp"
#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
using pellam_ops_test::kEps;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::bunch_kaufman::BunchKaufmanDecomposition;
using pellam_ops::application::linalg::bunch_kaufman::decompose::factor;

TEST(BunchKaufmanTest, SmallCases) {
    struct Case {
        const char* name;
        Dense a;
        std::vector<float> l, d;
        std::vector<std::size_t> perm;
        std::vector<bool> two_by_two;
    };
    const std::vector<Case> cases{
        {"1x1 pivots", Dense(2, 2, {4, 2, 2, 3}), {1, 0, 0.5f, 1}, {4, 0, 0, 2}, {0, 1}, {false, false}},
        {"exchange", Dense(2, 2, {0, 1, 1, 0}), {1, 0, 0, 1}, {0, 1, 1, 0}, {0, 1}, {true, false}},
        {"2x2 block", Dense(2, 2, {1, 2, 2, 1}), {1, 0, 0, 1}, {1, 2, 2, 1}, {0, 1}, {true, false}},
        {"singular D", Dense(2, 2, {1, 1, 1, 1}), {1, 0, 1, 1}, {1, 0, 0, 0}, {0, 1}, {false, false}},
        {"zero column below", Dense(3, 3, {0, 0, 0, 0, 2, 1, 0, 1, 2}), {1, 0, 0, 0, 1, 0, 0, 0.5f, 1},
         {0, 0, 0, 0, 2, 0, 0, 0, 1.5f}, {0, 1, 2}, {false, false, false}},
        {"diagonal pivot swapped in", Dense(3, 3, {0.1f, 1, 0, 1, 5, 0, 0, 0, 1}), {1, 0, 0, 0.2f, 1, 0, 0, 0, 1},
         {5, 0, 0, 0, -0.1f, 0, 0, 0, 1}, {1, 0, 2}, {false, false, false}},
        {"empty", Dense(0, 0), {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = factor(c.a.view());
        ASSERT_TRUE(f.ok()) << f.error().message();
        ASSERT_EQ(f->l_values.size(), c.l.size());
        for (std::size_t k = 0; k < c.l.size(); ++k) EXPECT_NEAR(f->l_values[k], c.l[k], 1e-6f);
        for (std::size_t k = 0; k < c.d.size(); ++k) EXPECT_NEAR(f->d_values[k], c.d[k], 1e-6f);
        EXPECT_EQ(f->perm, c.perm);
        EXPECT_EQ(f->two_by_two, c.two_by_two);
        EXPECT_EQ(f->n, c.a.rows);
        EXPECT_EQ(f->d().storage().vec(), f->d_values);
    }
}

// Symmetric eigenvalues in double by cyclic Jacobi: the reference inertia.
std::vector<double> reference_eigenvalues(const Dense& m) {
    const std::size_t n = m.rows;
    Wide a = pellam_ops_test::widen(m.values);
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
        if (off < 1e-28) break;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                if (a[p * n + q] == 0.0) continue;
                const double theta = 0.5 * std::atan2(2 * a[p * n + q], a[q * n + q] - a[p * n + p]);
                const double c = std::cos(theta), s = std::sin(theta);
                for (std::size_t k = 0; k < n; ++k) {
                    const double x = a[k * n + p], y = a[k * n + q];
                    a[k * n + p] = c * x - s * y, a[k * n + q] = s * x + c * y;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double x = a[p * n + k], y = a[q * n + k];
                    a[p * n + k] = c * x - s * y, a[q * n + k] = s * x + c * y;
                }
            }
    }
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = a[i * n + i];
    return values;
}

struct Inertia {
    int positive = 0, negative = 0, zero = 0;
    bool operator==(const Inertia&) const = default;
};

void count(Inertia& in, double x) { (x > 0 ? in.positive : x < 0 ? in.negative : in.zero) += 1; }

// D's blocks: 1 x 1 by sign; 2 x 2 by determinant and trace.
Inertia inertia_of_d(const BunchKaufmanDecomposition& f) {
    Inertia in;
    const std::size_t n = f.n;
    for (std::size_t k = 0; k < n; ++k) {
        if (!f.two_by_two[k]) {
            count(in, f.d_values[k * n + k]);
            continue;
        }
        const double a = f.d_values[k * n + k], b = f.d_values[k * n + k + 1], c = f.d_values[(k + 1) * n + k + 1];
        const double det = a * c - b * b, tr = a + c;
        if (det < 0) in.positive += 1, in.negative += 1;
        else count(in, tr), count(in, tr);
        ++k;
    }
    return in;
}

// P·A·Pᵀ = L·D·Lᵀ; D zero outside its blocks and symmetric inside.
void expect_factors(const Dense& a, const BunchKaufmanDecomposition& f) {
    const std::size_t n = f.n;
    Wide l = pellam_ops_test::widen(f.l_values), d = pellam_ops_test::widen(f.d_values);
    Wide ld = pellam_ops_test::product(l, false, d, false, n, n, n);
    Wide ldl = pellam_ops_test::product(ld, false, l, true, n, n, n);
    Wide pap(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) pap[i * n + j] = a(f.perm[i], f.perm[j]);
    // Growth is bounded by the pivoting; a generous bound on the entries of L·|D|·Lᵀ.
    double growth = 0.0;
    for (double x : ld) growth = std::max(growth, std::fabs(x));
    EXPECT_LE(pellam_ops_test::max_abs_diff(ldl, pap), 8.0 * n * kEps * std::max(growth, 1.0));
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(f.l_values[i * n + i], 1.0f);
        for (std::size_t j = i + 1; j < n; ++j) EXPECT_EQ(f.l_values[i * n + j], 0.0f);
        for (std::size_t j = 0; j < n; ++j) {
            const bool in_block = i == j || (j == i + 1 && f.two_by_two[i]) || (i == j + 1 && f.two_by_two[j]);
            if (!in_block) {
                EXPECT_EQ(f.d_values[i * n + j], 0.0f) << i << ", " << j;
            }
        }
        if (f.two_by_two[i]) {
            ASSERT_LT(i + 1, n);
            EXPECT_FALSE(f.two_by_two[i + 1]);
            EXPECT_EQ(f.d_values[i * n + i + 1], f.d_values[(i + 1) * n + i]);
        }
    }
}

TEST(BunchKaufmanTest, IndefiniteMatricesFactorWithTheirInertia) {
    int blocks = 0;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        Dense a = pellam_ops_test::random_symmetric(10 + 7 * seed, 30 + seed);
        if (seed % 2 == 0)
            for (std::size_t i = 0; i < a.rows; ++i) a(i, i) = 0.0f;  // forces 2 x 2 pivots
        SCOPED_TRACE(seed);
        auto f = factor(a.view());
        ASSERT_TRUE(f.ok()) << f.error().message();
        expect_factors(a, *f);
        Inertia reference;
        double smallest = INFINITY;
        for (double x : reference_eigenvalues(a)) count(reference, x), smallest = std::min(smallest, std::fabs(x));
        ASSERT_GT(smallest, 1e-3) << "seed gives a near-singular matrix";
        EXPECT_EQ(inertia_of_d(*f), reference);
        for (bool b : f->two_by_two) blocks += b;
    }
    EXPECT_GT(blocks, 0);
}

// ||P·A·Pᵀ − L·D·Lᵀ||₁ / ||A||₁ in double. Both sides are symmetric, so the
// lower triangle gives every entry; L·D is formed first (D is block diagonal)
// and each entry of (L·D)·Lᵀ is one dot product of two rows.
double relative_residual(const Dense& a, const BunchKaufmanDecomposition& f) {
    const std::size_t n = f.n;
    Wide ld(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 0; p < n; ++p) {
            const double lip = f.l_values[i * n + p];
            if (lip == 0.0) continue;
            for (std::size_t q = p == 0 ? 0 : p - 1; q < std::min(n, p + 2); ++q)
                ld[i * n + q] += lip * f.d_values[p * n + q];
        }
    Wide residual_sums(n, 0.0), a_sums(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double ldl = 0.0;
            for (std::size_t p = 0; p <= j; ++p) ldl += ld[i * n + p] * f.l_values[j * n + p];
            const double r = std::fabs(double(a(f.perm[i], f.perm[j])) - ldl);
            residual_sums[j] += r;
            if (i != j) residual_sums[i] += r;
            a_sums[j] += std::fabs(double(a(i, j)));
            if (i != j) a_sums[i] += std::fabs(double(a(j, i)));
        }
    return pellam_ops_test::max_abs(residual_sums) / pellam_ops_test::max_abs(a_sums);
}

// (B + Bᵀ)/2 with B standard normal: the LAPACK-style ratio stays far below
// 30, and the relative residual at the level of LAPACK's ssytrf on the same
// matrices (about 2e-6 at n = 250, 5e-6 at n = 1000).
TEST(BunchKaufmanTest, LargeIndefiniteMatricesFactorToRounding) {
    for (std::size_t n : {50, 200, 700, 1000}) {
        SCOPED_TRACE(n);
        Dense b = pellam_ops_test::random_matrix(n, n, static_cast<std::uint32_t>(n) + 5);
        Dense a(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) a(i, j) = a(j, i) = (b(i, j) + b(j, i)) / 2.0f;
        auto f = factor(a.view());
        ASSERT_TRUE(f.ok()) << f.error().message();
        const double relative = relative_residual(a, *f);
        EXPECT_LE(relative / (double(n) * kEps), 30.0);
        EXPECT_LE(relative, 1e-5);
    }
}

TEST(BunchKaufmanTest, SingularInertia) {
    Dense a(12, 12);  // u·uᵀ: one positive eigenvalue, eleven zeros
    for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j) a(i, j) = static_cast<float>((i % 3 + 1) * (j % 3 + 1));
    auto f = factor(a.view());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(inertia_of_d(*f), (Inertia{1, 0, 11}));
}

// Mirrored entries may differ by the rounding of a product formed in floats,
// 4·n·ε·max|a|, at any scale: the symmetric eigensolver's tolerance, and both
// routines accept and refuse alike.
TEST(BunchKaufmanTest, SymmetryToleranceIsTheEigensolvers) {
    // Xᵀ·(D·X) in floats: its mirrored entries differ in their last bits.
    const std::size_t n = 30;
    const Dense x = pellam_ops_test::random_matrix(n, n, 7);
    const Dense diagonal = pellam_ops_test::random_matrix(1, n, 8);
    Dense product(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < n; ++k) sum += x(k, i) * (diagonal(0, k) * x(k, j));
            product(i, j) = sum;
        }
    bool asymmetric_bits = false;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) asymmetric_bits |= product(i, j) != product(j, i);
    ASSERT_TRUE(asymmetric_bits);

    const float ulp_above = std::nextafter(0.1f, 1.0f);
    const auto scaled = [](Dense a, int exponent) {
        for (float& v : a.values) v = std::ldexp(v, exponent);
        return a;
    };
    // Beside a largest entry of 4 at n = 2 the tolerance is 32·ε = 3.8e-6.
    const float within = 1.0f + 25 * kEps, beyond = 1.0f + 38 * kEps;
    struct Case {
        const char* name;
        Dense a;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"one ulp apart", Dense(2, 2, {1, 0.1f, ulp_above, 1}), true},
        {"product in floats", product, true},
        {"within", Dense(2, 2, {4, 1, within, 1}), true},
        {"beyond", Dense(2, 2, {4, 1, beyond, 1}), false},
        {"within, scaled", scaled(Dense(2, 2, {4, 1, within, 1}), 100), true},
        {"beyond, scaled", scaled(Dense(2, 2, {4, 1, beyond, 1}), -100), false},
        {"far apart", Dense(2, 2, {1, 2, 2.5f, 1}), false},
    };
    const PellamError asymmetric = StorageError{"Bunch-Kaufman requires a symmetric matrix"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = factor(c.a.view());
        EXPECT_EQ(pellam_ops::application::linalg::eigen::symmetric_eigen_jacobi(c.a.view()).ok(), c.accepted);
        if (c.accepted) {
            ASSERT_TRUE(f.ok()) << f.error().message();
            expect_factors(c.a, *f);
        } else {
            EXPECT_EQ(f.error(), asymmetric);
        }
    }
    // An accepted matrix is its lower triangle: L comes from there.
    auto f = factor(Dense(2, 2, {4, 1e-8f, 1.3e-8f, 1}).view());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->l_values[2], 1.3e-8f / 4.0f);
}

// D·S·D: entry (i, j) of a random symmetric S scaled by d_i·d_j, with d
// spanning 10^-decades … 10^decades.
Dense two_sided_graded(std::size_t n, double decades, std::uint32_t seed) {
    const Dense s = pellam_ops_test::random_symmetric(n, seed);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::pow(10.0, -decades + 2.0 * decades * double(i) / double(n - 1));
    Dense a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a(i, j) = static_cast<float>(d[i] * s(i, j) * d[j]);
    return a;
}

// Graded matrices whose squared entries, pivot products and 2 x 2
// determinants leave the float range: the factors stay finite and reproduce
// the matrix to rounding, as LAPACK's ssytrf does on the same matrices.
TEST(BunchKaufmanTest, GradedMatricesFactorToRounding) {
    struct Case {
        std::size_t n;
        double decades;
        std::uint32_t first_seed, seeds;
    };
    // Entries 1e-24 … 1e24 at n = 10; 1e-30 … 1e30 at n = 50; 1e-20 … 1e20 at n = 600.
    for (const Case& c : {Case{10, 12, 40, 40}, Case{50, 15, 1, 10}, Case{600, 10, 1, 2}}) {
        for (std::uint32_t seed = c.first_seed; seed < c.first_seed + c.seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << ", seed " << seed);
            const Dense a = two_sided_graded(c.n, c.decades, seed);
            auto f = factor(a.view());
            ASSERT_TRUE(f.ok()) << f.error().message();
            for (float x : f->l_values) ASSERT_TRUE(std::isfinite(x));
            for (float x : f->d_values) ASSERT_TRUE(std::isfinite(x));
            EXPECT_LE(relative_residual(a, *f), 100.0 * double(c.n) * kEps);
        }
    }
}

// 2 x 2 pivots whose determinant is no float. Beside an entry of 1, the
// block [[0, 1e-23], [1e-23, 0]] (determinant −1e-46); and [[0, 1e-20],
// [1e-20, 1]] (determinant −1e-40), whose inverse holds 1e40 though the
// multipliers it makes, 2e20, are floats.
TEST(BunchKaufmanTest, TwoByTwoPivotsInTheirOwnUnits) {
    auto tiny = factor(Dense(3, 3, {1, 0, 0, 0, 0, 1e-23f, 0, 1e-23f, 0}).view());
    ASSERT_TRUE(tiny.ok()) << tiny.error().message();
    EXPECT_EQ(tiny->d_values, (std::vector<float>{1, 0, 0, 0, 0, 1e-23f, 0, 1e-23f, 0}));
    EXPECT_EQ(tiny->l_values, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(tiny->two_by_two, (std::vector<bool>{false, true, false}));

    const Dense a(3, 3, {0, 1e-20f, 0, 1e-20f, 1, 2, 0, 2, 0});
    auto f = factor(a.view());
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->two_by_two, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(f->perm, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(f->d_values, (std::vector<float>{0, 1e-20f, 0, 1e-20f, 1, 0, 0, 0, 0}));
    EXPECT_NEAR(f->l_values[6], 2e20f, 2e20f * kEps);
    EXPECT_EQ(f->l_values[7], 0.0f);
    expect_factors(a, *f);
}

// Squared entries of 2^70 overflow and of 2^-80 vanish in floats; the
// factorisation of such a matrix is that of the matrix near 1, D scaled by
// the same power of two.
TEST(BunchKaufmanTest, ExtremeMagnitudesScaleExactly) {
    Dense base = pellam_ops_test::random_symmetric(9, 17);
    for (std::size_t i = 0; i < 9; i += 2) base(i, i) = 0.0f;  // 2 x 2 pivots too
    auto reference = factor(base.view());
    ASSERT_TRUE(reference.ok());
    ASSERT_TRUE(std::count(reference->two_by_two.begin(), reference->two_by_two.end(), true) > 0);
    // Past 2^100 and below 2^-100 the matrix is moved to the window's edge.
    for (int exponent : {70, -80, 110, -110}) {
        SCOPED_TRACE(exponent);
        Dense a = base;
        for (float& x : a.values) x = std::ldexp(x, exponent);
        auto f = factor(a.view());
        ASSERT_TRUE(f.ok()) << f.error().message();
        EXPECT_EQ(f->perm, reference->perm);
        EXPECT_EQ(f->two_by_two, reference->two_by_two);
        EXPECT_EQ(f->l_values, reference->l_values);
        for (std::size_t k = 0; k < f->d_values.size(); ++k)
            EXPECT_EQ(f->d_values[k], std::ldexp(reference->d_values[k], exponent)) << k;
    }
}

TEST(BunchKaufmanTest, Refusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(factor(Dense(2, 3).view()).error(), (ShapeMismatch{{2, 3}, {2, 2}}));
    EXPECT_EQ(factor(Dense(2, 2, {1, nan, nan, 1}).view()).error(),
              (StorageError{"Bunch-Kaufman input contains a non-finite value"}));
    EXPECT_EQ(factor(Dense(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, nan}).view()).error(),
              (StorageError{"Bunch-Kaufman input contains a non-finite value"}));
}

}  // namespace
