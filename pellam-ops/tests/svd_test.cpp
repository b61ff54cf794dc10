#include "pellam_ops/application/linalg/svd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "matrix_fixture.hpp"
#include "svd_reference.hpp"

namespace {

using namespace pellam_ops_test;
using pellam::domain::error::PellamError;
using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;
using namespace pellam_ops::application::linalg::svd;

std::vector<float> values(const Array<float, 2>& a) {
    const auto s = a.as_slice();
    return {s.begin(), s.end()};
}

// |s − reference| ≤ c·k·ε·σmax, entry by entry.
void expect_values_near(const std::vector<float>& s, const std::vector<double>& reference, double c = 4.0) {
    ASSERT_EQ(s.size(), reference.size());
    const double bound = c * double(std::max<std::size_t>(s.size(), 2)) * kEps * reference.front();
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(s[i], reference[i], bound) << "value " << i;
        if (i > 0) {
            EXPECT_GE(s[i - 1], s[i]);
        }
    }
}

// A = U·diag(s)·Vᵀ to c·n·ε·‖A‖, U and V with orthonormal columns.
void expect_decomposition(const Dense& a, const SvdDecomposition& r) {
    const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
    ASSERT_EQ(r.u.shape(), (std::array<std::size_t, 2>{m, k}));
    ASSERT_EQ(r.v.shape(), (std::array<std::size_t, 2>{n, k}));
    const auto u = values(r.u), v = values(r.v);
    std::vector<double> diff(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (std::size_t l = 0; l < k; ++l) sum += double(u[i * k + l]) * r.s[l] * v[j * k + l];
            diff[i * n + j] = sum - a(i, j);
        }
    const double bound = 8.0 * double(m + n) * kEps;
    EXPECT_LE(frobenius(diff), bound * frobenius(a));
    EXPECT_LE(orthogonality_error(u, m, k), bound);
    EXPECT_LE(orthogonality_error(v, n, k), bound);
}

// The values alone and the decomposition made by `full` both match the double reference.
void expect_both_paths(const Dense& a, Result<SvdDecomposition> (*full)(const ArrayView<float>&)) {
    const auto reference = reference_singular_values(a);
    auto values_only = singular_values(a.view());
    ASSERT_TRUE(values_only.ok()) << values_only.error().message();
    expect_values_near(*values_only, reference);
    auto r = full(a.view());
    ASSERT_TRUE(r.ok()) << r.error().message();
    expect_values_near(r->s, reference);
    expect_decomposition(a, *r);
}

struct Shape {
    std::size_t rows, cols;
};
const Shape kShapes[] = {{12, 12}, {30, 9}, {9, 30}, {1, 6}, {6, 1}};

// Singular-value profiles of min(rows, cols) entries.
std::vector<double> graded(std::size_t k) {
    std::vector<double> s(k);
    for (std::size_t i = 0; i < k; ++i) s[i] = std::pow(10.0, -6.0 * double(i) / double(std::max<std::size_t>(k - 1, 1)));
    return s;
}
std::vector<double> clustered(std::size_t k) {
    std::vector<double> s(k);
    for (std::size_t i = 0; i < k; ++i) s[i] = i < k / 2 ? 1.0 + 1e-6 * double(i) : 1e-3;
    return s;
}
// Half the values zero; rounding the product to floats leaves them near, not at, zero.
std::vector<double> nearly_rank_deficient(std::size_t k) {
    std::vector<double> s(k, 0.0);
    for (std::size_t i = 0; i < (k + 1) / 2; ++i) s[i] = 3.0 - double(i) * 0.25;
    return s;
}

TEST(SvdTest, DecompositionsReproduceTheirMatrices) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols);
        const Dense a = random_dense(shape.rows, shape.cols, 31);
        auto r = svd_decompose(a.view());
        ASSERT_TRUE(r.ok()) << r.error().message();
        expect_decomposition(a, *r);
        expect_values_near(r->s, reference_singular_values(a));
    }
}

