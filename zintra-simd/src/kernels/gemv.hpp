#pragma once
// Strided matrix-vector kernels over the instruction-set interface:
// A is rows x cols with its rows row_stride floats apart; the gaps between
// rows are never read or written. Both kernels add into y.

#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "zintra_simd_core/view.hpp"

namespace zintra_simd::dispatch::gemv_strided {

// Rows sharing one load of each chunk of x.
template <SimdKernel K>
inline constexpr std::size_t ROWS_PER_BLOCK = K::LANES >= 16 ? 8 : 4;

// y[r0 + r] += sum_reduce(row chain) for RR rows from r0.
template <SimdKernel K, std::size_t RR>
inline void gemv_rows(const float* a, const float* x, float* y, std::size_t r0, std::size_t full, std::size_t tail,
                      std::size_t row_stride, typename K::Mask mask, typename K::Vec x_tail) {
    constexpr std::size_t L = K::LANES;
    typename K::Vec acc[RR];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) acc[r] = K::zero();
    const float* row0 = a + r0 * row_stride;
    for (std::size_t c0 = 0; c0 < full; c0 += L) {
        const typename K::Vec xv = K::load_unaligned(x + c0);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) acc[r] = K::fmadd(K::load_unaligned(row0 + r * row_stride + c0), xv, acc[r]);
    }
    if (tail != 0) {
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) {
            const typename K::Vec av = K::masked_load_unaligned(row0 + r * row_stride + full, mask, K::zero());
            acc[r] = K::fmadd(av, x_tail, acc[r]);
            y[r0 + r] = y[r0 + r] + K::sum_reduce(acc[r]);
        }
    } else {
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) y[r0 + r] = y[r0 + r] + K::sum_reduce(acc[r]);
    }
}

// y (rows) += A * x (cols).
template <SimdKernel K>
std::uint8_t dispatch_gemv_strided_kernel(const float* a, std::size_t a_len, const float* x, std::size_t x_len,
                                          float* y, std::size_t y_len, std::size_t rows, std::size_t cols,
                                          std::size_t row_stride) {
    if (zintra_simd_core::view::check_gemv_dimensions(a_len, x_len, y_len, rows, cols, row_stride) != STATUS_DONE) {
        return STATUS_FAILED;
    }
    constexpr std::size_t L = K::LANES;
    constexpr std::size_t R = ROWS_PER_BLOCK<K>;
    const std::size_t tail = cols % L;
    const std::size_t full = cols - tail;
    typename K::Mask mask = K::leading_k_mask(0);
    typename K::Vec x_tail = K::zero();
    if (tail != 0) {
        mask = K::leading_k_mask(tail);
        x_tail = K::masked_load_unaligned(x + full, mask, K::zero());
    }
    std::size_t r0 = 0;
    for (; r0 + R <= rows; r0 += R) gemv_rows<K, R>(a, x, y, r0, full, tail, row_stride, mask, x_tail);
    for (; r0 < rows; ++r0) gemv_rows<K, 1>(a, x, y, r0, full, tail, row_stride, mask, x_tail);
    return STATUS_DONE;
}

}  // namespace zintra_simd::dispatch::gemv_strided

namespace zintra_simd::dispatch::gemv_transpose_strided {

// Vectors of y held in registers while the rows of A stream past.
template <SimdKernel K>
inline constexpr std::size_t WIDE_VECTORS = K::LANES >= 16 ? 8 : 4;

// y (cols) += A^T * x (rows): each y[j] is one chain over r ascending from its
// old value, fused in whole-vector columns, rounded twice per step in the tail.
template <SimdKernel K>
std::uint8_t dispatch_gemv_transpose_strided_kernel(const float* a, std::size_t a_len, const float* x,
                                                    std::size_t x_len, float* y, std::size_t y_len, std::size_t rows,
                                                    std::size_t cols, std::size_t row_stride) {
    if (zintra_simd_core::view::check_gemv_t_dimensions(a_len, x_len, y_len, rows, cols, row_stride) !=
        STATUS_DONE) {
        return STATUS_FAILED;
    }
    constexpr std::size_t L = K::LANES;
    constexpr std::size_t V = WIDE_VECTORS<K>;
    constexpr std::size_t W = V * L;
    const std::size_t full = cols - cols % L;
    std::size_t j0 = 0;
    for (; j0 + W <= full; j0 += W) {
        typename K::Vec acc[V];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) acc[v] = K::load_unaligned(y + j0 + v * L);
        for (std::size_t r = 0; r < rows; ++r) {
            const typename K::Vec s = K::splat(x[r]);
            const float* row = a + r * row_stride + j0;
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) acc[v] = K::fmadd(s, K::load_unaligned(row + v * L), acc[v]);
        }
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) K::store_unaligned(y + j0 + v * L, acc[v]);
    }
    for (; j0 < full; j0 += L) {
        typename K::Vec acc = K::load_unaligned(y + j0);
        for (std::size_t r = 0; r < rows; ++r) {
            acc = K::fmadd(K::splat(x[r]), K::load_unaligned(a + r * row_stride + j0), acc);
        }
        K::store_unaligned(y + j0, acc);
    }
    for (std::size_t j = full; j < cols; ++j) {
        float t = y[j];
        for (std::size_t r = 0; r < rows; ++r) t = t + (x[r] * a[r * row_stride + j]);
        y[j] = t;
    }
    return STATUS_DONE;
}

}  // namespace zintra_simd::dispatch::gemv_transpose_strided
