#pragma once
// Tiled matrix product C (m x n) += A (m x k) * B (k x n), row-major and dense,
// over the instruction-set interface.
//
// Every element of C is one chain of fused multiply-adds over p ascending,
// starting from its old value. The paths, tiles and packing below only change
// which elements are in flight together, never that chain, so all instances
// give the same bits as a plain fmaf triple loop.

#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "zintra_simd_core/tiling.hpp"
#include "zintra_simd_core/vec.hpp"

namespace zintra_simd::dispatch::gemm {

// Operands of one tile update: RR rows of A from `a` (rows lda apart), the
// panel of B from `b` (rows ldb apart, in place or packed) and the tile of C
// from `c` (rows ldc apart), over depths [p0, p1).
struct TileArgs {
    const float* a;
    std::size_t lda;
    const float* b;
    std::size_t ldb;
    float* c;
    std::size_t ldc;
    std::size_t p0;
    std::size_t p1;
};

// RR rows by NV whole vectors of C, held in RR * NV accumulators across the
// depth loop.
template <SimdKernel K, std::size_t RR, std::size_t NV>
inline void tile_update(const TileArgs& t) {
    constexpr std::size_t L = K::LANES;
    typename K::Vec acc[RR][NV];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) acc[r][v] = K::load_unaligned(t.c + r * t.ldc + v * L);
    }
    const float* brow = t.b + t.p0 * t.ldb;
    for (std::size_t p = t.p0; p < t.p1; ++p, brow += t.ldb) {
        typename K::Vec bv[NV];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) bv[v] = K::load_unaligned(brow + v * L);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) {
            const typename K::Vec s = K::splat(t.a[r * t.lda + p]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < NV; ++v) acc[r][v] = K::fmadd(s, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) K::store_unaligned(t.c + r * t.ldc + v * L, acc[r][v]);
    }
}

// tile_update for a run-time row count 1 <= rows <= MaxRR.
template <SimdKernel K, std::size_t MaxRR, std::size_t NV, std::size_t RR = 1>
inline void tile_update_rows(std::size_t rows, const TileArgs& t) {
    if constexpr (RR < MaxRR) {
        if (rows == RR) return tile_update<K, RR, NV>(t);
        return tile_update_rows<K, MaxRR, NV, RR + 1>(rows, t);
    } else {
        tile_update<K, RR, NV>(t);
    }
}

// RR rows by one vector of columns of which only the lanes in `mask` exist:
// the others are neither read nor written, in C and in B.
template <SimdKernel K, std::size_t RR>
inline void masked_tile_update(const TileArgs& t, typename K::Mask mask) {
    typename K::Vec acc[RR];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) acc[r] = K::masked_load_unaligned(t.c + r * t.ldc, mask, K::zero());
    const float* brow = t.b + t.p0 * t.ldb;
    for (std::size_t p = t.p0; p < t.p1; ++p, brow += t.ldb) {
        const typename K::Vec bv = K::masked_load_unaligned(brow, mask, K::zero());
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) acc[r] = K::fmadd(K::splat(t.a[r * t.lda + p]), bv, acc[r]);
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) K::masked_store_unaligned(t.c + r * t.ldc, mask, acc[r]);
}

template <SimdKernel K, std::size_t MaxRR, std::size_t RR = 1>
inline void masked_tile_update_rows(std::size_t rows, const TileArgs& t, typename K::Mask mask) {
    if constexpr (RR < MaxRR) {
        if (rows == RR) return masked_tile_update<K, RR>(t, mask);
        return masked_tile_update_rows<K, MaxRR, RR + 1>(rows, t, mask);
    } else {
        masked_tile_update<K, RR>(t, mask);
    }
}

// Copies columns [j0, j0 + NV * L) of B's k rows into `packed`, row after row.
template <SimdKernel K, std::size_t NV>
inline void pack_panel(const float* b, std::size_t n, std::size_t k, std::size_t j0, float* packed) {
    constexpr std::size_t L = K::LANES;
    const float* src = b + j0;
    for (std::size_t p = 0; p < k; ++p, src += n, packed += NV * L) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) K::store_unaligned(packed + v * L, K::load_unaligned(src + v * L));
    }
}

