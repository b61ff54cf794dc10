/*
 * Multiplies, batch-multiplies and Kronecker-multiplies strided float matrices on the GPU, and
 * raises square matrices to integer powers. Each `_into` function asks the planner for a
 * ProductDispatch checked against the given buffers. If it gets one, it submits it through a
 * cached pipeline, bound as three storage buffers and three uniform layout blocks. The allocating
 * variants derive the output shape, allocate a zeroed row-major buffer and route through the
 * matching `_into` form. matpow chains matmul_into calls over scratch buffers by repeated
 * squaring.
 */
#include "tarvok_gpu/application/linalg/products.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/strided.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::linalg {

namespace planning = tarvok_core::domain::planning;
using planning::ProductDispatch;
using tarvok_core::domain::error::TarvokError;

namespace {

// Shared by both kernels and prepended to their source. Offsets use signed strides, so negative
// strides work as long as the sum stays non-negative. For offset 2, strides (3, 1), row 1 and col
// 2, the element sits at 2 + 3 + 2 = 7.
constexpr std::string_view kMatrixLayoutStruct = R"(struct MatrixLayout {
    shape: vec2<u32>,
    strides: vec2<i32>,
    offset: u32,
    batch_stride: i32,
    batches: u32,
    fence: u32,
};

fn element_offset(operand: MatrixLayout, row: u32, col: u32) -> u32 {
    return u32(i32(operand.offset) + i32(row) * operand.strides.x + i32(col) * operand.strides.y);
}
)";

}  // namespace

// A grid wider than the device allows is clamped; each workgroup then walks
// the output tiles at its own position plus multiples of the grid. Within
// the limit every workgroup covers exactly one tile. The grid's z walks the
// batches the same way; a single product writes no batch count.
const std::string kMatmulTemplate = R"(@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> c: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> c_layout: MatrixLayout;
)" + wgsl_fragments::product_tiles("{0}", "c_layout.fence") + R"(
@compute @workgroup_size({2}, {2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let m = a_layout.shape.x;
    let k = a_layout.shape.y;
    let n = b_layout.shape.y;
    for (var batch = wid.z; batch < max(c_layout.batches, 1u); batch = batch + groups.z) {
        let a_at = in_batch(a_layout, batch);
        let b_at = in_batch(b_layout, batch);
        let c_at = in_batch(c_layout, batch);
        for (var tile_row = wid.y; tile_row < tiles(m); tile_row = tile_row + groups.y) {
            for (var tile_col = wid.x; tile_col < tiles(n); tile_col = tile_col + groups.x) {
                let row = tile_row * {2}u + lid.y;
                let col = tile_col * {2}u + lid.x;
                )" + wgsl_fragments::tiled_sum("{0}", "{1}", "a[element_offset(a_at, row, a_col)]",
                                               "b[element_offset(b_at, b_row, col)]") + R"(
                if (row < m && col < n) {
                    c[element_offset(c_at, row, col)] = sum;
                }
            }
        }
    }
}

fn in_batch(operand: MatrixLayout, batch: u32) -> MatrixLayout {
    var at = operand;
    at.offset = u32(i32(operand.offset) + i32(batch) * operand.batch_stride);
    return at;
}
)";

// Each invocation walks the output grid in steps of the whole dispatch width, groups times the
// tile. Output (r, c) is a(r / b_rows, c / b_cols) times b(r % b_rows, c % b_cols). With b of 2x3,
// output (3, 4) reads a(1, 1) and b(1, 1).
const std::string_view kKronTemplate = R"(@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> out_layout: MatrixLayout;

@compute @workgroup_size({1}, {1})
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let b_rows = b_layout.shape.x;
    let b_cols = b_layout.shape.y;
    let rows = a_layout.shape.x * b_rows;
    let cols = a_layout.shape.y * b_cols;
    for (var out_row = gid.y; out_row < rows; out_row = out_row + groups.y * {1}u) {
        for (var out_col = gid.x; out_col < cols; out_col = out_col + groups.x * {1}u) {
            let a_value = a[element_offset(a_layout, out_row / b_rows, out_col / b_cols)];
            let b_value = b[element_offset(b_layout, out_row % b_rows, out_col % b_cols)];
            out[element_offset(out_layout, out_row, out_col)] = a_value * b_value;
        }
    }
}
)";

