/*
 * Runs sparse-times-dense products on the GPU: y = A·x, and C = A·B with B dense and possibly
 * strided. Each product is split into prepare and launch. The prepare step checks shapes, builds
 * the uniform meta, picks a cached pipeline, and lists the storage buffers and the dispatch grid.
 * It returns nullopt when there is nothing to compute. The launch step binds the meta and buffers
 * in that order and dispatches. spmv and spmm allocate a zeroed output and run both steps, so a
 * nullopt leaves the output all zeros.
 */
#include "tarvok_gpu/application/sparse/products.hpp"

#include <utility>
#include <vector>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_gpu::application::sparse {

namespace planning = tarvok_core::domain::planning;
using tarvok_core::domain::error::TarvokError;

namespace {

template <std::string (*Wgsl)()>
pipeline::ComputePipeline sparse_pipeline(const GpuDevice& device, std::string_view builder, std::string_view label) {
    // The key is a function-local static, so it is built once per Wgsl instantiation. Its builder
    // name comes from the first call to that instantiation.
    static const auto key = pipeline::f32_kernel_key(builder, kSparseWorkgroupSize);
    // The WGSL builder function itself is handed to the cache, not its text.
    return pipeline::cached_pipeline(device, key, label, Wgsl);
}

// One invocation per output element, folded into a second grid dimension
// past the device's per-dimension limit.
TarvokResult<recording::Grid> output_grid(const GpuDevice& device, std::uint64_t outputs) {
    SUPPORT_TRY(const std::uint32_t groups, planning::workgroup_count(outputs, kSparseWorkgroupSize));
    return recording::fold_groups(device, groups);
}

template <class Meta>
TarvokStatus launch_prepared(const GpuDevice& device, const PreparedSparse<Meta>& prepared, std::string_view label) {
    // The uniform meta takes binding 0. The storage buffers follow at bindings 1 to 4 in list
    // order: values, indices, right operand, output. This matches the kernels' declarations.
    std::vector<recording::Bind> order{recording::Bind::uniform(std::as_bytes(std::span(&prepared.meta, 1)))};
    for (const WGPUBuffer buffer : prepared.storage) order.push_back(recording::Bind::storage(buffer));
    return recording::launch(device, prepared.pipeline.get(), label, order, prepared.grid, label);
}

}  // namespace

TarvokResult<std::optional<PreparedSpmv>> prepare_spmv(const GpuDevice& device, const GpuCsrMatrix& matrix,
                                                       const GpuBuffer<float>& x, const GpuBuffer<float>& y) {
    // x must have one element per matrix column.
    if (matrix.cols != x.len) return support::err(TarvokError::host_length_mismatch(matrix.cols, x.len));
    // With no stored entry y stays zero, and the empty values buffer could
    // not be bound.
    if (matrix.rows == 0 || matrix.nnz() == 0) return std::optional<PreparedSpmv>();
    // One invocation per row of y.
    SUPPORT_TRY(const recording::Grid grid, output_grid(device, matrix.rows));
    SpmvMeta meta;
    // The kernel reads this as sparse_meta.offsets.x, the position in `indices` where the row
    // pointers begin.
    SUPPORT_TRY(meta.offsets[0], planning::to_u32(matrix.row_ptr_offset, "CSR row pointer offset"));
    return std::optional(PreparedSpmv{sparse_pipeline<spmv_wgsl>(device, "tarvok-gpu/sparse/spmv", kSpmvLabel), meta,
                                      {matrix.values.raw(), matrix.indices.raw(), x.raw(), y.raw()}, grid});
}

