#pragma once
// The trailing updates of the blocked factorisations, each one pass in an
// encoder of its own, submitted without waiting.

#include <cstddef>
#include <span>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/params.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokStatus;

// The LU's trailing block of `matrix` (order `stride`) loses A B, with A
// t x k at `a_offset`, B k x t at `b_offset` and C t x t at `c_offset`, all
// three with row stride `stride`, in the one buffer.
struct GemmUpdate {
    std::size_t t = 0;
    std::size_t k = 0;
    std::size_t stride = 0;
    std::size_t c_offset = 0;
    std::size_t a_offset = 0;
    std::size_t b_offset = 0;
};
TarvokStatus gemm_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const GemmUpdate& update);

// The LU panel at row and column `first` of `width` columns, factored on the
// host with `pivots` (whole-matrix rows, one per panel column, at most
// kLuExchangeCapacity) and written back: each column outside it takes the
// panel's row exchanges in order, and each column right of it then becomes
// the block row of U, L11^-1 A12, with L11 the panel's unit lower diagonal
// block as the matrix holds it.
struct LuExchange {
    std::size_t order = 0;
    std::size_t first = 0;
    std::span<const std::size_t> pivots;
};
TarvokStatus lu_exchange_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const LuExchange& update);

// The lower triangle of C (rows x cols) loses P P^T, P rows x panel_cols.
struct SyrkUpdate {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t row_stride = 0;
    std::size_t col_stride = 0;
    std::size_t offset = 0;
    std::size_t panel_cols = 0;
    std::size_t panel_offset = 0;
    std::size_t panel_stride = 0;
};
TarvokStatus syrk_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const SyrkUpdate& update);

// The `reflector_count` reflectors of the panel at column k (vectors in
// `vectors`, records in `reflectors`) applied to the trail_cols columns after it.
struct HhUpdate {
    std::size_t panel_rows = 0;
    std::size_t reflector_count = 0;
    std::size_t trail_cols = 0;
    std::size_t matrix_cols = 0;
    std::size_t k = 0;
};
TarvokStatus householder_update(const GpuDevice& device, const GpuBuffer<float>& vectors,
                                const GpuBuffer<float>& matrix, const GpuBuffer<HhReflectorMeta>& reflectors,
                                const HhUpdate& update);

}  // namespace tarvok_gpu::application::decomposition