namespace {

// Placeholder {0} becomes the element type, {1} the zero literal "0.0", and {2} the tile edge. The
// source is only built when the cache has no pipeline for the key.
pipeline::ComputePipeline matmul_pipeline(const GpuDevice& device) {
    // Static, so the key is built once and reused for every device.
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/linalg/matmul", planning::kProductTile);
    return pipeline::cached_pipeline(device, key, kMatmulLabel, [] {
        return std::string(kMatrixLayoutStruct) +
               pipeline::form_wgsl(kMatmulTemplate, {pipeline::kF32Wgsl, "0.0", planning::kProductTile});
    });
}

// In this template {1} is the tile edge, so the workgroup is tile by tile. Kron needs no zero
// literal.
pipeline::ComputePipeline kron_pipeline(const GpuDevice& device) {
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/linalg/kron", planning::kProductTile);
    return pipeline::cached_pipeline(device, key, kKronLabel, [] {
        return std::string(kMatrixLayoutStruct) +
               pipeline::form_wgsl(kKronTemplate, {pipeline::kF32Wgsl, planning::kProductTile});
    });
}

// One product kernel of one dispatch, in an encoder of its own: the operands,
// with stand-ins for empty inputs (an empty inner extent reads nothing, and
// the layer refuses empty bindings), then their three layout blocks.
TarvokStatus submit_product(const GpuDevice& device, const pipeline::ComputePipeline& compiled,
                            const ProductDispatch& d, const GpuBuffer<float>& lhs, const GpuBuffer<float>& rhs,
                            const GpuBuffer<float>& out, std::string_view encoder, std::string_view label) {
    using recording::Bind;
    SUPPORT_TRY(const GpuBuffer<float> a, recording::bindable(device, lhs));
    SUPPORT_TRY(const GpuBuffer<float> b, recording::bindable(device, rhs));
    // The z extent is at least 1 because a single product leaves batches at 0. This matches the
    // shader's max(batches, 1u) loop bound.
    const recording::Grid grid = recording::clamped_grid(device, d.groups_x, d.groups_y, std::max(d.out.batches, 1u));
    // The order matches bindings 0 to 5 of both templates: a, b, the output, then their layout
    // blocks.
    const std::array order{Bind::storage(a.raw()),       Bind::storage(b.raw()),       Bind::storage(out.raw()),
                           Bind::uniform(d.lhs.bytes()), Bind::uniform(d.rhs.bytes()), Bind::uniform(d.out.bytes())};
    return recording::launch(device, compiled.get(), encoder, order, grid, label);
}

// Builds a C-contiguous layout and turns a layout failure into a TarvokError.
template <std::size_t N>
TarvokResult<Layout<N>> row_major(const std::array<std::size_t, N>& shape) {
    auto layout = pellam::domain::layout::c_contiguous(shape);
    if (!layout) return support::err(planning::map_layout_err(layout.error()));
    return *layout;
}

template <std::size_t N>
std::size_t element_count(const std::array<std::size_t, N>& shape) {
    std::size_t n = 1;
    for (std::size_t extent : shape) n *= extent;  // bounded by a row-major layout already built
    return n;
}

// A zero-filled row-major output of `shape`, written by `into(out, layout)`.
template <std::size_t N, class Into>
TarvokResult<GpuBuffer<float>> into_new(const GpuDevice& device, TarvokResult<std::array<std::size_t, N>> shape,
                                        Into&& into) {
    // A shape error, such as incompatible operand shapes, is returned as is, before anything is
    // allocated.
    if (!shape) return support::err(std::move(shape).error());
    SUPPORT_TRY(const auto layout, row_major(*shape));
    // Zero-filled, so any element that no kernel writes reads as 0.
    SUPPORT_TRY(auto out, device.alloc_zeroed<float>(element_count(*shape)));
    // If the fill fails, its error is returned and the new buffer is dropped.
    SUPPORT_TRY_VOID(into(out, layout));
    return out;
}

}  // namespace

TarvokStatus matmul_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<2>& lhs_layout,
                         const GpuBuffer<float>& rhs, const Layout<2>& rhs_layout, const GpuBuffer<float>& out,
                         const Layout<2>& out_layout) {
    // Besides the layouts and buffer lengths, the planner is told whether the output shares a
    // buffer with either operand.
    SUPPORT_TRY(const auto plan, planning::plan_matmul(lhs_layout, lhs.len, rhs_layout, rhs.len, out_layout, out.len,
                                                       out.same_buffer(lhs) || out.same_buffer(rhs)));
    // An empty plan means there is nothing to dispatch. This returns success and leaves the output
    // as it was.
    if (!plan) return {};
    return submit_product(device, matmul_pipeline(device), *plan, lhs, rhs, out, kMatmulLabel, kMatmulLabel);
}

TarvokResult<GpuBuffer<float>> matmul(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                      const Layout<2>& lhs_layout, const GpuBuffer<float>& rhs,
                                      const Layout<2>& rhs_layout) {
    // The output shape comes from the two operand shapes only. The strides of the new output are
    // those of row_major.
    return into_new(device, matmul_output_shape(lhs_layout.shape, rhs_layout.shape),
                    [&](const GpuBuffer<float>& out, const Layout<2>& out_layout) {
                        return matmul_into(device, lhs, lhs_layout, rhs, rhs_layout, out, out_layout);
                    });
}