TEST(SvdTest, ValuesMatchTheDoubleReference) {
    using Profile = std::vector<double> (*)(std::size_t);
    for (const Shape& shape : kShapes) {
        const std::size_t k = std::min(shape.rows, shape.cols);
        for (Profile profile : {graded, clustered, nearly_rank_deficient}) {
            SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols);
            const Dense a = with_singular_values(shape.rows, shape.cols, profile(k), 7);
            const auto reference = reference_singular_values(a);
            auto values_only = singular_values(a.view());
            ASSERT_TRUE(values_only.ok()) << values_only.error().message();
            expect_values_near(*values_only, reference);
            // The tall path keeps rank-deficient inputs that svd_decompose refuses.
            const Dense tall = shape.rows >= shape.cols ? a : Dense{};
            if (tall.rows == 0) continue;
            auto full = svd_tall(tall.view());
            ASSERT_TRUE(full.ok()) << full.error().message();
            expect_values_near(full->s, reference);
            expect_decomposition(tall, *full);
        }
    }
}

// Rank r exactly: a product of small integer matrices is exact in floats.
Dense exactly_rank_deficient(std::size_t rows, std::size_t cols, std::size_t rank, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> small(-3, 3);
    std::vector<int> b(rows * rank), c(rank * cols);
    for (int& x : b) x = small(engine);
    for (int& x : c) x = small(engine);
    Dense a{rows, cols, std::vector<float>(rows * cols)};
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            int sum = 0;
            for (std::size_t l = 0; l < rank; ++l) sum += b[i * rank + l] * c[l * cols + j];
            a(i, j) = float(sum);
        }
    return a;
}

TEST(SvdTest, ExactlyRankDeficientMatrices) {
    for (const Shape& shape : kShapes) {
        const std::size_t k = std::min(shape.rows, shape.cols);
        if (k < 2) continue;
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols);
        const Dense a = exactly_rank_deficient(shape.rows, shape.cols, k / 2, 13);
        const auto reference = reference_singular_values(a);
        auto values_only = singular_values(a.view());
        ASSERT_TRUE(values_only.ok()) << values_only.error().message();
        expect_values_near(*values_only, reference);
        if (shape.rows < shape.cols) continue;
        auto full = svd_tall(a.view());
        ASSERT_TRUE(full.ok()) << full.error().message();
        expect_values_near(full->s, reference);
        expect_decomposition(a, *full);
    }
}

TEST(SvdTest, ZeroDiagonalDoesNotStall) {
    const Dense jordan2 = dense(2, 2, {0, 1, 0, 0});
    // Already bidiagonal, with the zero inside the block and at its bottom.
    const Dense inner_zero = dense(3, 3, {1, 1, 0, 0, 0, 1, 0, 0, 2});
    const Dense bottom_zero = dense(3, 3, {1, 1, 0, 0, 1, 2, 0, 0, 0});
    Dense jordan5{5, 5, std::vector<float>(25, 0.0F)};
    for (std::size_t i = 0; i + 1 < 5; ++i) jordan5(i, i + 1) = 1.0F;
    Dense zero_first_column = random_dense(6, 4, 12);
    for (std::size_t i = 0; i < 6; ++i) zero_first_column(i, 0) = 0.0F;
    const Dense wide_zero_column = dense(2, 3, {0, 1, 2, 0, 3, 4});
    for (const Dense* a :
         std::vector<const Dense*>{&jordan2, &jordan5, &zero_first_column, &wide_zero_column, &inner_zero, &bottom_zero}) {
        SCOPED_TRACE(testing::Message() << a->rows << "x" << a->cols);
        const auto reference = reference_singular_values(*a);
        auto s = singular_values(a->view());
        ASSERT_TRUE(s.ok()) << s.error().message();
        expect_values_near(*s, reference);
        if (a->rows >= a->cols) {
            auto full = svd_tall(a->view());
            ASSERT_TRUE(full.ok()) << full.error().message();
            expect_values_near(full->s, reference);
            expect_decomposition(*a, *full);
        }
    }
    EXPECT_EQ(*singular_values(jordan2.view()), (std::vector<float>{1.0F, 0.0F}));
}

