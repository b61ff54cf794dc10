/*
 * Records GPU dispatches that update a matrix buffer in place during blocked factorizations: a
 * GEMM subtraction, LU row exchanges with a block-row solve, a lower-triangle SYRK update and a
 * Householder reflector apply. Each narrows its 64-bit sizes into the u32 parameter block that the
 * matching shader reads. It then takes the pipeline from a per-device cache under a static key,
 * binds the matrix storage buffer before the uniform block, and launches a grid sized from the
 * update's shape. A field above u32 max fails as a dispatch refusal before anything is recorded.
 */
#include "tarvok_gpu/application/decomposition/updates.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_core/domain/product_plan.hpp"
#include "tarvok_gpu/application/decomposition/shaders.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::decomposition {

namespace planning = tarvok_core::domain::planning;
using planning::dispatch_refusal;
using planning::narrow_u32;

namespace {

using planning::kProductTile;
using planning::tiles;

// Must equal the workgroup size of 256 fixed in the Householder shader source, which also keys its
// cached pipeline.
constexpr std::uint32_t kHhWidth = 256;

// The block's bytes are uploaded exactly as laid out in memory, so its field order and sizes must
// match the WGSL struct it feeds.
template <class Block>
std::span<const std::byte> bytes_of(const Block& block) {
    return std::as_bytes(std::span<const Block, 1>(&block, 1));
}

// One field of a parameter block: its value, and the text that refuses it.
template <class Block>
struct Field {
    // Selects which u32 member of the block receives the narrowed value.
    std::uint32_t Block::*field;
    std::uint64_t value;
    std::string_view refusal;
};

// The fields narrowed into `block` in order; the first that does not fit ends it.
template <class Block>
TarvokStatus narrow_fields(Block& block, std::initializer_list<Field<Block>> fields) {
    // Fields before a failing one stay written into block; the caller then drops the partly filled
    // block.
    for (const Field<Block>& f : fields) {
        SUPPORT_TRY(block.*f.field, narrow_u32(f.value, dispatch_refusal(f.refusal)));
    }
    return {};
}

}  // namespace

TarvokStatus gemm_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const GemmUpdate& u) {
    // The update is square: t serves as both m and n, and a single row stride serves all three
    // operands.
    SUPPORT_TRY(const std::uint32_t t, narrow_u32(u.t, dispatch_refusal("GEMM m {} exceeds u32")));
    SUPPORT_TRY(const std::uint32_t stride, narrow_u32(u.stride, dispatch_refusal("GEMM C row stride {} exceeds u32")));
    SUPPORT_TRY(const std::uint32_t c, narrow_u32(u.c_offset, dispatch_refusal("GEMM C offset {} exceeds u32")));
    SUPPORT_TRY(const std::uint32_t a, narrow_u32(u.a_offset, dispatch_refusal("GEMM A offset {} exceeds u32")));
    SUPPORT_TRY(const std::uint32_t b, narrow_u32(u.b_offset, dispatch_refusal("GEMM B offset {} exceeds u32")));
    // k is a panel width, at most the order: it fits when the stride does.
    const GemmMeta meta{{t, t, static_cast<std::uint32_t>(u.k), 0}, {stride, stride, stride, 0}, {c, a, b, 0}};
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/gemm", kProductTile);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-gemm", gemm_shader_source);
    const std::array order{recording::Bind::storage(matrix.raw()), recording::Bind::uniform(bytes_of(meta))};
    // x runs over column tiles and y over row tiles, one workgroup for each output tile of the t x
    // t block.
    const recording::Grid grid{static_cast<std::uint32_t>(tiles(t)), static_cast<std::uint32_t>(tiles(t))};
    return recording::launch(device, compiled.get(), "tarvok-gemm", order, grid, "tarvok-gemm");
}

