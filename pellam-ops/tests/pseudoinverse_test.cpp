/*
 * Tests pinv and the rank-revealing one-sided Jacobi SVD it is built on. Matrices are built with
 * chosen singular values, and the four Moore-Penrose conditions are checked in double precision.
 * Small exact cases pin down which values are dropped and how results are shaped. Further tests
 * cover scaling, the SVD tolerance being absolute for vectors, accuracy against reference singular
 * values, input validation, column permutation, and convergence within a small number of sweeps.
 */
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pellam_ops/application/linalg/svd/jacobi.hpp"
#include "matrix_fixture.hpp"
#include "svd_reference.hpp"

namespace {

using namespace pellam_ops_test;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using pellam_ops::application::linalg::svd::Array;
using pellam_ops::application::linalg::svd::jacobi::permute_columns;
using pellam_ops::application::linalg::svd::jacobi::svd_rank_revealing_with_tolerance;
using pellam_ops::application::linalg::svd::pseudoinverse::pinv;

// Copies the result's slice in order together with its shape, so the double-precision fixture
// helpers can work on it.
Dense as_dense(const Array<float, 2>& a) {
    const auto s = a.as_slice();
    return Dense{a.shape()[0], a.shape()[1], {s.begin(), s.end()}};
}

// A·P·A = A, P·A·P = P, and A·P and P·A symmetric, each to c·n·ε.
void expect_moore_penrose(const Dense& a, const Dense& p, double c = 50.0) {
    ASSERT_EQ(p.rows, a.cols);
    ASSERT_EQ(p.cols, a.rows);
    const std::size_t m = a.rows, n = a.cols;
    // Bound grows with the larger dimension, e.g. 8x5 with the default c gives 50·8·ε = 400ε.
    const double tol = c * double(std::max(m, n)) * kEps;
    const Wide wa = widen(a.values), wp = widen(p.values);
    const Wide ap = product(wa, false, wp, false, m, n, m), pa = product(wp, false, wa, false, n, m, n);
    // The first two conditions are scaled by the largest entry of A or P, since neither matrix is
    // unit-sized.
    EXPECT_LE(max_abs_diff(product(ap, false, wa, false, m, m, n), wa), tol * max_abs(wa));
    EXPECT_LE(max_abs_diff(product(pa, false, wp, false, n, n, m), wp), tol * max_abs(wp));
    // A·P and P·A should be orthogonal projections with entries at most 1 in size, so symmetry is
    // checked against the unscaled tol. (A·P)ᵀ is formed as Pᵀ·Aᵀ.
    EXPECT_LE(max_abs_diff(ap, product(wp, true, wa, true, m, n, m)), tol);
    EXPECT_LE(max_abs_diff(pa, product(wa, true, wp, true, n, m, n)), tol);
}

TEST(PinvTest, MoorePenroseConditions) {
    struct Case {
        std::size_t rows, cols;
        std::size_t rank;
    };
    // Tall, wide and square at full rank, then a tall matrix of rank 3 and a wide one of rank 2.
    for (const Case& c : {Case{8, 5, 5}, Case{5, 8, 5}, Case{6, 6, 6}, Case{9, 6, 3}, Case{4, 7, 2}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " rank " << c.rank);
        std::vector<double> s(std::min(c.rows, c.cols), 0.0);
        // The leading rank values are 4/(i+1) and the rest stay zero, e.g. rank 3 of 6 gives {4,
        // 2, 1.33, 0, 0, 0}.
        for (std::size_t i = 0; i < c.rank; ++i) s[i] = 4.0 / double(i + 1);
        const Dense a = with_singular_values(c.rows, c.cols, s, 41);
        auto p = pinv(a.view());
        ASSERT_TRUE(p.ok()) << p.error().message();
        expect_moore_penrose(a, as_dense(*p));
    }
}

TEST(PinvTest, ExactlyRankDeficientDropsRoundingNoise) {
    // Rank 2 exactly: the third column is the sum of the first two, in
    // integers. Inverting its rounding-level singular value would give
    // entries around 1e7.
    const Dense a = dense(4, 3, {1, 2, 3, 4, 5, 9, 7, 8, 15, 1, -1, 0});
    auto p = pinv(a.view());
    ASSERT_TRUE(p.ok());
    expect_moore_penrose(a, as_dense(*p));
    // Entries below 1 show that the rounding-level singular value was zeroed rather than inverted.
    EXPECT_LT(max_abs(widen(p->as_slice())), 1.0);
}

TEST(PinvTest, TheExamples) {
    // diag(1, 0) is its own pseudo-inverse: the zero singular value maps to zero, not to an error.
    auto zero_column = pinv(dense(2, 2, {1, 0, 0, 0}).view());
    ASSERT_TRUE(zero_column.ok());
    EXPECT_EQ(as_dense(*zero_column).values, (std::vector<float>{1, 0, 0, 0}));
    auto diagonal = pinv(dense(2, 2, {2, 0, 0, 4}).view());
    ASSERT_TRUE(diagonal.ok());
    EXPECT_EQ(as_dense(*diagonal).values, (std::vector<float>{0.5F, 0, 0, 0.25F}));
    // 1e-13 falls under pinv's drop tolerance, so the result is the same as for an exact zero.
    auto dropped = pinv(dense(2, 2, {1, 0, 0, 1e-13F}).view());
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(as_dense(*dropped).values, (std::vector<float>{1, 0, 0, 0}));

    // For the row [1, 2, 2], |a|² = 9, so the pseudo-inverse is the 3x1 column aᵀ/9.
    auto row = pinv(dense(1, 3, {1, 2, 2}).view());
    ASSERT_TRUE(row.ok());
    ASSERT_EQ(row->shape(), (std::array<std::size_t, 2>{3, 1}));
    const std::vector<float> expected{1.0F / 9, 2.0F / 9, 2.0F / 9};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(row->as_slice()[i], expected[i], 1e-7);
    // An all-zero row gives an all-zero 3x1 result instead of failing.
    auto zero_row = pinv(dense(1, 3, {0, 0, 0}).view());
    ASSERT_TRUE(zero_row.ok());
    EXPECT_EQ(as_dense(*zero_row).values, (std::vector<float>{0, 0, 0}));
}

// pinv(f·A) = pinv(A)/f, so multiplying each result entry by f must recover the unscaled inverse.
TEST(PinvTest, ScalingTheInputScalesTheInverseInversely) {
    const Dense a = random_dense(6, 4, 19);
    auto base = pinv(a.view());
    ASSERT_TRUE(base.ok());
    // Far below unit scale too, where every singular value lies under the
    // SVD's absolute vector tolerance.
    for (float factor : {1e10F, 1e25F, 1e-10F, 1e-25F, 1e-33F}) {
        SCOPED_TRACE(factor);
        auto p = pinv(scaled(a, factor).view());
        ASSERT_TRUE(p.ok());
        const Dense got = as_dense(*p);
        const Dense want = as_dense(*base);
        for (std::size_t i = 0; i < got.values.size(); ++i)
            EXPECT_NEAR(double(got.values[i]) * factor, want.values[i], 1e-4 * max_abs(widen(want.values)));
    }
}

TEST(JacobiSvdTest, ZeroColumnsGiveZeroVectorsInTheTallFactor) {
    auto r = svd_rank_revealing_with_tolerance(dense(2, 2, {1, 0, 0, 0}).view(), 1e-12F);
    ASSERT_TRUE(r.ok());
    // Singular values come sorted descending, and the zero column's value is exactly 0.
    EXPECT_EQ(r->s, (std::vector<float>{1, 0}));
    // Row-major 2x2, so entries 1 and 3 are U's second column; it is zero because its singular
    // value is zero.
    EXPECT_EQ(r->u.as_slice()[1], 0.0F);
    EXPECT_EQ(r->u.as_slice()[3], 0.0F);

    // Wide: U comes from the rotations and stays orthogonal; V takes the zeros.
    const Dense wide = dense(2, 3, {1, 2, 3, 2, 4, 6});
    // The second row is twice the first, so the rank is 1, and V is 3x2 with one column per
    // singular value.
    auto w = svd_rank_revealing_with_tolerance(wide.view(), 1e-12F);
    ASSERT_TRUE(w.ok());
    const auto u = w->u.as_slice();
    EXPECT_LE(orthogonality_error({u.begin(), u.end()}, 2, 2), 4 * kEps);
    EXPECT_EQ(w->v.shape(), (std::array<std::size_t, 2>{3, 2}));

    // Already orthogonal columns: no rotation, the larger first.
    auto diag = svd_rank_revealing_with_tolerance(dense(2, 2, {2, 0, 0, 4}).view(), 1e-12F);
    ASSERT_TRUE(diag.ok());
    // Sorting puts the 4 first, so V is the column swap [[0, 1], [1, 0]] and no rotation is
    // applied.
    EXPECT_EQ(diag->s, (std::vector<float>{4, 2}));
    EXPECT_EQ(std::vector<float>(diag->v.as_slice().begin(), diag->v.as_slice().end()),
              (std::vector<float>{0, 1, 1, 0}));
}

TEST(JacobiSvdTest, ToleranceIsAbsoluteForTheVectorsInTheInputsUnits) {
    // σ = 1e-13 keeps its value but gets no vector at tol 1e-12, whatever the
    // internal scaling of a matrix this small.
    auto r = svd_rank_revealing_with_tolerance(dense(2, 2, {1e-13F, 0, 0, 1e-14F}).view(), 1e-12F);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->s, (std::vector<float>{1e-13F, 1e-14F}));
    // Both values fall below the 1e-12 tolerance, so every entry of U is zero.
    for (float x : r->u.as_slice()) EXPECT_EQ(x, 0.0F);
    // With zero tolerance the same tiny values keep their vectors, so U comes out as the identity.
    auto zero_tol = svd_rank_revealing_with_tolerance(dense(2, 2, {1e-13F, 0, 0, 1e-14F}).view(), 0.0F);
    ASSERT_TRUE(zero_tol.ok());
    EXPECT_EQ(std::vector<float>(zero_tol->u.as_slice().begin(), zero_tol->u.as_slice().end()),
              (std::vector<float>{1, 0, 0, 1}));
}