TEST(SvdTest, ScaledInputsGiveScaledValues) {
    const Dense a = with_singular_values(10, 7, graded(7), 3);
    auto base = singular_values(a.view());
    ASSERT_TRUE(base.ok());
    for (float factor : {1e-25F, 1e-15F, 1e10F, 1e15F, 1e25F}) {
        SCOPED_TRACE(factor);
        expect_both_paths(scaled(a, factor), svd_decompose);
    }
    // A power of two scales without rounding: the very same bits.
    auto exact = singular_values(scaled(a, 0x1p-80F).view());
    ASSERT_TRUE(exact.ok());
    for (std::size_t i = 0; i < base->size(); ++i) EXPECT_EQ((*exact)[i], std::ldexp((*base)[i], -80));
}

TEST(SvdTest, GradedBlockFarBelowTheLargestValue) {
    const Dense a = dense(3, 3, {1, 0, 0, 0, 1e-20F, 1e-20F, 0, 0, 1e-20F});
    const auto reference = reference_singular_values(a);
    auto values_only = singular_values(a.view());
    ASSERT_TRUE(values_only.ok()) << values_only.error().message();
    auto full = svd_tall(a.view());
    ASSERT_TRUE(full.ok()) << full.error().message();
    for (const auto& s : {*values_only, full->s}) {
        EXPECT_EQ(s[0], 1.0F);
        EXPECT_NEAR(s[1], reference[1], 1e-5 * reference[1]);
        EXPECT_NEAR(s[2], reference[2], 1e-5 * reference[2]);
    }
}

// Entries that are subnormal beside a unit entry: their reflections are formed
// in scaled units, whose reciprocals must not overflow back in the input's.
TEST(SvdTest, SubnormalBlockBesideAUnitEntry) {
    const Dense square = dense(3, 3, {1, 0, 0, 0, 1e-40F, 1e-40F, 0, 1e-40F, 1e-40F});
    const Dense four = dense(4, 4, {1, 0, 0, 0, 0, 1e-40F, 1e-40F, 1e-40F, 0, 1e-40F, 2e-40F, 0, 0, 3e-40F, 1e-40F, 1e-40F});
    for (const Dense* a : {&square, &four}) {
        SCOPED_TRACE(a->rows);
        const auto reference = reference_singular_values(*a);
        auto values_only = singular_values(a->view());
        ASSERT_TRUE(values_only.ok()) << values_only.error().message();
        expect_values_near(*values_only, reference);
        auto full = svd_tall(a->view());
        ASSERT_TRUE(full.ok()) << full.error().message();
        expect_values_near(full->s, reference);
        for (const auto& s : {*values_only, full->s}) {
            EXPECT_NEAR(s[1], reference[1], 1e-4 * reference[1]);
        }
    }
}

TEST(SvdTest, OneByOneAndIdentity) {
    auto positive = svd_decompose(dense(1, 1, {2.5F}).view());
    ASSERT_TRUE(positive.ok());
    EXPECT_EQ(positive->s, std::vector<float>{2.5F});
    EXPECT_NEAR(values(positive->u)[0], 1.0F, 3e-7);
    EXPECT_EQ(values(positive->v), std::vector<float>{1.0F});
    auto negative = svd_decompose(dense(1, 1, {-4.0F}).view());
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ(negative->s, std::vector<float>{4.0F});
    EXPECT_NEAR(values(negative->u)[0], -1.0F, 3e-7);
    EXPECT_EQ(values(negative->v), std::vector<float>{1.0F});
    EXPECT_EQ(*singular_values(dense(1, 1, {0.0F}).view()), std::vector<float>{0.0F});
    EXPECT_EQ(*singular_values(dense(1, 1, {-3.0F}).view()), std::vector<float>{3.0F});

    Dense eye{4, 4, std::vector<float>(16, 0.0F)};
    for (std::size_t i = 0; i < 4; ++i) eye(i, i) = 1.0F;
    auto r = svd_decompose(eye.view());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->s, std::vector<float>(4, 1.0F));
    EXPECT_EQ(values(r->u), eye.values);
    EXPECT_EQ(values(r->v), eye.values);
}