TarvokStatus batched_matmul_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<3>& lhs_layout,
                                 const GpuBuffer<float>& rhs, const Layout<3>& rhs_layout,
                                 const GpuBuffer<float>& out, const Layout<3>& out_layout) {
    SUPPORT_TRY(const auto plan,
                planning::plan_batched_matmul(lhs_layout, lhs.len, rhs_layout, rhs.len, out_layout, out.len,
                                              out.same_buffer(lhs) || out.same_buffer(rhs)));
    if (!plan) return {};
    // The batched form uses the same kernel as the single product, but with its own encoder and
    // launch labels.
    return submit_product(device, matmul_pipeline(device), *plan, lhs, rhs, out, kBatchedEncoderLabel,
                          kBatchedLabel);
}

TarvokResult<GpuBuffer<float>> batched_matmul(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                              const Layout<3>& lhs_layout, const GpuBuffer<float>& rhs,
                                              const Layout<3>& rhs_layout) {
    return into_new(device, batched_matmul_output_shape(lhs_layout.shape, rhs_layout.shape),
                    [&](const GpuBuffer<float>& out, const Layout<3>& out_layout) {
                        return batched_matmul_into(device, lhs, lhs_layout, rhs, rhs_layout, out, out_layout);
                    });
}

TarvokStatus kron_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<2>& lhs_layout,
                       const GpuBuffer<float>& rhs, const Layout<2>& rhs_layout, const GpuBuffer<float>& out,
                       const Layout<2>& out_layout) {
    SUPPORT_TRY(const auto plan, planning::plan_kron(lhs_layout, lhs.len, rhs_layout, rhs.len, out_layout, out.len,
                                                     out.same_buffer(lhs) || out.same_buffer(rhs)));
    if (!plan) return {};
    return submit_product(device, kron_pipeline(device), *plan, lhs, rhs, out, kKronLabel, kKronLabel);
}

TarvokResult<GpuBuffer<float>> kron(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                    const Layout<2>& lhs_layout, const GpuBuffer<float>& rhs,
                                    const Layout<2>& rhs_layout) {
    return into_new(device, kron_output_shape(lhs_layout.shape, rhs_layout.shape),
                    [&](const GpuBuffer<float>& out, const Layout<2>& out_layout) {
                        return kron_into(device, lhs, lhs_layout, rhs, rhs_layout, out, out_layout);
                    });
}

TarvokResult<GpuBuffer<float>> matpow(const GpuDevice& device, const GpuBuffer<float>& input,
                                      const Layout<2>& layout, std::uint32_t exponent) {
    if (layout.shape[0] != layout.shape[1]) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("matpow requires a square matrix, got shape {}",
                            support::display_list(std::span<const std::size_t>(layout.shape)))));
    }
    // Storage is validated before any buffer is allocated or uploaded.
    if (auto s = layout.validate_storage(input.len); !s) return support::err(planning::map_layout_err(s.error()));
    const std::size_t n = layout.shape[0];
    // One n×n row-major layout serves the identity, the base copy and both scratch buffers.
    SUPPORT_TRY(const auto square, row_major<2>({n, n}));

    std::vector<float> identity(n * n, 0.0f);
    // Element (i, i) of a row-major n×n matrix sits at i·n + i = i·(n + 1).
    for (std::size_t i = 0; i < n; ++i) identity[i * (n + 1)] = 1.0f;
    SUPPORT_TRY(GpuBuffer<float> result, device.upload(std::span<const float>(identity)));
    // Exponent 0 returns the identity without reading the input. For n = 0 this is an empty
    // buffer.
    if (exponent == 0) return result;

    SUPPORT_TRY(GpuBuffer<float> base, device.alloc_zeroed<float>(n * n));
    // Copies the possibly strided input into a contiguous base, so every later product can use the
    // same square layout. The input buffer is never written.
    SUPPORT_TRY_VOID((strided::unary_elementwise_strided_into<tarvok_core::domain::ops::IdentityOp, 2>(
        device, input, layout, base, square, 256)));
    SUPPORT_TRY(GpuBuffer<float> t1, device.alloc_zeroed<float>(n * n));
    SUPPORT_TRY(GpuBuffer<float> t2, device.alloc_zeroed<float>(n * n));
    // Each product is its own submission; the queue runs them in order, so a
    // buffer may be overwritten by a later product once an earlier one read it.
    for (std::uint32_t e = exponent;;) {
        if (e & 1u) {
            // The product goes to t1, never to result or base themselves. The swap then exchanges
            // buffer handles instead of copying data.
            SUPPORT_TRY_VOID(matmul_into(device, result, square, base, square, t1, square));
            std::swap(result, t1);
        }
        e >>= 1;
        // Stopping here skips a final squaring whose value would never be used.
        if (e == 0) break;
        // Squaring into t2 keeps the output buffer apart from both operands.
        SUPPORT_TRY_VOID(matmul_into(device, base, square, base, square, t2, square));
        std::swap(base, t2);
    }
    return result;
}

}  // namespace tarvok_gpu::application::linalg