TarvokResult<std::optional<PreparedSpmm>> prepare_spmm(const GpuDevice& device, const GpuCsrMatrix& matrix,
                                                       const StridedOperand& b, const GpuBuffer<float>& c) {
    // B is k×p. The check below requires k to equal A's column count.
    const auto [k, p] = b.layout.shape;
    if (matrix.cols != k) return support::err(TarvokError::host_length_mismatch(matrix.cols, k));
    // This is tested before B's storage is validated, so an empty output never looks at B.
    if (c.len == 0) return std::optional<PreparedSpmm>();
    // Rejects a layout whose addressed elements do not fit in B's buffer.
    if (auto covered = b.layout.validate_storage(b.buffer.len); !covered) {
        return support::err(planning::map_layout_err(covered.error()));
    }
    // C stays zero; the empty values buffer could not be bound.
    if (matrix.nnz() == 0) return std::optional<PreparedSpmm>();

    SpmmMeta meta;
    SUPPORT_TRY(meta.matrix_shape[0], planning::to_u32(matrix.rows, "CSR row count"));
    SUPPORT_TRY(meta.matrix_shape[1], planning::to_u32(matrix.cols, "CSR column count"));
    // This equals k, since the check above enforced matrix.cols == k.
    meta.b_shape[0] = meta.matrix_shape[1];
    SUPPORT_TRY(meta.b_shape[1], planning::to_u32(p, "dense rhs column count"));
    // The strides stay signed because the strided kernel adds them in i32 before casting the
    // address to u32.
    SUPPORT_TRY(meta.b_strides[0], planning::to_i32(b.layout.strides[0], "dense rhs row stride"));
    SUPPORT_TRY(meta.b_strides[1], planning::to_i32(b.layout.strides[1], "dense rhs column stride"));
    // The kernel reads B's offset from offsets.x and the row pointer start from offsets.y.
    SUPPORT_TRY(meta.offsets[0], planning::to_u32(b.layout.offset, "dense rhs offset"));
    SUPPORT_TRY(meta.offsets[1], planning::to_u32(matrix.row_ptr_offset, "CSR row pointer offset"));
    // The grid covers rows·p invocations. Each one takes row = flat / p and col = flat mod p, and
    // invocations past rows·p return.
    SUPPORT_TRY(const recording::Grid grid, output_grid(device, c.len));

    // A row-major B, at any offset, skips the signed stride arithmetic.
    const bool contiguous = b.layout.is_row_major();
    // The row-major kernel addresses B as offset + column index · p + col.
    auto compiled = contiguous
                        ? sparse_pipeline<spmm_dense_rhs_wgsl>(device, "tarvok-gpu/sparse/spmm-dense-rhs",
                                                               kSpmmDenseRhsLabel)
                        : sparse_pipeline<spmm_wgsl>(device, "tarvok-gpu/sparse/spmm", kSpmmLabel);
    return std::optional(PreparedSpmm{std::move(compiled), meta,
                                      {matrix.values.raw(), matrix.indices.raw(), b.buffer.raw(), c.raw()}, grid});
}

TarvokStatus launch(const GpuDevice& device, const PreparedSpmv& prepared) {
    return launch_prepared(device, prepared, kSpmvPreparedLabel);
}

TarvokStatus launch(const GpuDevice& device, const PreparedSpmm& prepared) {
    return launch_prepared(device, prepared, kSpmmPreparedLabel);
}

TarvokResult<GpuBuffer<float>> spmv(const GpuDevice& device, const GpuCsrMatrix& matrix, const GpuBuffer<float>& x) {
    // y starts zeroed because prepare_spmv may return nullopt, in which case no kernel writes it.
    SUPPORT_TRY(GpuBuffer<float> y, device.alloc_zeroed<float>(matrix.rows));
    SUPPORT_TRY(const auto prepared, prepare_spmv(device, matrix, x, y));
    if (prepared) SUPPORT_TRY_VOID(launch(device, *prepared));
    return y;
}

TarvokResult<GpuBuffer<float>> spmm(const GpuDevice& device, const GpuCsrMatrix& matrix, const StridedOperand& b) {
    const std::size_t p = b.layout.shape[1];
    // C is rows×p in row-major order, so its element count is checked for size_t overflow before
    // allocation.
    const auto outputs = support::checked_mul(matrix.rows, p);
    if (!outputs) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("spmm output size {}×{} overflows usize", matrix.rows, p)));
    }
    SUPPORT_TRY(GpuBuffer<float> c, device.alloc_zeroed<float>(*outputs));
    SUPPORT_TRY(const auto prepared, prepare_spmm(device, matrix, b, c));
    // With no prepared launch, C stays zero.
    if (prepared) SUPPORT_TRY_VOID(launch(device, *prepared));
    return c;
}

}  // namespace tarvok_gpu::application::sparse
