/*
 * Single-precision level-1 kernels (dot, axpy with its per-row and batched forms, two rotations,
 * and a largest-magnitude search) written once against the interface K, which supplies LANES, the
 * vector type and its operations. Each kernel walks whole L-float vectors with unaligned loads and
 * stores, then handles the last n % L elements in a scalar loop, so no access goes past the given
 * length. All kernels except max_abs check their lengths first and fail before reading or writing
 * anything. The kernels share no state.
 */
#pragma once
// Level-1 kernels, written once over the instruction-set interface.

#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "zintra_simd_core/view.hpp"

namespace zintra_simd::dispatch::dot {

template <SimdKernel K>
DotResult dispatch_dot_kernel(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
    if (zintra_simd_core::view::check_lengths_equal(a_len, b_len) != STATUS_DONE) return {STATUS_FAILED, 0.0f};
    constexpr std::size_t L = K::LANES;
    const std::size_t n = a_len;
    const std::size_t blocks_end = n - n % (4 * L);
    const std::size_t vectors_end = n - n % L;
    typename K::Vec v = K::zero();
    bool any_vector = false;
    if (blocks_end > 0) {
        // The first block starts each chain with a plain product.
        typename K::Vec acc0 = K::mul(K::load_unaligned(a), K::load_unaligned(b));
        typename K::Vec acc1 = K::mul(K::load_unaligned(a + L), K::load_unaligned(b + L));
        typename K::Vec acc2 = K::mul(K::load_unaligned(a + 2 * L), K::load_unaligned(b + 2 * L));
        typename K::Vec acc3 = K::mul(K::load_unaligned(a + 3 * L), K::load_unaligned(b + 3 * L));
        for (std::size_t i = 4 * L; i < blocks_end; i += 4 * L) {
            acc0 = K::fmadd(K::load_unaligned(a + i), K::load_unaligned(b + i), acc0);
            acc1 = K::fmadd(K::load_unaligned(a + i + L), K::load_unaligned(b + i + L), acc1);
            acc2 = K::fmadd(K::load_unaligned(a + i + 2 * L), K::load_unaligned(b + i + 2 * L), acc2);
            acc3 = K::fmadd(K::load_unaligned(a + i + 3 * L), K::load_unaligned(b + i + 3 * L), acc3);
        }
        v = K::add(K::add(K::add(acc0, acc1), acc2), acc3);
        any_vector = true;
    }
    for (std::size_t i = blocks_end; i < vectors_end; i += L) {
        const typename K::Vec av = K::load_unaligned(a + i);
        const typename K::Vec bv = K::load_unaligned(b + i);
        // When n < 4L no block ran, so the first single vector starts v with a plain product. For
        // example, L = 8 and n = 20 gives a mul for 0..7 and an fmadd for 8..15.
        v = any_vector ? K::fmadd(av, bv, v) : K::mul(av, bv);
        any_vector = true;
    }
    // If no vector was processed (n < L, including n = 0), the sum starts from 0.0f, so an empty
    // input returns 0.
    float s = any_vector ? K::sum_reduce(v) : 0.0f;
    for (std::size_t i = vectors_end; i < n; ++i) s = s + a[i] * b[i];
    return {STATUS_DONE, s};
}

}  // namespace zintra_simd::dispatch::dot

