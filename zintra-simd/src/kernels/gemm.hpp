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

// Operands of one tile update: rows of A from `a` (lda apart), a panel of B
// from `b` (ldb apart, in place or packed) and the tile of C from `c` (ldc
// apart), over the whole depth k.
struct TileArgs {
    const float* a;
    std::size_t lda;
    const float* b;
    std::size_t ldb;
    float* c;
    std::size_t ldc;
    std::size_t k;
};

// RR rows by NV whole vectors of C and, when Masked, one more vector of which
// only the lanes in `mask` exist: the others are neither read nor written, in
// C or in B. Held in accumulators across the whole depth loop, so C is loaded
// and stored once and each load of B feeds RR multiply-adds.
template <SimdKernel K, std::size_t RR, std::size_t NV, bool Masked>
inline void tile_update(const TileArgs& t, typename K::Mask mask) {
    constexpr std::size_t L = K::LANES;
    constexpr std::size_t V = NV + (Masked ? 1 : 0);
    static_assert(V > 0);
    typename K::Vec acc[RR][V];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) acc[r][v] = K::load_unaligned(t.c + r * t.ldc + v * L);
        if constexpr (Masked) acc[r][NV] = K::masked_load_unaligned(t.c + r * t.ldc + NV * L, mask, K::zero());
    }
    const float* brow = t.b;
    for (std::size_t p = 0; p < t.k; ++p, brow += t.ldb) {
        typename K::Vec bv[V];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) bv[v] = K::load_unaligned(brow + v * L);
        if constexpr (Masked) bv[NV] = K::masked_load_unaligned(brow + NV * L, mask, K::zero());
#pragma GCC unroll 8
        for (std::size_t r = 0; r < RR; ++r) {
            const typename K::Vec s = K::splat(t.a[r * t.lda + p]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) acc[r][v] = K::fmadd(s, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < RR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) K::store_unaligned(t.c + r * t.ldc + v * L, acc[r][v]);
        if constexpr (Masked) K::masked_store_unaligned(t.c + r * t.ldc + NV * L, mask, acc[r][NV]);
    }
}

// tile_update for run-time extents: 1 <= rows <= MaxRR, nv <= MaxNV.
template <SimdKernel K, std::size_t MaxRR, std::size_t MaxNV, bool Masked, std::size_t RR = 1, std::size_t NV = 0>
inline void tile_update_dyn(std::size_t rows, std::size_t nv, const TileArgs& t, typename K::Mask mask) {
    if constexpr (RR < MaxRR) {
        if (rows != RR) return tile_update_dyn<K, MaxRR, MaxNV, Masked, RR + 1, NV>(rows, nv, t, mask);
    }
    if constexpr (NV < MaxNV) {
        if (nv != NV) return tile_update_dyn<K, MaxRR, MaxNV, Masked, RR, NV + 1>(rows, nv, t, mask);
    }
    if constexpr (NV + (Masked ? 1 : 0) > 0) tile_update<K, RR, NV, Masked>(t, mask);
}

// Whole vectors only, at compile-time width.
template <SimdKernel K, std::size_t MaxRR, std::size_t NV>
inline void full_tile_update(std::size_t rows, const TileArgs& t) {
    tile_update_dyn<K, MaxRR, NV, false, 1, NV>(rows, NV, t, K::leading_k_mask(K::LANES));
}

