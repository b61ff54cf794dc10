/*
 * Tests the dispatched level-one kernels on each instance: dot, axpy, both rotation forms, maximum
 * magnitude, and row-wise and batched axpy. Results are compared bit for bit with scalar
 * references that repeat each kernel's rounding order. Each parameterised suite runs under the
 * PerInstance fixture, which forces the instance for the test and clears it afterwards. Lengths
 * sit around multiples of the lane count L so that the block, whole-vector and tail paths all
 * occur. GuardedFloats buffers make any access past the end fault, and the status tables check
 * that bad or overflowing shapes return FAILED and leave outputs untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "test_support.hpp"
#include "zintra_simd/dispatch/axpy.hpp"
#include "zintra_simd/dispatch/dot.hpp"
#include "zintra_simd/dispatch/max_abs.hpp"
#include "zintra_simd/dispatch/rotate.hpp"

namespace {

using namespace zintra_test;
using zintra_simd::dispatch::axpy::dispatch_axpy;
using zintra_simd::dispatch::axpy::dispatch_axpy_rows;
using zintra_simd::dispatch::axpy::dispatch_axpy_rows_batch;
using zintra_simd::dispatch::dot::dispatch_dot;
using zintra_simd::dispatch::max_abs::dispatch_max_abs;
using zintra_simd::dispatch::rotate::dispatch_rotate;
using zintra_simd::dispatch::rotate::dispatch_rotate_tau;

// The dot product in the kernel's order: lane chains over blocks of four
// vectors, folded, then the remaining vectors, the tree, and a scalar tail.
float reference_dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t lanes) {
    const std::size_t n = a.size();
    // Example with lanes 4 and n 21: blocks_end is 16 and vectors_end is 20, giving one block, one
    // more whole vector at 16..19 and one tail element.
    const std::size_t blocks_end = n - n % (4 * lanes);
    const std::size_t vectors_end = n - n % lanes;
    std::vector<float> v(lanes, 0.0f);
    // any records whether v holds partial sums yet; with no whole vector at all, s starts from
    // 0.0f and only the tail adds to it.
    bool any = false;
    if (blocks_end > 0) {
        for (std::size_t l = 0; l < lanes; ++l) {
            float acc[4];
            // The first block's four vectors seed the accumulators with rounded products rather
            // than a fused add onto zero; ExactlyFourVectorsUsesPlainProducts depends on this.
            for (std::size_t j = 0; j < 4; ++j) acc[j] = a[j * lanes + l] * b[j * lanes + l];
            // Each later block adds one fused multiply-add per accumulator, so accumulator j
            // collects vector j of every block.
            for (std::size_t i = 4 * lanes; i < blocks_end; i += 4 * lanes) {
                for (std::size_t j = 0; j < 4; ++j) {
                    acc[j] = std::fmaf(a[i + j * lanes + l], b[i + j * lanes + l], acc[j]);
                }
            }
            v[l] = ((acc[0] + acc[1]) + acc[2]) + acc[3];
        }
        any = true;
    }
    for (std::size_t i = blocks_end; i < vectors_end; i += lanes) {
        // A vector after the blocks either starts v with plain products, when there were no
        // blocks, or fuses onto the folded lane sums.
        for (std::size_t l = 0; l < lanes; ++l) v[l] = any ? std::fmaf(a[i + l], b[i + l], v[l]) : a[i + l] * b[i + l];
        any = true;
    }
    // The tail elements are added after the tree, each with a separately rounded product and sum.
    float s = any ? reduce_tree(v.data(), lanes) : 0.0f;
    for (std::size_t i = vectors_end; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

// y + alpha * x: fused over whole vectors, rounded twice in the tail.
std::vector<float> reference_axpy(const std::vector<float>& x, std::vector<float> y, float alpha, std::size_t lanes) {
    // Elements before vectors_end get one rounding through fmaf, and the tail rounds the product
    // and then the sum; with lanes 8 and size 19, vectors_end is 16, so indices 16..18 are rounded
    // twice.
    const std::size_t vectors_end = x.size() - x.size() % lanes;
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = i < vectors_end ? std::fmaf(x[i], alpha, y[i]) : (x[i] * alpha) + y[i];
    return y;
}

// The detected instance must be the first of Avx512f, Avx2Fma and Portable that instance_supported
// accepts, and a ScopedInstance forces Portable only while it lives.
TEST(Dispatch, ChoosesTheWidestSupportedInstanceAndForcingIsUndone) {
    namespace dispatch = zintra_simd::dispatch;
    const Instance detected = dispatch::detected_instance();
    const Instance widest = dispatch::instance_supported(Instance::Avx512f)   ? Instance::Avx512f
                            : dispatch::instance_supported(Instance::Avx2Fma) ? Instance::Avx2Fma
                                                                              : Instance::Portable;
    EXPECT_EQ(detected, widest);
    EXPECT_EQ(dispatch::active_instance(), detected);
    {
        dispatch::testing::ScopedInstance portable(Instance::Portable);
        EXPECT_TRUE(portable.forced());
        EXPECT_EQ(dispatch::active_instance(), Instance::Portable);
    }
    // Leaving the block destroys the ScopedInstance, which must restore the detected instance.
    EXPECT_EQ(dispatch::active_instance(), detected);
}

using Dot = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Dot);

TEST_P(Dot, MatchesTheKernelOrderBitForBit) {
    const std::size_t L = lanes();
    // Lengths cover empty, tail-only, just below and at one vector, exact blocks and blocks with
    // remainders; 8L + 2L + 1 gives two blocks, two extra vectors and one tail element.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, L - 1, L, L + 3, 3 * L, 4 * L, 4 * L + 1,
                          5 * L, 7 * L + 5, 8 * L, 8 * L + 2 * L + 1, std::size_t{1000}, std::size_t{4099}}) {
        // a and b use different seeds, so their elements are not paired copies of each other.
        const auto a = random_floats(n, 1 + n);
        const auto b = random_floats(n, 1000 + n);
        const auto got = dispatch_dot(a.data(), a.size(), b.data(), b.size());
        ASSERT_EQ(got.status, DONE) << n;
        EXPECT_TRUE(same_float(got.value, reference_dot(a, b, L))) << "n = " << n;
    }
}

TEST_P(Dot, EmptyIsPositiveZeroAndUnequalLengthsFail) {
    const auto empty = dispatch_dot(nullptr, 0, nullptr, 0);
    EXPECT_EQ(empty.status, DONE);
    // Comparing the bit pattern with 0 tells +0 from -0, which a float comparison with 0.0f would
    // not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(empty.value), 0u);
    const std::vector<float> a(5, 1.0f), b(4, 1.0f);
    // Lengths 5 and 4 differ, so only the FAILED status is checked, not the value.
    EXPECT_EQ(dispatch_dot(a.data(), a.size(), b.data(), b.size()).status, FAILED);
}

TEST_P(Dot, ExactlyFourVectorsUsesPlainProducts) {
    // With one block each lane's sum is a rounded product; a fused step
    // would keep the low bits of (1 + e)^2 that rounding drops.
    const std::size_t n = 4 * lanes();
    // e = 2^-12 makes each square 1 + 2^-11 + 2^-24, and the last term rounds away in a float
    // product.
    const float e = std::ldexp(1.0f, -12);
    const std::vector<float> a(n, 1.0f + e);
    const auto got = dispatch_dot(a.data(), n, a.data(), n);
    EXPECT_TRUE(same_float(got.value, reference_dot(a, a, lanes())));
}

TEST_P(Dot, ReadsNothingPastTheEnd) {
    // Each length leaves a partial tail (1, L + 1, 4L + 3), so a full-vector read past n would hit
    // the guard page and crash instead of returning DONE.
    for (std::size_t n : {std::size_t{1}, lanes() + 1, 4 * lanes() + 3}) {
        GuardedFloats a(random_floats(n, 3));
        GuardedFloats b(random_floats(n, 4));
        EXPECT_EQ(dispatch_dot(a.data(), n, b.data(), n).status, DONE);
    }
}

using Axpy = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Axpy);

TEST_P(Axpy, FusedInWholeVectorsRoundedTwiceInTheTail) {
    const std::size_t L = lanes();
    // Lengths cover empty, a pure tail, one vector, just below a block, and a block plus a vector
    // plus a tail.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, L, 4 * L - 1, 4 * L + L + 2, std::size_t{1001}}) {
        const auto x = random_floats(n, 10 + n);
        const auto y0 = random_floats(n, 20 + n);
        // y is guarded so that a write past n faults, while x only needs to be read.
        GuardedFloats y(y0);
        ASSERT_EQ(dispatch_axpy(x.data(), n, y.data(), n, -0.7f), DONE);
        EXPECT_TRUE(same_floats(y.values(), reference_axpy(x, y0, -0.7f, L))) << "n = " << n;
    }
}

TEST_P(Axpy, UnequalLengthsFailAndLeaveYAlone) {
    const std::vector<float> x(9, 1.0f);
    std::vector<float> y(8, 2.0f);
    EXPECT_EQ(dispatch_axpy(x.data(), x.size(), y.data(), y.size(), 1.0f), FAILED);
    // On FAILED, y must keep every original value.
    EXPECT_EQ(y, std::vector<float>(8, 2.0f));
    // Null pointers with length zero are accepted and return DONE.
    EXPECT_EQ(dispatch_axpy(nullptr, 0, nullptr, 0, 1.0f), DONE);
}

// Runs axpy on each supported instance through on_each_instance; with no tail every element gets
// exactly one fused operation, so all instances must give identical bits.
TEST(AxpyAcrossInstances, WholeVectorsGiveTheSameBitsEverywhere) {
    // 16 * 13 elements are whole vectors for 4, 8 and 16 lanes alike.
    const std::size_t n = 16 * 13;
    const auto x = random_floats(n, 5);
    const auto y0 = random_floats(n, 6);
    const auto results = on_each_instance([&] {
        auto y = y0;
        EXPECT_EQ(dispatch_axpy(x.data(), n, y.data(), n, 1.3f), DONE);
        return y;
    });
    // Each result is compared with the first one, so with a single supported instance the check is
    // trivial.
    for (const auto& r : results) EXPECT_TRUE(same_floats(r, results.front()));
}

using Rotate = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Rotate);

TEST_P(Rotate, GivesTheBitsOfThePlainLoop) {
    const std::size_t L = lanes();
    // tau = s / (1 + c) = -0.6 / 1.8 feeds the second form, which takes (s, tau) in place of (c,
    // s).
    const float c = 0.8f, s = -0.6f, tau = s / (1.0f + c);
    // Each form: the kernel and the plain loop it must match bit for bit.
    struct Form {
        const char* name;
        std::uint8_t (*kernel)(float*, std::size_t, float*, std::size_t, float, float);
        float first, second;
        float (*new_x)(float, float, float, float);
        float (*new_y)(float, float, float, float);
    };
    // Each pair of lambdas is the scalar expression, in its exact operand order, that the kernel
    // must reproduce for the new x and the new y.
    const Form forms[] = {
        {"c, s", dispatch_rotate, c, s, [](float x, float y, float c, float s) { return c * x - s * y; },
         [](float x, float y, float c, float s) { return y * c + x * s; }},
        {"s, tau", dispatch_rotate_tau, s, tau, [](float x, float y, float s, float t) { return x - s * (y + t * x); },
         [](float x, float y, float s, float t) { return y + s * (x - t * y); }},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        for (std::size_t n : {std::size_t{0}, std::size_t{3}, L, 4 * L + L + 2, std::size_t{1001}}) {
            const auto x0 = random_floats(n, 30 + n);
            const auto y0 = random_floats(n, 40 + n);
            GuardedFloats x(x0), y(y0);
            ASSERT_EQ(f.kernel(x.data(), n, y.data(), n, f.first, f.second), DONE);
            std::vector<float> want_x(n), want_y(n);
            // Both wanted values come from the original x0 and y0, so the kernel must compute the
            // new y from the old x, not the updated one.
            for (std::size_t i = 0; i < n; ++i) {
                want_x[i] = f.new_x(x0[i], y0[i], f.first, f.second);
                want_y[i] = f.new_y(x0[i], y0[i], f.first, f.second);
            }
            EXPECT_TRUE(same_floats(x.values(), want_x)) << "n = " << n;
            EXPECT_TRUE(same_floats(y.values(), want_y)) << "n = " << n;
        }
        // Lengths 4 and 5 differ: the kernel must return FAILED and change neither array.
        std::vector<float> a(4, 1.0f), b(5, 2.0f);
        EXPECT_EQ(f.kernel(a.data(), a.size(), b.data(), b.size(), f.first, f.second), FAILED);
        EXPECT_EQ(a, std::vector<float>(4, 1.0f));
        EXPECT_EQ(b, std::vector<float>(5, 2.0f));
    }
}

using MaxAbs = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(MaxAbs);

TEST_P(MaxAbs, FindsTheFirstLargestMagnitudeAndPassesOverNaN) {
    const std::size_t L = lanes();
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, L, 2 * L + 3, 4 * L + 1, std::size_t{1001}}) {
        auto values = random_floats(n, 50 + n);
        // Every seventh element from index 0 becomes NaN; the reference loop passes over them
        // because fabs(NaN) > best is false.
        for (std::size_t i = 0; i < n; i += 7) values[i] = NAN;
        // Ties: the same magnitude twice, the later one negative.
        if (n > 4) values[n - 1] = -(values[n / 2] = 9.0f);
        // want defaults to n, the index expected when no element has a magnitude above zero, as
        // with empty input.
        std::size_t want = n;
        float best = 0.0f;
        // The strict > keeps the first index among equal magnitudes, and NaN never wins a
        // comparison.
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(values[i]) > best) best = std::fabs(values[i]), want = i;
        GuardedFloats x(values);
        const auto got = dispatch_max_abs(x.data(), n);
        EXPECT_EQ(got.status, DONE);
        EXPECT_EQ(got.index, want) << "n = " << n;
    }
    const std::vector<float> zeros{0.0f, -0.0f, NAN, 0.0f, 0.0f};
    // Zeros of either sign and NaN give no magnitude above 0, so the expected index is the size,
    // 5.
    EXPECT_EQ(dispatch_max_abs(zeros.data(), zeros.size()).index, zeros.size());
}

using AxpyRows = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(AxpyRows);

// From the cases, y must cover (rows - 1) * stride + cols elements, stride must be at least cols,
// alpha needs rows elements and x needs cols; exact fit needs 4 + 2 * 6 = 16.
TEST_P(AxpyRows, StatusTable) {
    struct Case {
        const char* what;
        std::size_t alpha_len, x_len, y_len, y_stride, rows, cols;
        std::uint8_t status;
    };
    // Overflow cases: 2 * (HUGE_SIZE / 2 + 1) exceeds size_t, and (HUGE_SIZE - 2) + 4 wraps when
    // the columns are added to one stride step.
    const Case cases[] = {
        {"no rows, empty spans", 0, 0, 0, 0, 0, 5, DONE},
        {"no columns", 0, 0, 0, 0, 3, 0, DONE},
        {"exact fit", 3, 4, 4 + 2 * 6, 6, 3, 4, DONE},
        {"stride below cols", 3, 4, 100, 3, 3, 4, FAILED},
        {"y one short", 3, 4, 4 + 2 * 6 - 1, 6, 3, 4, FAILED},
        {"alpha short", 2, 4, 100, 6, 3, 4, FAILED},
        {"x short", 3, 3, 100, 6, 3, 4, FAILED},
        {"stride product overflows", 3, 4, 100, HUGE_SIZE / 2 + 1, 3, 4, FAILED},
        {"extent sum overflows", 2, 4, 100, HUGE_SIZE - 2, 2, 4, FAILED},
    };
    std::vector<float> alpha(8, 0.5f), x(8, 1.0f), y(128, 3.0f);
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch_axpy_rows(alpha.data(), c.alpha_len, x.data(), c.x_len, y.data(), c.y_len, c.y_stride,
                                     c.rows, c.cols),
                  c.status)
            << c.what;
        // On failure or an empty shape, y must be left untouched; DONE cases are only reset.
        if (c.status == FAILED || c.rows == 0 || c.cols == 0) {
            EXPECT_EQ(y, std::vector<float>(128, 3.0f)) << c.what;
        }
        // Resets y so that each case starts from all 3.0f.
        std::fill(y.begin(), y.end(), 3.0f);
    }
}

// Rows are cols + 3 apart, so the three gap elements after each row but the last must keep their
// values; y ends at the last row's last column, so the guard page catches any write past it.
TEST_P(AxpyRows, EachRowLikeAxpyAndGapsUntouched) {
    const std::size_t L = lanes();
    for (std::size_t cols : {std::size_t{1}, L - 1, L, 2 * L + 3}) {
        const std::size_t rows = 5, stride = cols + 3;
        const auto alpha = random_floats(rows, 30);
        const auto x = random_floats(cols, 31);
        auto y0 = random_floats(stride * (rows - 1) + cols, 32);
        GuardedFloats y(y0);
        ASSERT_EQ(dispatch_axpy_rows(alpha.data(), rows, x.data(), cols, y.data(), y.size(), stride, rows, cols), DONE);
        auto want = y0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::vector<float> row(y0.begin() + r * stride, y0.begin() + r * stride + cols);
            // Each row is expected to equal reference_axpy of x into that row with alpha[r], so
            // the tail split falls at cols - cols % L within every row.
            const auto updated = reference_axpy(x, row, alpha[r], L);
            std::copy(updated.begin(), updated.end(), want.begin() + r * stride);
        }
        EXPECT_TRUE(same_floats(y.values(), want)) << "cols = " << cols;
    }
}

using AxpyRowsBatch = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(AxpyRowsBatch);

TEST_P(AxpyRowsBatch, StatusTable) {
    struct Case {
        const char* what;
        std::size_t coeff_len, b_len, c_len, c_stride, rows, depth, cols;
        std::uint8_t status;
    };
    // rows 3, depth 2, cols 4, stride 6: coeffs 6, b 8, c 4 + 2 * 6 = 16.
    const Case cases[] = {
        {"no depth", 0, 0, 0, 0, 3, 0, 4, DONE},
        {"no rows", 0, 0, 0, 0, 0, 2, 4, DONE},
        {"no columns", 0, 0, 0, 0, 3, 2, 0, DONE},
        {"exact fit", 6, 8, 16, 6, 3, 2, 4, DONE},
        {"c one short", 6, 8, 15, 6, 3, 2, 4, FAILED},
        {"stride below cols", 6, 8, 16, 3, 3, 2, 4, FAILED},
        {"coefficients short", 5, 8, 16, 6, 3, 2, 4, FAILED},
        {"b short", 6, 7, 16, 6, 3, 2, 4, FAILED},
        {"rows times depth overflows", 6, 8, 16, 6, HUGE_SIZE / 2, 3, 4, FAILED},
        {"depth times cols overflows", 6, 8, 16, 6, 3, HUGE_SIZE / 2, 4, FAILED},
        {"stride product overflows", 6, 8, 16, HUGE_SIZE / 2 + 1, 3, 2, 4, FAILED},
        {"extent sum overflows", 6, 8, 16, HUGE_SIZE - 2, 2, 2, 4, FAILED},
    };
    std::vector<float> coeffs(16, 0.5f), b(16, 1.0f), c(64, 3.0f);
    for (const auto& t : cases) {
        EXPECT_EQ(dispatch_axpy_rows_batch(coeffs.data(), t.coeff_len, b.data(), t.b_len, c.data(), t.c_len,
                                           t.c_stride, t.rows, t.depth, t.cols),
                  t.status)
            << t.what;
        // On failure or any zero dimension, c must be left untouched.
        if (t.status == FAILED || t.depth == 0 || t.rows == 0 || t.cols == 0) {
            EXPECT_EQ(c, std::vector<float>(64, 3.0f)) << t.what;
        }
        std::fill(c.begin(), c.end(), 3.0f);
    }
}

// Each output element is expected to be one chain over p = 0..depth-1 in ascending order, fused in
// whole-vector columns and rounded twice per step in tail columns.
TEST_P(AxpyRowsBatch, OneChainPerElementInAscendingDepth) {
    const std::size_t L = lanes();
    for (std::size_t cols : {std::size_t{2}, L, 3 * L + 1}) {
        const std::size_t rows = 3, depth = 4, stride = cols + 2;
        const auto coeffs = random_floats(depth * rows, 40);
        const auto b = random_floats(depth * cols, 41);
        const auto c0 = random_floats(stride * (rows - 1) + cols, 42);
        GuardedFloats c(c0);
        ASSERT_EQ(dispatch_axpy_rows_batch(coeffs.data(), coeffs.size(), b.data(), b.size(), c.data(), c.size(),
                                           stride, rows, depth, cols),
                  DONE);
        auto want = c0;
        // With cols 3L + 1, vectors_end is 3L, so only the last column takes the twice-rounded
        // path.
        const std::size_t vectors_end = cols - cols % L;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                // s starts from c's existing value, so the batch accumulates into c rather than
                // overwriting it.
                float s = want[i * stride + j];
                for (std::size_t p = 0; p < depth; ++p) {
                    // The coefficients are depth-major: row i's coefficient for step p is at p *
                    // rows + i, and row p of b starts at p * cols.
                    const float cf = coeffs[p * rows + i], bv = b[p * cols + j];
                    s = j < vectors_end ? std::fmaf(bv, cf, s) : (cf * bv) + s;
                }
                want[i * stride + j] = s;
            }
        }
        EXPECT_TRUE(same_floats(c.values(), want)) << "cols = " << cols;
    }
}

}  // namespace