namespace zintra_simd::dispatch::axpy {

// Computes y += alpha * x elementwise: one fused multiply-add per element in the vector parts, and
// (x[i] * alpha) + y[i] for the last n % L elements. Elements are independent, so the four-vector
// unrolling changes only the access pattern, not which operations produce each element.
template <SimdKernel K>
std::uint8_t dispatch_axpy_kernel(const float* x, std::size_t x_len, float* y, std::size_t y_len, float alpha) {
    if (x_len != y_len) return STATUS_FAILED;
    constexpr std::size_t L = K::LANES;
    const std::size_t n = x_len;
    const std::size_t blocks_end = n - n % (4 * L);
    const std::size_t vectors_end = n - n % L;
    const typename K::Vec av = K::splat(alpha);
    for (std::size_t i = 0; i < blocks_end; i += 4 * L) {
        const typename K::Vec y0 = K::fmadd(K::load_unaligned(x + i), av, K::load_unaligned(y + i));
        const typename K::Vec y1 = K::fmadd(K::load_unaligned(x + i + L), av, K::load_unaligned(y + i + L));
        const typename K::Vec y2 = K::fmadd(K::load_unaligned(x + i + 2 * L), av, K::load_unaligned(y + i + 2 * L));
        const typename K::Vec y3 = K::fmadd(K::load_unaligned(x + i + 3 * L), av, K::load_unaligned(y + i + 3 * L));
        K::store_unaligned(y + i, y0);
        K::store_unaligned(y + i + L, y1);
        K::store_unaligned(y + i + 2 * L, y2);
        K::store_unaligned(y + i + 3 * L, y3);
    }
    for (std::size_t i = blocks_end; i < vectors_end; i += L) {
        K::store_unaligned(y + i, K::fmadd(K::load_unaligned(x + i), av, K::load_unaligned(y + i)));
    }
    for (std::size_t i = vectors_end; i < n; ++i) y[i] = (x[i] * alpha) + y[i];
    return STATUS_DONE;
}

// Row r of y (cols floats from r * y_stride) += alpha[r] * x.
template <SimdKernel K>
std::uint8_t dispatch_axpy_rows_kernel(const float* alpha, std::size_t alpha_len, const float* x, std::size_t x_len, float* y,
                       std::size_t y_len, std::size_t y_stride, std::size_t rows, std::size_t cols) {
    // Empty rows or cols succeed before any length check, and nothing is read.
    if (rows == 0 || cols == 0) return STATUS_DONE;
    std::size_t gap = 0;
    std::size_t needed = 0;
    // The last row starts at (rows - 1) * y_stride and needs cols more floats, and both steps are
    // checked for overflow. Example: rows 3, cols 5, y_stride 7 gives gap 14 and needed 19.
    if (__builtin_mul_overflow(rows - 1, y_stride, &gap)) return STATUS_FAILED;
    if (__builtin_add_overflow(cols, gap, &needed)) return STATUS_FAILED;
    // A stride below cols would make consecutive rows overlap, so it fails like a short buffer.
    if (y_stride < cols || alpha_len < rows || x_len < cols || y_len < needed) return STATUS_FAILED;
    constexpr std::size_t L = K::LANES;
    const std::size_t vectors_end = cols - cols % L;
    // Rows are processed one at a time, each with its own alpha[r] splatted. The same x is read
    // for every row, and the floats between rows are never accessed.
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = y + r * y_stride;
        const float ar = alpha[r];
        const typename K::Vec av = K::splat(ar);
        for (std::size_t j = 0; j < vectors_end; j += L) {
            K::store_unaligned(row + j, K::fmadd(K::load_unaligned(x + j), av, K::load_unaligned(row + j)));
        }
        for (std::size_t j = vectors_end; j < cols; ++j) row[j] = (x[j] * ar) + row[j];
    }
    return STATUS_DONE;
}