TarvokStatus lu_exchange_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const LuExchange& u) {
    const std::size_t width = u.pivots.size();
    // A width beyond the pivot capacity, or a panel past the order, is treated as an invariant
    // fault, not a returned error.
    support::fault_unless(width <= kLuExchangeCapacity && u.first + width <= u.order,
                          "invariant: LU exchanges fit their parameter block");
    LuExchangeMeta meta{};
    SUPPORT_TRY_VOID(narrow_fields(meta, {{&LuExchangeMeta::order, u.order, "LU exchange order {} exceeds u32"},
                                          {&LuExchangeMeta::first, u.first, "LU exchange first row {} exceeds u32"}}));
    // Below the order, so within u32 once it is.
    meta.width = static_cast<std::uint32_t>(width);
    // Every column outside the panel gets one invocation; order 10 and width 3 give 7 columns.
    meta.columns = static_cast<std::uint32_t>(u.order - width);
    for (std::size_t e = 0; e < width; ++e) {
        // Pivot e must lie in rows first + e up to order - 1, which keeps both swapped rows inside
        // the matrix.
        support::fault_unless(u.pivots[e] >= u.first + e && u.pivots[e] < u.order,
                              "invariant: an LU pivot row lies in the panel's rows");
        meta.pivots[e] = static_cast<std::uint32_t>(u.pivots[e]);
    }
    // A panel spanning the whole matrix leaves no columns, so nothing is dispatched.
    if (meta.columns == 0) return {};
    SUPPORT_TRY(const recording::Grid grid,
                recording::fold_groups(device, support::ceil_div<std::uint64_t>(meta.columns, kLuExchangeWidth)));
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/lu-exchange", kLuExchangeWidth);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-lu-exchange", lu_exchange_shader_source);
    const std::array order{recording::Bind::storage(matrix.raw()), recording::Bind::uniform(bytes_of(meta))};
    return recording::launch(device, compiled.get(), "tarvok-lu-exchange", order, grid, "tarvok-lu-exchange");
}

TarvokStatus syrk_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const SyrkUpdate& u) {
    SyrkMeta meta{};
    SUPPORT_TRY_VOID(narrow_fields(
        meta, {{&SyrkMeta::rows, u.rows, "SYRK row count {} exceeds u32"},
               {&SyrkMeta::cols, u.cols, "SYRK col count {} exceeds u32"},
               {&SyrkMeta::row_stride, u.row_stride, "SYRK row stride {} exceeds u32"},
               {&SyrkMeta::col_stride, u.col_stride, "SYRK col stride {} exceeds u32"},
               {&SyrkMeta::offset, u.offset, "SYRK offset {} exceeds u32"},
               {&SyrkMeta::panel_offset, u.panel_offset, "SYRK panel offset {} exceeds u32"},
               {&SyrkMeta::panel_stride, u.panel_stride, "SYRK panel stride {} exceeds u32"}}));
    meta.panel_cols = static_cast<std::uint32_t>(u.panel_cols);
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/syrk", kProductTile);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-syrk", syrk_shader_source);
    const std::array order{recording::Bind::storage(matrix.raw()), recording::Bind::uniform(bytes_of(meta))};
    // The grid tiles the whole rows x cols block, upper-triangle tiles included; those invocations
    // only help load panel tiles.
    const recording::Grid grid{static_cast<std::uint32_t>(tiles(meta.cols)),
                               static_cast<std::uint32_t>(tiles(meta.rows))};
    return recording::launch(device, compiled.get(), "tarvok-cholesky-syrk-update", order, grid, "tarvok-syrk");
}

TarvokStatus householder_update(const GpuDevice& device, const GpuBuffer<float>& vectors,
                                const GpuBuffer<float>& matrix, const GpuBuffer<HhReflectorMeta>& reflectors,
                                const HhUpdate& u) {
    HhMeta meta{};
    SUPPORT_TRY_VOID(narrow_fields(meta, {{&HhMeta::panel_rows, u.panel_rows, "HH panel_rows {} exceeds u32"},
                                          {&HhMeta::trail_cols, u.trail_cols, "HH trail_cols {} exceeds u32"},
                                          {&HhMeta::matrix_cols, u.matrix_cols, "HH matrix_cols {} exceeds u32"},
                                          {&HhMeta::k, u.k, "HH k {} exceeds u32"}}));
    meta.reflector_count = static_cast<std::uint32_t>(u.reflector_count);
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/householder", kHhWidth);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-hh", hh_shader_source);
    const std::array order{recording::Bind::storage(vectors.raw()), recording::Bind::storage(matrix.raw()),
                           recording::Bind::storage(reflectors.raw()), recording::Bind::uniform(bytes_of(meta))};
    // One workgroup per trailing column in x, matching the shader's use of the workgroup id as the
    // offset past k + reflector_count.
    return recording::launch(device, compiled.get(), "tarvok-qr-hh-update", order, {meta.trail_cols, 1},
                             "tarvok-hh-panel");
}

}  // namespace tarvok_gpu::application::decomposition