TEST(SvdTest, ValidationOrderAndTexts) {
    const PellamError empty = ShapeMismatch{{0, 3}, {1, 3}};
    EXPECT_EQ(svd_decompose(Dense{0, 3, {}}.view()).error(), empty);
    EXPECT_EQ(singular_values(Dense{0, 3, {}}.view()).error(), empty);
    EXPECT_EQ(singular_values(Dense{2, 0, {}}.view()).error(), PellamError(ShapeMismatch{{2, 0}, {2, 1}}));
    // The tall path refuses a wide operand as its bidiagonalisation does.
    EXPECT_EQ(svd_tall(random_dense(2, 3, 1).view()).error(), PellamError(ShapeMismatch{{2, 3}, {3, 3}}));

    const Dense a = dense(2, 2, {1, 2, 3, std::numeric_limits<float>::infinity()});
    const PellamError bad_tol = StorageError{"SVD tolerance must be finite and non-negative"};
    EXPECT_EQ(validate_input(a.view(), -1e-30F).error(), bad_tol);  // tolerance before elements
    EXPECT_EQ(validate_input(a.view(), std::nanf("")).error(), bad_tol);
    const PellamError non_finite = StorageError{"SVD input contains a non-finite value"};
    EXPECT_EQ(validate_input(a.view(), -0.0F).error(), non_finite);
    EXPECT_EQ(svd_decompose(a.view()).error(), non_finite);
    EXPECT_EQ(singular_values(a.view()).error(), non_finite);
    EXPECT_TRUE(validate_input(dense(1, 1, {1}).view(), -0.0F).ok());

    const Dense singular = dense(2, 2, {1, 0, 0, 0});
    EXPECT_EQ(svd_decompose(singular.view()).error(), PellamError(StorageError{"SVD input is rank-deficient"}));
    EXPECT_EQ(*singular_values(singular.view()), (std::vector<float>{1.0F, 0.0F}));
}

Dense identity_times(std::size_t n, float factor) {
    Dense eye{n, n, std::vector<float>(n * n, 0.0F)};
    for (std::size_t i = 0; i < n; ++i) eye(i, i) = factor;
    return eye;
}

// The rank test judges the matrix at unit scale: a small matrix of full rank
// is decomposed like its unit-scale multiple.
TEST(SvdTest, SmallFullRankMatricesAreDecomposed) {
    const Dense cases[] = {dense(1, 1, {3e-13F}),          dense(1, 1, {-1e-13F}),
                           dense(1, 1, {1e-12F}),          dense(2, 2, {2e-15F, 1e-15F, 1e-15F, 3e-15F}),
                           identity_times(3, 1e-12F),      identity_times(2, 1e-38F),
                           scaled(random_dense(6, 3, 5), 1e-20F), scaled(random_dense(3, 6, 5), 1e-30F)};
    for (const Dense& a : cases) {
        SCOPED_TRACE(testing::Message() << a.rows << "x" << a.cols << " " << a(0, 0));
        auto r = svd_decompose(a.view());
        ASSERT_TRUE(r.ok()) << r.error().message();
        expect_decomposition(a, *r);
        expect_values_near(r->s, reference_singular_values(a));
    }
}

// Exactly rank-deficient input is refused at every scale; a power-of-two
// multiple of a full-rank matrix gives the same bits, scaled.
TEST(SvdTest, RankTestIsScaleInvariant) {
    const Dense deficient[] = {dense(1, 1, {0.0F}), dense(2, 2, {1, 0, 0, 0}), dense(2, 3, {0, 1, 2, 0, 2, 4}),
                               exactly_rank_deficient(8, 5, 2, 3)};
    for (const Dense& a : deficient) {
        // Powers of two: any other factor rounds the entries off exact rank.
        for (float factor : {0x1p-100F, 0x1p-40F, 1.0F, 0x1p60F}) {
            SCOPED_TRACE(testing::Message() << a.rows << "x" << a.cols << " times " << factor);
            EXPECT_EQ(svd_decompose(scaled(a, factor).view()).error(),
                      PellamError(StorageError{"SVD input is rank-deficient"}));
        }
    }
    for (const Shape& shape : kShapes) {
        const Dense a = random_dense(shape.rows, shape.cols, 41);
        auto base = svd_decompose(a.view());
        ASSERT_TRUE(base.ok());
        for (int exponent : {-80, -40, 40}) {
            SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " times 2^" << exponent);
            auto r = svd_decompose(scaled(a, std::ldexp(1.0F, exponent)).view());
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(values(r->u), values(base->u));
            EXPECT_EQ(values(r->v), values(base->v));
            for (std::size_t i = 0; i < base->s.size(); ++i) EXPECT_EQ(r->s[i], std::ldexp(base->s[i], exponent));
        }
    }
}