// C[i][j] (c[i * c_stride + j]) += sum over p < depth of
// coeffs[p * rows + i] * b[p * cols + j], the terms added in ascending p.
template <SimdKernel K>
std::uint8_t dispatch_axpy_rows_batch_kernel(const float* coeffs, std::size_t coeffs_len, const float* b, std::size_t b_len,
                             float* c, std::size_t c_len, std::size_t c_stride, std::size_t rows, std::size_t depth,
                             std::size_t cols) {
    using zintra_simd_core::view::BatchExtents;
    // The extents check has three outcomes, and only Fits reaches the loops.
    switch (zintra_simd_core::view::check_axpy_rows_batch_extents(coeffs_len, b_len, c_len, c_stride, rows, depth,
                                                                  cols)) {
        case BatchExtents::NothingToDo: return STATUS_DONE;
        case BatchExtents::Fails: return STATUS_FAILED;
        case BatchExtents::Fits: break;
    }
    constexpr std::size_t L = K::LANES;
    const std::size_t vectors_end = cols - cols % L;
    // For each row of C and each whole vector of columns, the accumulator starts from C and takes
    // depth fused steps in ascending p. coeffs is laid out with depth outermost (coeffs[p * rows +
    // i]), so one coefficient is splatted per step.
    for (std::size_t i = 0; i < rows; ++i) {
        float* row = c + i * c_stride;
        for (std::size_t j = 0; j < vectors_end; j += L) {
            typename K::Vec acc = K::load_unaligned(row + j);
            for (std::size_t p = 0; p < depth; ++p) {
                acc = K::fmadd(K::load_unaligned(b + p * cols + j), K::splat(coeffs[p * rows + i]), acc);
            }
            K::store_unaligned(row + j, acc);
        }
        // Columns past the last whole vector are summed one at a time in the same ascending p
        // order, starting from the value already in C.
        for (std::size_t j = vectors_end; j < cols; ++j) {
            float s = row[j];
            for (std::size_t p = 0; p < depth; ++p) s = (coeffs[p * rows + i] * b[p * cols + j]) + s;
            row[j] = s;
        }
    }
    return STATUS_DONE;
}

}  // namespace zintra_simd::dispatch::axpy

namespace zintra_simd::dispatch::rotate {

// (x, y) ← (c·x − s·y, y·c + x·s). Each product is rounded before the sum
// (c·x + (−s)·y is the same difference to the bit), so every instance gives
// the bits of the plain loop.
template <SimdKernel K>
std::uint8_t dispatch_rotate_kernel(float* x, std::size_t x_len, float* y, std::size_t y_len, float c, float s) {
    if (x_len != y_len) return STATUS_FAILED;
    constexpr std::size_t L = K::LANES;
    const std::size_t n = x_len;
    const std::size_t vectors_end = n - n % L;
    const typename K::Vec cv = K::splat(c);
    const typename K::Vec sv = K::splat(s);
    const typename K::Vec minus_sv = K::splat(-s);
    // Both new values are computed from the loaded xv and yv before either store, so the y update
    // uses the old x, as the scalar loop does through a and b.
    for (std::size_t i = 0; i < vectors_end; i += L) {
        const typename K::Vec xv = K::load_unaligned(x + i);
        const typename K::Vec yv = K::load_unaligned(y + i);
        K::store_unaligned(x + i, K::add(K::mul(cv, xv), K::mul(minus_sv, yv)));
        K::store_unaligned(y + i, K::add(K::mul(yv, cv), K::mul(xv, sv)));
    }
    for (std::size_t i = vectors_end; i < n; ++i) {
        const float a = x[i];
        const float b = y[i];
        x[i] = c * a - s * b;
        y[i] = b * c + a * s;
    }
    return STATUS_DONE;
}

// The same rotation written as corrections, c = 1 − s·τ with τ = s/(1 + c):
// (x, y) ← (x − s·(y + τ·x), y + s·(x − τ·y)). An entry moves by about s
// times its partner, so a small angle rounds at the size of the change
// rather than of the entry. Subtractions are additions of negated products,
// the same bits as the plain loop on every instance.
template <SimdKernel K>
std::uint8_t dispatch_rotate_tau_kernel(float* x, std::size_t x_len, float* y, std::size_t y_len, float s,
                                        float tau) {
    if (x_len != y_len) return STATUS_FAILED;
    constexpr std::size_t L = K::LANES;
    const std::size_t n = x_len;
    const std::size_t vectors_end = n - n % L;
    const typename K::Vec sv = K::splat(s);
    const typename K::Vec minus_sv = K::splat(-s);
    const typename K::Vec tv = K::splat(tau);
    const typename K::Vec minus_tv = K::splat(-tau);
    for (std::size_t i = 0; i < vectors_end; i += L) {
        const typename K::Vec xv = K::load_unaligned(x + i);
        const typename K::Vec yv = K::load_unaligned(y + i);
        // Evaluated innermost first: tau·x, plus y, times −s, plus x. This matches a - s * (b +
        // tau * a) product by product.
        K::store_unaligned(x + i, K::add(xv, K::mul(minus_sv, K::add(yv, K::mul(tv, xv)))));
        K::store_unaligned(y + i, K::add(yv, K::mul(sv, K::add(xv, K::mul(minus_tv, yv)))));
    }
    for (std::size_t i = vectors_end; i < n; ++i) {
        const float a = x[i];
        const float b = y[i];
        x[i] = a - s * (b + tau * a);
        y[i] = b + s * (a - tau * b);
    }
    return STATUS_DONE;
}

}  // namespace zintra_simd::dispatch::rotate