TEST(JacobiSvdTest, ValuesMatchTheReferenceAndHugeColumnsStillRotate) {
    const Dense a = random_dense(9, 6, 27);
    // Large and tiny scalings check that the rotations still run when column norms are far from
    // unit size.
    for (float factor : {1.0F, 1e10F, 1e-15F}) {
        SCOPED_TRACE(factor);
        const Dense b = scaled(a, factor);
        const auto reference = reference_singular_values(b);
        auto r = svd_rank_revealing_with_tolerance(b.view(), 1e-12F);
        ASSERT_TRUE(r.ok());
        for (std::size_t i = 0; i < reference.size(); ++i)
            EXPECT_NEAR(r->s[i], reference[i], 20 * kEps * reference[0]);
    }
}

TEST(JacobiSvdTest, ValidationAndPermutation) {
    // A matrix with zero rows is rejected as a shape mismatch, reported against the shape {1, 2}.
    EXPECT_EQ(pinv(Dense{0, 2, {}}.view()).error(), PellamError(ShapeMismatch{{0, 2}, {1, 2}}));
    EXPECT_EQ(pinv(dense(1, 2, {1, NAN}).view()).error(),
              PellamError(StorageError{"SVD input contains a non-finite value"}));
    EXPECT_EQ(svd_rank_revealing_with_tolerance(dense(1, 1, {1}).view(), -1.0F).error(),
              PellamError(StorageError{"SVD tolerance must be finite and non-negative"}));
    const std::vector<float> source{1, 2, 3, 4, 5, 6};
    const std::vector<std::size_t> order{2, 0, 1};
    // Row-major 2x3: output column j is input column order[j], so the row {1, 2, 3} becomes {3, 1,
    // 2}.
    EXPECT_EQ(permute_columns(source, 2, 3, order), (std::vector<float>{3, 1, 2, 6, 4, 5}));
}