// Columns 40 decades apart leave a diagonal entry beside which every shifted
// rotation rounds to the identity: the block splits instead of stalling.
TEST(SvdTest, GradedColumnsConverge) {
    const Dense cases[] = {dense(2, 2, {2.04091904e-20F, -2.55566507e+20F, 4.18098845e-21F, -5.67769597e+19F}),
                           dense(3, 3, {1e-20F, 2.0F, 1e20F, -3e-20F, 1.0F, 2e20F, 2e-20F, -1.0F, 5e19F})};
    for (const Dense& a : cases) {
        SCOPED_TRACE(a.rows);
        expect_both_paths(a, svd_tall);
    }
}

enum class Grading { Rows, Columns, Opposed };

// Normal entries with rows or columns graded from 10^-decades to 10^decades;
// opposed, the rows so and the columns the other way round.
Dense graded_lines(std::size_t rows, std::size_t cols, Grading grading, double decades, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    const auto power = [decades](std::size_t i, std::size_t count) {
        return std::pow(10.0, decades * (2.0 * double(i) / double(count - 1) - 1.0));
    };
    Dense a{rows, cols};
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const double g = grading == Grading::Rows      ? power(i, rows)
                             : grading == Grading::Columns ? power(j, cols)
                                                           : power(i, rows) / power(j, cols);
            a(i, j) = float(normal(engine) * g);
        }
    return a;
}

// Every matrix here failed to converge in one path or both. Graded columns
// leave a tiny top entry of the bidiagonal beside a large one below it, and
// sweeps chased from the top cycle through signs; opposed gradings leave
// blocks of subnormal entries whose sweeps the subnormal grid cannot hold.
TEST(SvdTest, GradedMatricesConverge) {
    struct Case {
        std::size_t rows, cols;
        Grading grading;
        double decades;
        std::uint32_t seed;
    };
    const Case cases[] = {
        {2, 2, Grading::Columns, 20, 95030},  {2, 2, Grading::Columns, 20, 110868},
        {2, 2, Grading::Columns, 20, 126706}, {2, 2, Grading::Columns, 20, 134625},
        {6, 3, Grading::Columns, 20, 126707}, {4, 4, Grading::Columns, 20, 79194},
        {4, 4, Grading::Columns, 20, 87113},  {8, 4, Grading::Columns, 20, 95032},
        {5, 5, Grading::Columns, 20, 23762},  {10, 5, Grading::Columns, 20, 47519},
        {13, 13, Grading::Opposed, 19, 19},   {13, 13, Grading::Opposed, 19, 26},
        {24, 24, Grading::Opposed, 19, 12},   {24, 24, Grading::Opposed, 19, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " seed " << c.seed);
        expect_both_paths(graded_lines(c.rows, c.cols, c.grading, c.decades, c.seed), svd_tall);
    }
}

// Rows or columns graded over up to 60 decades, from 2 x 2 to 200 x 200: the
// values to a few k·ε·σmax, the factors orthonormal and reproducing A.
TEST(SvdTest, GradedMatricesOfEverySize) {
    std::uint32_t seed = 500;
    for (std::size_t n : {2, 3, 5, 13, 50, 200})
        for (Grading grading : {Grading::Columns, Grading::Rows})
            for (double decades : {10.0, 20.0, 30.0}) {
                SCOPED_TRACE(testing::Message() << n << (grading == Grading::Rows ? " rows " : " columns ") << decades);
                expect_both_paths(graded_lines(n, n, grading, decades, ++seed), svd_tall);
            }
}

// ±[1, 10)·10^k with the exponent k uniform in −decades..decades.
float random_exponent_entry(std::mt19937& engine, int decades) {
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-decades, decades);
    std::bernoulli_distribution negative(0.5);
    const double x = mantissa(engine) * std::pow(10.0, exponent(engine));
    return float(negative(engine) ? -x : x);
}

Dense uneven_bidiagonal(std::size_t n, int decades, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Dense a{n, n};
    for (std::size_t i = 0; i < n; ++i) {
        a(i, i) = random_exponent_entry(engine, decades);
        if (i + 1 < n) a(i, i + 1) = random_exponent_entry(engine, decades);
    }
    return a;
}

