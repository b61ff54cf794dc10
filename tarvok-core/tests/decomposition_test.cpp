/*
 * Tests the host-side panel factorisations behind blocked LU, QR and Cholesky, and the operand
 * checks that run before them. Small hand-worked panels fix exact pivots, packed results and
 * messages. Random and scaled panels are reassembled in double and compared with the input within
 * a tolerance. The PanelFailure cases show that a failure's place, recorded in panel coordinates,
 * can be restated for a panel inside a larger matrix. The LU helper replays the blocked algorithm
 * around factor_lu_panel and checks the permutation, its sign and P A = L U.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarvok_core/domain/decomposition/cholesky_panel.hpp"
#include "tarvok_core/domain/decomposition/lu_panel.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"
#include "tarvok_core/domain/decomposition/qr_panel.hpp"
#include "matrix_fixture.hpp"

namespace {

namespace dec = tarvok_core::domain::decomposition;
using tarvok_core::domain::error::TarvokError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A fixed seed gives the same entries in [-1, 1) on every run.
std::vector<float> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(rows * cols);
    for (float& v : a) v = dist(gen);
    return a;
}

// ---- Operand checks ---------------------------------------------------------

TEST(SquareOperand, EmptyNonSquareAndOutOfStorage) {
    // A 0 by 0 operand counts as square, with order 0, and needs no storage.
    EXPECT_EQ(*dec::validate_square_operand({{0, 0}, {0, 1}, 0}, 0), 0u);
    auto wide = dec::validate_square_operand({{2, 3}, {3, 1}, 0}, 6);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().message(),
              "kernel dispatch failed: Decomposition requires a square matrix, got shape [2, 3]");
    EXPECT_EQ(*dec::validate_square_operand({{3, 3}, {3, 1}, 0}, 9), 3u);
    // A row-major 3 by 3 reaches offset 8, so 8 elements are one short.
    auto short_buffer = dec::validate_square_operand({{3, 3}, {3, 1}, 0}, 8);
    ASSERT_FALSE(short_buffer.ok());
    EXPECT_EQ(short_buffer.error().message(),
              "kernel dispatch failed: layout rejected: Storage error: storage length 8 does not cover layout "
              "physical offsets 0..=8");
}

TEST(DenseOperand, AcceptsRowMajorAndRefusesViews) {
    // With a single row the row stride is irrelevant, and with a single column the column stride
    // is, so [1, 5] with row stride 7 and [4, 1] with column stride 9 count as dense. The
    // transposed strides [1, 4] do not.
    EXPECT_TRUE(dec::require_dense_operand("LU", {{1, 5}, {7, 1}, 0}).ok());
    EXPECT_TRUE(dec::require_dense_operand("LU", {{4, 4}, {4, 1}, 0}).ok());
    EXPECT_TRUE(dec::require_dense_operand("LU", {{4, 1}, {1, 9}, 0}).ok());
    auto transposed = dec::require_dense_operand("LU", {{4, 4}, {1, 4}, 0});
    ASSERT_FALSE(transposed.ok());
    EXPECT_EQ(transposed.error().kind(), TarvokError::Kind::KernelDispatchFailed);
    // text() is the bare text, without the kind prefix that message() adds.
    EXPECT_EQ(transposed.error().text(),
              "LU blocked decomposition requires a dense C-contiguous zero-offset operand; got shape [4, 4], "
              "strides [1, 4], offset 0 \xE2\x80\x94 materialize the view first (e.g. an identity strided copy "
              "into a fresh buffer)");
    auto offset = dec::require_dense_operand("cholesky", {{2, 2}, {2, 1}, 3});
    ASSERT_FALSE(offset.ok());
    // For an offset view only the opening words and the mention of the offset are checked.
    EXPECT_EQ(offset.error().text().rfind("cholesky blocked decomposition requires", 0), 0u);
    EXPECT_NE(offset.error().text().find("offset 3 \xE2\x80\x94"), std::string::npos);
}

// ---- LU ---------------------------------------------------------------------

TEST(LuPanel, PivotsTiesAndZeroColumns) {
    // Column 0's largest magnitude is in row 1, so step 0 exchanges rows 0 and 1 and step 1 keeps
    // its own row. The result is the identity, with nothing to eliminate.
    std::vector<float> swap{0, 1, 1, 0};
    EXPECT_EQ(*dec::panel_lu_packed(swap, 2), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(swap, (std::vector<float>{1, 0, 0, 1}));

    // Equal magnitudes keep the upper row.
    std::vector<float> tie{2, 1, -2, 3};
    // Keeping row 0 gives L10 = -2 / 2 = -1 and U11 = 3 - (-1)(1) = 4.
    EXPECT_EQ(*dec::panel_lu_packed(tie, 2), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tie, (std::vector<float>{2, 1, -1, 4}));

    // After the exchange the rows are [2, 4] and [1, 2]. The multiplier 0.5 leaves U11 = 2 - 0.5 *
    // 4 = 0 exactly.
    std::vector<float> singular{1, 2, 2, 4};
    auto failed = dec::panel_lu_packed(singular, 2);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "kernel dispatch failed: LU panel factorisation failed: pivot column 1 is exactly zero");
}

TEST(PanelScan, NonFiniteEntriesAndLengths) {
    struct Case {
        float value;
        const char* shown;
    };
    // Index 5 of a 3 by 3 is row 1, column 2. All three factorisations report the flat index and
    // show the value as NaN, inf or -inf.
    for (const Case c : {Case{kNaN, "NaN"}, Case{kInf, "inf"}, Case{-kInf, "-inf"}}) {
        std::vector<float> a(9, 1.0f);
        a[5] = c.value;
        auto lu = dec::panel_lu_packed(a, 3);
        ASSERT_FALSE(lu.ok());
        EXPECT_EQ(lu.error().text(), std::string("LU panel factorisation failed: entry 5 is non-finite (") + c.shown + ")");
        auto chol = dec::panel_cholesky_packed(a, 3);
        ASSERT_FALSE(chol.ok());
        EXPECT_EQ(chol.error().text(),
                  std::string("Cholesky panel factorisation failed: entry 5 is non-finite (") + c.shown + ")");
        auto qr = dec::panel_qr_packed(a, 3, 3);
        ASSERT_FALSE(qr.ok());
        EXPECT_EQ(qr.error().text(), std::string("QR panel factorisation failed: entry 5 is non-finite (") + c.shown + ")");
    }
    std::vector<float> eight(8, 1.0f);
    // A 3 by 3 panel needs 9 floats. The error carries the expected length first, then the length
    // given.
    EXPECT_EQ(dec::panel_lu_packed(eight, 3).error(), TarvokError::host_length_mismatch(9, 8));
    EXPECT_EQ(dec::panel_cholesky_packed(eight, 3).error(), TarvokError::host_length_mismatch(9, 8));
    EXPECT_EQ(dec::panel_qr_packed(eight, 3, 3).error(), TarvokError::host_length_mismatch(9, 8));
}

// A failure records the place it names, in the block's terms, and restates
// it in a matrix of 200 columns that holds the block from (64, 64) on.
TEST(PanelFailure, RecordsItsPlaceForTheWholeMatrix) {
    struct Case {
        const char* what;
        std::vector<float> a;
        std::size_t rows;
        std::size_t cols;
        const char* in_block;
        const char* in_matrix;
    };
    const std::vector<float> nan_at_5{1, 1, 1, 1, 1, kNaN, 1, 1, 1};
    // Restating uses the block origin (64, 64) and 200 columns. Entry 5 of a 3 by 3 block, at row
    // 1 and column 2, becomes index 65 * 200 + 66 = 13066, and pivot 1 becomes 65. Cholesky on [4,
    // 2; 2, 1] leaves 1 - 1 = 0 at pivot 1. Entry 1 of a 2 by 2 becomes 64 * 200 + 65 = 12865.
    // Entry 5 of a 3 by 2, at row 2 and column 1, becomes 66 * 200 + 65 = 13265.
    const Case cases[] = {
        {"lu", nan_at_5, 3, 3, "LU panel factorisation failed: entry 5 is non-finite (NaN)",
         "LU panel factorisation failed: entry 13066 is non-finite (NaN)"},
        {"lu", {1, 2, 2, 4}, 2, 2, "LU panel factorisation failed: pivot column 1 is exactly zero",
         "LU panel factorisation failed: pivot column 65 is exactly zero"},
        {"cholesky", {4, 2, 2, 1}, 2, 2,
         "Cholesky panel factorisation failed: pivot 1 is not positive (0); matrix is not positive-definite",
         "Cholesky panel factorisation failed: pivot 65 is not positive (0); matrix is not positive-definite"},
        {"cholesky", {1, kInf, 0, 1}, 2, 2, "Cholesky panel factorisation failed: entry 1 is non-finite (inf)",
         "Cholesky panel factorisation failed: entry 12865 is non-finite (inf)"},
        {"qr", {1, 0, 0, 0, 0, 0}, 3, 2, "QR pivot column 1 has zero norm: matrix is rank-deficient",
         "QR pivot column 65 has zero norm: matrix is rank-deficient"},
        {"qr", {1, 1, 1, 1, 1, -kInf}, 3, 2, "QR panel factorisation failed: entry 5 is non-finite (-inf)",
         "QR panel factorisation failed: entry 13265 is non-finite (-inf)"},
    };
    for (const Case& c : cases) {
        std::vector<float> a = c.a;
        std::optional<dec::PanelFailure> place;
        // Placeholder, overwritten by the factorisation the case names.
        TarvokError error = TarvokError::configuration_invalid("not failed");
        if (c.what == std::string("lu")) {
            error = dec::panel_lu_packed(a, c.rows, &place).error();
        } else if (c.what == std::string("cholesky")) {
            error = dec::panel_cholesky_packed(a, c.rows, &place).error();
        } else {
            error = dec::panel_qr_packed(a, c.rows, c.cols, &place).error();
        }
        ASSERT_TRUE(place.has_value()) << c.in_block;
        EXPECT_EQ(error.text(), c.in_block);
        // The recorded place carries the same error as the returned result.
        EXPECT_EQ(place->error(), error);
        EXPECT_EQ(place->within(64, 64, 200).error().text(), c.in_matrix);
    }
    // A length mismatch names no place.
    std::vector<float> eight(8, 1.0f);
    std::optional<dec::PanelFailure> none;
    EXPECT_FALSE(dec::panel_lu_packed(eight, 3, &none).ok());
    EXPECT_FALSE(none.has_value());
}

TEST(LuPanel, TallPanelPivotsOverEveryRow) {
    std::vector<float> a{1, 1, 2, 0, 4, 2};
    // Column 0's largest entry, 4, is in row 2, so rows 0 and 2 swap, giving multipliers 0.5 and
    // 0.25. The updated column 1 holds -1 and 0.5, so row 1 stays as pivot and L21 = 0.5 / -1 =
    // -0.5.
    EXPECT_EQ(*dec::panel_lu_packed(a, 3, 2), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(a, (std::vector<float>{4, 2, 0.5f, -1, 0.25f, -0.5f}));

    // Column 1 is twice column 0, so after eliminating column 0 nothing is left to pivot on.
    std::vector<float> dependent{1, 2, 2, 4, 3, 6};
    std::optional<dec::PanelFailure> place;
    auto failed = dec::panel_lu_packed(dependent, 3, 2, &place);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "LU panel factorisation failed: pivot column 1 is exactly zero");
    EXPECT_EQ(place->within(64, 64, 200).error().text(), "LU panel factorisation failed: pivot column 65 is exactly zero");

    // The scan names entries by their place in the panel's rows.
    std::vector<float> poisoned(3 * 2, 1.0f);
    poisoned[5] = kInf;
    EXPECT_EQ(dec::panel_lu_packed(poisoned, 3, 2, &place).error().text(),
              "LU panel factorisation failed: entry 5 is non-finite (inf)");
    // Entry 5 of a panel with 2 columns is row 2, column 1.
    EXPECT_EQ(place->row, 2u);
    EXPECT_EQ(place->col, 1u);
    // With 2 rows the panel needs 4 floats, but 6 are given.
    EXPECT_EQ(dec::panel_lu_packed(poisoned, 2, 2).error(), TarvokError::host_length_mismatch(4, 6));
}

// The blocked LU as the device driver runs it, with the exchanges outside
// each panel, the block row of U and the trailing update done here: P A
// must equal L U.
void expect_blocked_steps_reproduce(const std::vector<float>& a, std::size_t n) {
    // Panels are 64 columns wide; the last one is narrower when n is not a multiple of 64, for
    // example 8 columns at k = 192 for n = 200.
    constexpr std::size_t w = 64;
    std::vector<float> work = a;
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::int8_t sign = 1;
    for (std::size_t k = 0; k < n; k += w) {
        const std::size_t kb = std::min(w, n - k);
        // Copies the n - k by kb panel, the diagonal block and everything below it, into its own
        // row-major buffer.
        std::vector<float> panel((n - k) * kb);
        for (std::size_t r = 0; r < n - k; ++r)
            for (std::size_t c = 0; c < kb; ++c) panel[r * kb + c] = work[(k + r) * n + k + c];
        // factor_lu_panel records the panel's exchanges in perm and sign. Each returned pivot is a
        // row offset from k, as its use below shows.
        auto pivots = dec::factor_lu_panel(panel, k, kb, n, perm, sign);
        ASSERT_TRUE(pivots.ok()) << pivots.error().message();
        ASSERT_EQ(pivots->size(), kb);
        for (std::size_t r = 0; r < n - k; ++r)
            for (std::size_t c = 0; c < kb; ++c) work[(k + r) * n + k + c] = panel[r * kb + c];
        // The panel already holds its exchanged rows, so the same exchanges are applied, in order,
        // to every column outside it on both sides.
        for (std::size_t j = 0; j < n; ++j) {
            if (j >= k && j < k + kb) continue;
            for (std::size_t e = 0; e < kb; ++e) std::swap(work[(k + e) * n + j], work[(k + (*pivots)[e]) * n + j]);
        }
        // Solves the block row of U against the panel's unit lower triangle by forward
        // substitution. Row k needs no change, since L's diagonal is 1.
        for (std::size_t j = k + kb; j < n; ++j)
            for (std::size_t l = 1; l < kb; ++l) {
                float sum = 0.0f;
                for (std::size_t m = 0; m < l; ++m) sum += work[(k + l) * n + k + m] * work[(k + m) * n + j];
                work[(k + l) * n + j] -= sum;
            }
        // Trailing update: subtracts L21 times U12 from every entry below and to the right of the
        // panel.
        for (std::size_t i = k + kb; i < n; ++i)
            for (std::size_t j = k + kb; j < n; ++j) {
                float sum = 0.0f;
                for (std::size_t l = 0; l < kb; ++l) sum += work[i * n + k + l] * work[(k + l) * n + j];
                work[i * n + j] -= sum;
            }
    }
    // perm must be a permutation of 0 to n - 1.
    std::vector<std::size_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    int exchanges = 0;
    // Each swap puts one element in its home slot, so exchanges counts transpositions. For perm
    // {1, 2, 0} it is 2, which is even, so sign must be 1.
    std::vector<std::size_t> cycle = perm;
    for (std::size_t i = 0; i < n; ++i)
        while (cycle[i] != i) {
            std::swap(cycle[i], cycle[cycle[i]]);
            ++exchanges;
        }
    EXPECT_EQ(sign, exchanges % 2 == 0 ? 1 : -1);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // L is unit lower and U is upper, so the sum runs only to min(i, j), with 1 standing
            // in for L's diagonal. Row i of L U must match row perm[i] of the original.
            double lu = 0.0;
            for (std::size_t l = 0; l <= std::min(i, j); ++l)
                lu += (l == i ? 1.0 : double(work[i * n + l])) * double(work[l * n + j]);
            worst = std::max(worst, std::fabs(lu - double(a[perm[i] * n + j])));
            if (j < i) ASSERT_LE(std::fabs(work[i * n + j]), 1.0f);  // partial pivoting bounds L
        }
    EXPECT_LT(worst, 1e-3);
}

TEST(LuPanel, BlockedStepsReproduceTheMatrix) {
    expect_blocked_steps_reproduce(random_matrix(200, 200, 7), 200);
    // Invertible, with every leading block of the first panel zero: its
    // pivots come from below the diagonal block.
    constexpr std::size_t n = 130;
    std::vector<float> shifted(n * n, 0.0f);
    // Row i has its 1 in column (i + 64) mod 130, so columns 0 to 63 are nonzero only in rows 66
    // to 129.
    for (std::size_t i = 0; i < n; ++i) shifted[i * n + (i + 64) % n] = 1.0f;
    expect_blocked_steps_reproduce(shifted, n);
}

TEST(SplitPackedLu, SeparatesFactors) {
    // An order-0 matrix splits into two empty factors.
    auto empty = dec::split_packed_lu({}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->first.empty() && empty->second.empty());
    std::vector<float> eight(8, 1.0f);
    EXPECT_EQ(dec::split_packed_lu(eight, 3).error(), TarvokError::host_length_mismatch(9, 8));
    const std::vector<float> packed{1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto split = dec::split_packed_lu(packed, 3);
    ASSERT_TRUE(split.ok());
    // L takes the strict lower part with a unit diagonal, and U takes the diagonal and everything
    // above it.
    EXPECT_EQ(split->first, (std::vector<float>{1, 0, 0, 4, 1, 0, 7, 8, 1}));
    EXPECT_EQ(split->second, (std::vector<float>{1, 2, 3, 0, 5, 6, 0, 0, 9}));
}

// ---- QR ---------------------------------------------------------------------

// Q R in double from a factored m x n panel.
std::vector<double> reassemble_qr(const std::vector<float>& packed, const dec::PanelReflectors& refl,
                                  std::size_t m, std::size_t n) {
    // Starts from R, the upper triangle of the top n rows, with zeros below it.
    std::vector<double> x(m * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = i; c < n; ++c) x[i * n + c] = packed[i * n + c];
    // Applies the reflectors from last to first, building Q R with Q the product of the reflectors
    // in increasing order. Reflector j has heads[j] in row j and the packed column below the
    // diagonal as its tail. It subtracts betas[j] times its dot product with each column, times
    // itself.
    for (std::size_t j = n; j-- > 0;) {
        for (std::size_t c = 0; c < n; ++c) {
            double d = double(refl.heads[j]) * x[j * n + c];
            for (std::size_t i = j + 1; i < m; ++i) d += double(packed[i * n + j]) * x[i * n + c];
            d *= refl.betas[j];
            x[j * n + c] -= refl.heads[j] * d;
            for (std::size_t i = j + 1; i < m; ++i) x[i * n + c] -= double(packed[i * n + j]) * d;
        }
    }
    return x;
}

// Largest absolute difference divided by the largest absolute entry of the reference.
double relative_error(const std::vector<double>& got, const std::vector<float>& want) {
    double err = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        err = std::max(err, std::fabs(got[i] - want[i]));
        norm = std::max(norm, std::fabs(double(want[i])));
    }
    return err / norm;
}

TEST(QrPanel, SmallCases) {
    std::vector<float> column{3, 4};
    // The norm of [3, 4] is 5, and R takes the sign opposite to 3, so R = -5. The head is 3 - (-5)
    // = 8, the tail 4 stays, and beta = 2 / (8^2 + 4^2) = 0.025.
    auto r = dec::panel_qr_packed(column, 2, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(column, (std::vector<float>{-5, 4}));
    EXPECT_EQ(r->heads, std::vector<float>{8});
    EXPECT_EQ(r->betas, std::vector<float>{0.025f});

    // With a zero leading entry, R comes out as +5.
    std::vector<float> zero_diagonal{0, 3, 4};
    ASSERT_TRUE(dec::panel_qr_packed(zero_diagonal, 3, 1).ok());
    EXPECT_EQ(zero_diagonal[0], 5.0f);

    // The second column is all zeros, so its norm is zero.
    std::vector<float> zeros{1, 0, 2, 0, 3, 0};
    auto deficient = dec::panel_qr_packed(zeros, 3, 2);
    ASSERT_FALSE(deficient.ok());
    EXPECT_EQ(deficient.error().text(), "QR pivot column 1 has zero norm: matrix is rank-deficient");

    // A 2 by 3 panel has fewer rows than columns and is refused.
    std::vector<float> wide(6, 1.0f);
    EXPECT_EQ(dec::panel_qr_packed(wide, 2, 3).error().text(), "QR panel requires m \xE2\x89\xA5 n, got [2, 3]");
}

TEST(QrPanel, RandomPanelsReassemble) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // 200 by 32 panels from three seeds must reassemble to within 1e-5 of their largest entry.
        const std::vector<float> a = random_matrix(200, 32, seed);
        std::vector<float> packed = a;
        auto refl = dec::panel_qr_packed(packed, 200, 32);
        ASSERT_TRUE(refl.ok());
        EXPECT_LT(relative_error(reassemble_qr(packed, *refl, 200, 32), a), 1e-5) << seed;
    }
}

// Entries whose squares overflow or underflow a float still factor, through
// a column scaled by a power of two; so do entries whose squares are
// subnormal, where 2 / w would overflow to infinity.
TEST(QrPanel, ExtremeMagnitudesAreScaled) {
    // Squares of entries up to 1e20 and 1e30 exceed the float maximum of about 3.4e38. Squares of
    // entries up to 1e-21 are subnormal, and those up to 1e-25 underflow to zero.
    for (const float scale : {1e20f, 1e-21f, 1e-25f, 1e30f}) {
        std::vector<float> a = random_matrix(40, 4, 11);
        for (float& v : a) v *= scale;
        std::vector<float> packed = a;
        auto refl = dec::panel_qr_packed(packed, 40, 4);
        ASSERT_TRUE(refl.ok()) << scale << ": " << refl.error().message();
        for (float v : packed) ASSERT_TRUE(std::isfinite(v)) << scale;
        EXPECT_LT(relative_error(reassemble_qr(packed, *refl, 40, 4), a), 1e-5) << scale;
    }
    // The norm of [3e20, 4e20] is 5e20, though each square overflows a float.
    std::vector<float> big{3e20f, 4e20f};
    ASSERT_TRUE(dec::panel_qr_packed(big, 2, 1).ok());
    EXPECT_FLOAT_EQ(big[0], -5e20f);
    // The sum of squares, 2e38, fits; h squared, near 5.8e38, does not.
    std::vector<float> near{1e19f, 1e19f};
    auto near_refl = dec::panel_qr_packed(near, 2, 1);
    ASSERT_TRUE(near_refl.ok());
    EXPECT_FLOAT_EQ(near[0], -1.41421356e19f);
    EXPECT_GT(near_refl->betas[0], 0.0f);
    // The squares 9e-50 and 16e-50 underflow, yet the norm comes out as 5e-25.
    std::vector<float> tiny{3e-25f, 4e-25f};
    ASSERT_TRUE(dec::panel_qr_packed(tiny, 2, 1).ok());
    EXPECT_FLOAT_EQ(tiny[0], -5e-25f);
}

// Columns graded over many orders of magnitude: v·a of a large column with a
// large reflector overflows unless the reflector is formed in scaled units.
TEST(QrPanel, GradedColumnsStayFinite) {
    std::vector<std::pair<std::vector<float>, std::size_t>> panels;  // values, columns
    // A 3 by 3 panel whose columns have magnitudes 1, 1e10 and 1e30 with mixed signs.
    panels.push_back({{1, 1e10f, 1e30f, 1, -1e10f, 1e30f, 1, 1e10f, -1e30f}, 3});
    // With low 0, column j is scaled from 1 up to 1e20; with low -20, from 1e-20 up to 1e20, in
    // even steps of the exponent.
    for (const double low : {0.0, -20.0}) {
        std::vector<float> a = random_matrix(64, 32, 4);
        for (std::size_t i = 0; i < 64; ++i)
            for (std::size_t j = 0; j < 32; ++j)
                a[i * 32 + j] *= static_cast<float>(std::pow(10.0, low + (20.0 - low) * double(j) / 31.0));
        panels.push_back({std::move(a), 32});
    }
    for (const auto& [a, n] : panels) {
        const std::size_t m = a.size() / n;
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        std::vector<float> packed = a;
        auto refl = dec::panel_qr_packed(packed, m, n);
        ASSERT_TRUE(refl.ok()) << refl.error().message();
        for (float v : packed) ASSERT_TRUE(std::isfinite(v));
        for (std::size_t k = 0; k < n; ++k) ASSERT_TRUE(std::isfinite(refl->heads[k]) && std::isfinite(refl->betas[k]));
        // The relative error divided by n times the float epsilon, 2^-23, must stay at most 30.
        EXPECT_LE(relative_error(reassemble_qr(packed, *refl, m, n), a) / (double(n) * 1.1920928955078125e-07), 30.0);
    }
}

// ---- Cholesky ---------------------------------------------------------------

TEST(CholeskyPanel, FactorsAndRefusesPivots) {
    // L00 = 2, L10 = 2 / 2 = 1 and L11 = sqrt(5 - 1) = 2, and the upper entry is zeroed.
    std::vector<float> spd{4, 2, 2, 5};
    ASSERT_TRUE(dec::panel_cholesky_packed(spd, 2).ok());
    EXPECT_EQ(spd, (std::vector<float>{2, 0, 1, 2}));

    // L00 = 2 and L10 = 1, leaving 1 - 1 = 0 for the second pivot.
    std::vector<float> semi{4, 2, 2, 1};
    auto r = dec::panel_cholesky_packed(semi, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "Cholesky panel factorisation failed: pivot 1 is not positive (0); matrix is not positive-definite");

    // Finite, symmetric, but L20 overflows and inf * 0 makes the last pivot NaN.
    std::vector<float> overflow{1e-38f, 0, 1e20f, 0, 1, 0, 1e20f, 0, 1};
    auto nan = dec::panel_cholesky_packed(overflow, 3);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().text(),
              "Cholesky panel factorisation failed: pivot 2 is not positive (NaN); matrix is not positive-definite");
}

TEST(CholeskyPanel, LowerRowsSolveAgainstTheBlock) {
    // A 100 by 64 panel: the top 64 rows hold the diagonal block, and the other 36 rows are solved
    // against it.
    constexpr std::size_t n = 100, kb = 64;
    const pellam_ops_test::Dense spd = pellam_ops_test::spd(n, 5);
    std::vector<float> panel(n * kb);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < kb; ++c) panel[r * kb + c] = spd(r, c);
    // The call passes the panel, its width and the number of rows below the block.
    ASSERT_TRUE(dec::factor_cholesky_panel(panel, kb, n - kb).ok());
    double worst = 0.0;
    // Checks L times L-transposed against A in the panel's columns, over the lower part only (j <=
    // i), with each error scaled by the matching diagonal entry of A.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < kb && j <= i; ++j) {
            double s = 0.0;
            for (std::size_t l = 0; l <= j; ++l) s += double(panel[i * kb + l]) * panel[j * kb + l];
            worst = std::max(worst, std::fabs(s - spd(i, j)) / spd(j, j));
        }
    EXPECT_LT(worst, 1e-5);
    // The block's upper triangle must be exactly zero.
    for (std::size_t i = 0; i < kb; ++i)
        for (std::size_t j = i + 1; j < kb; ++j) ASSERT_EQ(panel[i * kb + j], 0.0f);
}

}  // namespace