// The orthogonality test is one that 32-bit sums reach: the sweeps stop well
// before the cap, with singular values and vectors as accurate as rounding
// allows, and a pseudo-inverse that meets the Moore-Penrose conditions.
TEST(JacobiSvdTest, ConvergesBeforeTheSweepCap) {
    struct Case {
        std::size_t rows, cols;
        double condition;
    };
    for (const Case& c : {Case{64, 64, 10}, Case{128, 40, 1e3}, Case{40, 128, 1e3}, Case{96, 96, 1e5}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " condition " << c.condition);
        const std::size_t k = std::min(c.rows, c.cols);
        std::vector<double> s(k);
        // Values fall geometrically from 1 to 1/condition, e.g. 64x64 at condition 10 runs from 1
        // down to 0.1.
        for (std::size_t i = 0; i < k; ++i) s[i] = std::pow(c.condition, -double(i) / double(k - 1));
        const Dense a = with_singular_values(c.rows, c.cols, s, 7 + std::uint32_t(c.rows));
        std::size_t sweeps = 0;
        auto r = svd_rank_revealing_with_tolerance(a.view(), 1e-12F, &sweeps);
        ASSERT_TRUE(r.ok());
        // Twenty sweeps bounds the convergence expected here; the reported count comes from the
        // call's out-parameter.
        EXPECT_LT(sweeps, 20U);
        const auto reference = reference_singular_values(a);
        for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(r->s[i], reference[i], 4 * double(k) * kEps * reference[0]);
        const auto u = r->u.as_slice();
        const auto v = r->v.as_slice();
        // Orthogonality of the singular vectors is allowed to degrade in proportion to the
        // condition number.
        EXPECT_LE(orthogonality_error({u.begin(), u.end()}, c.rows, k), 4 * double(k) * kEps * c.condition);
        EXPECT_LE(orthogonality_error({v.begin(), v.end()}, c.cols, k), 4 * double(k) * kEps * c.condition);
        auto p = pinv(a.view());
        ASSERT_TRUE(p.ok());
        // The Moore-Penrose tolerance is widened by the condition number, since P's entries grow
        // with 1/σ_min.
        expect_moore_penrose(a, as_dense(*p), 50.0 * c.condition);
    }
}

}  // namespace