Dense random_exponent(std::size_t n, int decades, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Dense a{n, n};
    for (float& x : a.values) x = random_exponent_entry(engine, decades);
    return a;
}

// Every value within 30·n·ε·σmax of the double reference. A bidiagonal's
// entries determine its values to full relative accuracy: those the double
// reference keeps (down to 1e-6·σmax) within 4·n·ε of themselves.
void expect_values_of_uneven(const std::vector<float>& s, const std::vector<double>& reference, bool relative) {
    expect_values_near(s, reference, 30.0);
    if (!relative) return;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (reference[i] < 1e-6 * reference.front()) continue;
        EXPECT_NEAR(s[i], reference[i], 4.0 * double(s.size()) * kEps * reference[i]) << "value " << i;
    }
}

// A large diagonal entry above two small ones with a huge coupling between
// them: neither end of the block is its large entry, and shifted sweeps from
// the top never converged.
TEST(SvdTest, UnevenBidiagonalReproducer) {
    const Dense a = dense(3, 3, {495558.16F, 0.54579F, 0, 0, -4.7056e-8F, -84384880.0F, 0, 0, 8.0635e-9F});
    const auto reference = reference_singular_values(a);
    auto values_only = singular_values(a.view());
    ASSERT_TRUE(values_only.ok()) << values_only.error().message();
    auto full = svd_tall(a.view());
    ASSERT_TRUE(full.ok()) << full.error().message();
    expect_decomposition(a, *full);
    for (const auto& s : {*values_only, full->s}) {
        // All three to full relative accuracy, 4.5e-24 too.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(s[i], reference[i], 4.0 * kEps * reference[i]) << i;
    }
    // σ3/σ1 is 5e-32: refused by the rank rule, and by nothing else.
    EXPECT_EQ(svd_decompose(a.view()).error(), PellamError(StorageError{"SVD input is rank-deficient"}));
}

// Bidiagonals and dense matrices whose entries each have their own exponent:
// large, small and tiny entries side by side in any order. Many of these
// failed to converge, from 3 x 3 on.
TEST(SvdTest, RandomExponentMatricesConverge) {
    std::uint32_t seed = 3100;
    for (int decades : {4, 8, 12, 16, 20}) {
        for (std::size_t n : {2, 3, 4, 5, 6, 8, 13, 20, 40}) {
            for (int trial = 0; trial < 12; ++trial) {
                for (bool bidiagonal : {true, false}) {
                    if (!bidiagonal && n > 6) continue;
                    ++seed;
                    SCOPED_TRACE(testing::Message() << (bidiagonal ? "bidiagonal " : "dense ") << n << " decades "
                                                    << decades << " seed " << seed);
                    const Dense a = bidiagonal ? uneven_bidiagonal(n, decades, seed) : random_exponent(n, decades, seed);
                    const auto reference = reference_singular_values(a);
                    auto values_only = singular_values(a.view());
                    ASSERT_TRUE(values_only.ok()) << values_only.error().message();
                    expect_values_of_uneven(*values_only, reference, bidiagonal);
                    auto full = svd_tall(a.view());
                    ASSERT_TRUE(full.ok()) << full.error().message();
                    expect_values_of_uneven(full->s, reference, bidiagonal);
                    expect_decomposition(a, *full);
                    // svd_decompose differs from svd_tall by its rank rule alone.
                    auto checked = svd_decompose(a.view());
                    if (checked.ok()) {
                        EXPECT_EQ(checked->s, full->s);
                    } else {
                        EXPECT_EQ(checked.error(), PellamError(StorageError{"SVD input is rank-deficient"}));
                    }
                }
            }
        }
    }
}

TEST(SvdTest, WideMatricesGoThroughTheirTranspose) {
    const Dense a = random_dense(3, 7, 17);
    auto r = svd_decompose(a.view());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->u.shape(), (std::array<std::size_t, 2>{3, 3}));
    EXPECT_EQ(r->v.shape(), (std::array<std::size_t, 2>{7, 3}));
    expect_decomposition(a, *r);
    auto t = transpose_to_owned(a.view());
    ASSERT_TRUE(t.ok());
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(t->as_slice()[j * 3 + i], a(i, j));
}

}  // namespace