// Columns [from, n) in blocks of at most L, masked, reading B in place;
// `rows_per_block` rows of C at a time.
template <SimdKernel K, std::size_t MaxRR>
inline void column_tail(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t from) {
    constexpr std::size_t L = K::LANES;
    for (std::size_t j0 = from; j0 < n; j0 += L) {
        const std::size_t width = n - j0 < L ? n - j0 : L;
        const typename K::Mask mask = K::leading_k_mask(width);
        for (std::size_t i0 = 0; i0 < m; i0 += MaxRR) {
            const std::size_t rows = m - i0 < MaxRR ? m - i0 : MaxRR;
            const TileArgs t{a + i0 * k, k, b + j0, n, c + i0 * n + j0, n, 0, k};
            masked_tile_update_rows<K, MaxRR>(rows, t, mask);
        }
    }
}

// Fewer than 16 rows or columns, or depth below 32: panels of one vector.
template <SimdKernel K>
void small_path(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    constexpr std::size_t L = K::LANES;
    // Independent chains kept in flight to hide the multiply-add latency.
    constexpr std::size_t ROWS = 4;
    constexpr std::size_t PANELS = 4;
    const std::size_t full = n - n % L;
    if (zintra_simd_core::tiling::small_path_packs(m, n, k, L)) {
        auto packed = zintra_simd_core::vec::AlignedVecF32::with_capacity(L * k);
        packed.set_len(L * k);
        float* buf = packed.data();
        for (std::size_t j0 = 0; j0 < full; j0 += L) {
            pack_panel<K, 1>(b, n, k, j0, buf);
            for (std::size_t i0 = 0; i0 < m; i0 += ROWS) {
                const std::size_t rows = m - i0 < ROWS ? m - i0 : ROWS;
                tile_update_rows<K, ROWS, 1>(rows, TileArgs{a + i0 * k, k, buf, L, c + i0 * n + j0, n, 0, k});
            }
        }
    } else {
        for (std::size_t i = 0; i < m; ++i) {
            std::size_t j0 = 0;
            for (; j0 + PANELS * L <= full; j0 += PANELS * L) {
                tile_update<K, 1, PANELS>(TileArgs{a + i * k, k, b + j0, n, c + i * n + j0, n, 0, k});
            }
            for (; j0 < full; j0 += L) tile_update<K, 1, 1>(TileArgs{a + i * k, k, b + j0, n, c + i * n + j0, n, 0, k});
        }
    }
    if (full < n) column_tail<K, ROWS>(a, b, c, m, n, k, full);
}

// At least 16 rows and columns and depth 32: register tiles of R rows by W
// columns.
template <SimdKernel K>
void large_path(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    constexpr std::size_t L = K::LANES;
    constexpr auto shape = zintra_simd_core::tiling::large_path_tile(L);
    constexpr std::size_t R = shape.rows;
    constexpr std::size_t NV = shape.vectors;
    constexpr std::size_t W = NV * L;
    const std::size_t panels_end = n / W * W;
    if (zintra_simd_core::tiling::large_path_packs(n, k, W)) {
        auto packed = zintra_simd_core::vec::AlignedVecF32::with_capacity(W * k);
        packed.set_len(W * k);
        float* buf = packed.data();
        for (std::size_t j0 = 0; j0 < panels_end; j0 += W) {
            pack_panel<K, NV>(b, n, k, j0, buf);
            for (std::size_t i0 = 0; i0 < m; i0 += R) {
                const std::size_t rows = m - i0 < R ? m - i0 : R;
                tile_update_rows<K, R, NV>(rows, TileArgs{a + i0 * k, k, buf, W, c + i0 * n + j0, n, 0, k});
            }
        }
    } else {
        for (std::size_t i0 = 0; i0 < m; i0 += R) {
            const std::size_t rows = m - i0 < R ? m - i0 : R;
            for (std::size_t j0 = 0; j0 < panels_end; j0 += W) {
                tile_update_rows<K, R, NV>(rows, TileArgs{a + i0 * k, k, b + j0, n, c + i0 * n + j0, n, 0, k});
            }
        }
    }
    if (panels_end < n) column_tail<K, R>(a, b, c, m, n, k, panels_end);
}

template <SimdKernel K>
std::uint8_t dispatch_tiled_gemm_kernel(const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                                        float* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
    namespace tiling = zintra_simd_core::tiling;
    if (tiling::check_tiled_gemm_dimensions(a_len, b_len, c_len, m, n, k) != STATUS_DONE) return STATUS_FAILED;
    if (m == 0 || n == 0) return STATUS_DONE;
    if (tiling::uses_large_path(m, n, k)) {
        large_path<K>(a, b, c, m, n, k);
    } else {
        small_path<K>(a, b, c, m, n, k);
    }
    return STATUS_DONE;
}

}  // namespace zintra_simd::dispatch::gemm