// Visits row blocks [i0, i0 + rows) of at most R rows. A short last block
// shares the rows of the one before it evenly, so that no block runs with
// too few accumulators to keep the FMA units busy.
template <std::size_t R, class Visit>
inline void for_row_blocks(std::size_t m, Visit&& visit) {
    const std::size_t rest = m % R;
    const std::size_t whole_end = rest != 0 && m > R ? m - R - rest : m - rest;
    for (std::size_t i0 = 0; i0 < whole_end; i0 += R) visit(i0, R);
    if (rest == 0) return;
    if (m < R) return visit(std::size_t{0}, m);
    const std::size_t first = (R + rest + 1) / 2;
    visit(whole_end, first);
    visit(whole_end + first, R + rest - first);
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

// Columns [from, n), fewer than (MaxNV + 1) * L of them, in one tile per row
// block: their whole vectors and a masked last one, reading B in place.
template <SimdKernel K, std::size_t R, std::size_t MaxNV>
inline void column_tail(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t from) {
    constexpr std::size_t L = K::LANES;
    const std::size_t nv = (n - from) / L;
    const std::size_t part = (n - from) % L;
    const typename K::Mask mask = K::leading_k_mask(part);
    for_row_blocks<R>(m, [&](std::size_t i0, std::size_t rows) {
        const TileArgs t{a + i0 * k, k, b + from, n, c + i0 * n + from, n, k};
        if (part != 0) {
            tile_update_dyn<K, R, MaxNV, true>(rows, nv, t, mask);
        } else {
            tile_update_dyn<K, R, MaxNV, false>(rows, nv, t, mask);
        }
    });
}

// Rows [i0, i0 + RR) by the whole vectors of columns before `full`, NP
// panels of one vector at a time, reading B in place.
template <SimdKernel K, std::size_t RR, std::size_t NP>
inline void unpacked_row_group(const float* a, const float* b, float* c, std::size_t n, std::size_t k, std::size_t i0,
                               std::size_t full) {
    constexpr std::size_t L = K::LANES;
    std::size_t j0 = 0;
    for (; j0 + NP * L <= full; j0 += NP * L) {
        full_tile_update<K, RR, NP>(RR, TileArgs{a + i0 * k, k, b + j0, n, c + i0 * n + j0, n, k});
    }
    for (; j0 < full; j0 += L) full_tile_update<K, RR, 1>(RR, TileArgs{a + i0 * k, k, b + j0, n, c + i0 * n + j0, n, k});
}

// Fewer than 16 rows or columns, or depth below 32: panels of one vector.
// Eight independent chains where the rows allow, to cover the latency of
// two FMA units.
template <SimdKernel K>
void small_path(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    constexpr std::size_t L = K::LANES;
    const std::size_t full = n - n % L;
    if (zintra_simd_core::tiling::small_path_packs(m, n, k, L)) {
        auto packed = zintra_simd_core::vec::AlignedVecF32::with_capacity(L * k);
        packed.set_len(L * k);
        float* buf = packed.data();
        for (std::size_t j0 = 0; j0 < full; j0 += L) {
            pack_panel<K, 1>(b, n, k, j0, buf);
            for_row_blocks<8>(m, [&](std::size_t i0, std::size_t rows) {
                full_tile_update<K, 8, 1>(rows, TileArgs{a + i0 * k, k, buf, L, c + i0 * n + j0, n, k});
            });
        }
    } else {
        std::size_t i0 = 0;
        for (; i0 + 4 <= m; i0 += 4) unpacked_row_group<K, 4, 2>(a, b, c, n, k, i0, full);
        for (; i0 < m; ++i0) unpacked_row_group<K, 1, 4>(a, b, c, n, k, i0, full);
    }
    if (full < n) column_tail<K, 8, 0>(a, b, c, m, n, k, full);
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
            for_row_blocks<R>(m, [&](std::size_t i0, std::size_t rows) {
                full_tile_update<K, R, NV>(rows, TileArgs{a + i0 * k, k, buf, W, c + i0 * n + j0, n, k});
            });
        }
    } else {
        for_row_blocks<R>(m, [&](std::size_t i0, std::size_t rows) {
            for (std::size_t j0 = 0; j0 < panels_end; j0 += W) {
                full_tile_update<K, R, NV>(rows, TileArgs{a + i0 * k, k, b + j0, n, c + i0 * n + j0, n, k});
            }
        });
    }
    if (panels_end < n) column_tail<K, R, NV - 1>(a, b, c, m, n, k, panels_end);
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