namespace zintra_simd::dispatch::max_abs {

using zintra_simd_core::kernel::MaxAbsResult;

// The first i with |x[i]| the largest magnitude; NaN entries never win.
// Maxima are exact, so the answer does not depend on the instance.
template <SimdKernel K>
MaxAbsResult dispatch_max_abs_kernel(const float* x, std::size_t len) {
    // With len = 0 every loop is skipped and the result is 0, which equals len.
    constexpr std::size_t L = K::LANES;
    const std::size_t vectors_end = len - len % L;
    const typename K::Vec minus_one = K::splat(-1.0f);
    // max(v, −v) is |v|, and NaN where v is NaN, which max then passes over.
    auto magnitude = [&](const float* p) {
        const typename K::Vec v = K::load_unaligned(p);
        return K::max(v, K::mul(v, minus_one));
    };
    // Both running maxima start at zero, so a magnitude must exceed 0 to register. An all-zero
    // input ends with largest = 0.
    typename K::Vec best0 = K::zero();
    typename K::Vec best1 = K::zero();
    std::size_t i = 0;
    // First pass: two independent maxima over pairs of vectors, then at most one leftover vector.
    // With L = 8 and len = 27, the pair loop covers 0..15, the leftover vector 16..23 goes into
    // best0, and 24..26 are scanned in scalar code.
    for (; i + 2 * L <= vectors_end; i += 2 * L) {
        best0 = K::max(magnitude(x + i), best0);
        best1 = K::max(magnitude(x + i + L), best1);
    }
    if (i < vectors_end) best0 = K::max(magnitude(x + i), best0);
    float lanes[L];
    K::store_unaligned(lanes, K::max(best0, best1));
    float largest = 0.0f;
    // The lanes are combined by a compare that is false for NaN, so a NaN lane never replaces
    // largest.
    for (float v : lanes) largest = v > largest ? v : largest;
    for (std::size_t j = vectors_end; j < len; ++j) {
        const float v = x[j] < 0.0f ? -x[j] : x[j];
        largest = v > largest ? v : largest;
    }
    // A largest of zero means no entry has a positive magnitude, and the call then reports len as
    // the index.
    if (!(largest > 0.0f)) return {STATUS_DONE, len};
    // Second pass: the first vector holding a lane equal to largest decides. __builtin_ctz picks
    // the lowest set bit, which the j + ctz offset treats as the lowest lane, so ties resolve to
    // the smallest index.
    const typename K::Vec target = K::splat(largest);
    for (std::size_t j = 0; j < vectors_end; j += L) {
        const std::uint32_t hits = K::equal_bits(magnitude(x + j), target);
        if (hits != 0) return {STATUS_DONE, j + static_cast<std::size_t>(__builtin_ctz(hits))};
    }
    for (std::size_t j = vectors_end; j < len; ++j) {
        if ((x[j] < 0.0f ? -x[j] : x[j]) == largest) return {STATUS_DONE, j};
    }
    return {STATUS_DONE, len};
}

}  // namespace zintra_simd::dispatch::max_abs
