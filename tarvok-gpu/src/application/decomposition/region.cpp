/*
 * Copies a rectangular region of a row-major GPU matrix buffer to or from a dense compact buffer,
 * so that only the region's elements move between device and host. A download first checks the
 * region's element count and the compact buffer's capacity. It then runs a gather kernel that
 * fills the front of the compact buffer and reads those floats back into a host vector. An upload
 * writes the host values to the front of the compact buffer and then runs the scatter kernel into
 * the matrix. Both directions share copy_region, which narrows the region into a u32 parameter
 * block and dispatches one invocation per element.
 */
#include "tarvok_gpu/application/decomposition/region.hpp"

#include <array>
#include <optional>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_gpu/application/decomposition/shaders.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::decomposition {

namespace planning = tarvok_core::domain::planning;
using tarvok_core::domain::error::TarvokError;

namespace {

// Elements per workgroup, matching the "256" workgroup size given to the region shader template; a
// 10 x 100 region of 1000 elements needs ceil(1000 / 256) = 4 groups.
constexpr std::uint32_t kRegionWidth = 256;

// The shader's parameter block holds u32 fields, so a value above u32 max becomes a
// device-transfer error that names the field and its value.
TarvokResult<std::uint32_t> region_field(std::uint64_t value, std::string_view name) {
    return planning::narrow_u32(value, [name](std::uint64_t v) {
        return TarvokError::device_transfer_failed(support::format("region {} {} exceeds u32", name, v));
    });
}

// rows * cols is computed with an overflow check, so an overflowing shape is reported as an error
// instead of wrapping to a small count.
TarvokResult<std::uint64_t> region_count(const MatrixRegion& region) {
    const std::optional<std::uint64_t> count = support::checked_mul<std::uint64_t>(region.rows, region.cols);
    if (!count) {
        return support::err(TarvokError::device_transfer_failed(support::format(
            "matrix region shape [{}, {}] overflows element count", region.rows, region.cols)));
    }
    return *count;
}

// The compact buffer is reused across transfers and may be longer than needed, since only its
// first count elements are used; a shorter buffer is an error raised before any dispatch.
TarvokStatus check_capacity(const GpuBuffer<float>& compact, std::uint64_t count) {
    if (compact.len >= count) return {};
    return support::err(TarvokError::device_transfer_failed(support::format(
        "reusable temp_compact_buf has insufficient capacity: {}, expected at least {}", compact.len, count)));
}

// The labels of one region transfer.
struct Labels {
    std::string_view encoder;
    recording::PassLabels pass;
};

// One gather or scatter pass over `count` compact elements.
TarvokStatus copy_region(const GpuDevice& device, bool gather, const Labels& labels,
                         const GpuBuffer<float>& matrix, const GpuBuffer<float>& compact, const MatrixRegion& region,
                         std::uint64_t count) {
    // Every region field is narrowed before any pipeline or dispatch work, so an oversized region
    // fails without recording anything.
    SUPPORT_TRY(const RegionCopyMeta meta, region_meta(region));
    SUPPORT_TRY(const std::uint32_t groups, checked_wg_x(support::ceil_div(count, kRegionWidth)));
    // fold_groups spreads the group count over a grid; per the shader template, groups past one
    // grid row continue on the next rows.
    SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, groups));
    // The keys are built once; gather and scatter share a base name and differ only in the variant
    // number, which keeps their cached pipelines apart.
    static const auto gather_key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/region", 0);
    static const auto scatter_key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/region", 1);
    const auto compiled = gather ? pipeline::cached_pipeline(device, gather_key, "tarvok-region-gather",
                                                             region_gather_shader_source)
                                 : pipeline::cached_pipeline(device, scatter_key, "tarvok-region-scatter",
                                                             region_scatter_shader_source);
    // The binding order must match the shader: 0 is the matrix, 1 the compact buffer and 2 the
    // uniform block, in both directions, with only the access modes swapped.
    const std::array order{recording::Bind::storage(matrix.raw()), recording::Bind::storage(compact.raw()),
                           recording::Bind::uniform(std::as_bytes(std::span<const RegionCopyMeta, 1>(&meta, 1)))};
    return recording::launch(device, compiled.get(), labels.encoder, order, grid, labels.pass);
}

}  // namespace

// Fields are narrowed in order, and the first one that does not fit returns its error.
TarvokResult<RegionCopyMeta> region_meta(const MatrixRegion& region) {
    RegionCopyMeta meta{};
    SUPPORT_TRY(meta.stride, region_field(region.stride, "stride"));
    SUPPORT_TRY(meta.row_start, region_field(region.row_start, "row_start"));
    SUPPORT_TRY(meta.col_start, region_field(region.col_start, "col_start"));
    SUPPORT_TRY(meta.rows, region_field(region.rows, "rows"));
    SUPPORT_TRY(meta.cols, region_field(region.cols, "cols"));
    return meta;
}

TarvokResult<std::uint32_t> checked_wg_x(std::uint64_t count) {
    return planning::narrow_u32(count, planning::dispatch_refusal("region kernel workgroup count {} exceeds u32::MAX"));
}

TarvokStatus download_matrix_region_compact_into(const GpuDevice& device, const GpuBuffer<float>& source,
                                                 const GpuBuffer<float>& compact, const MatrixRegion& region,
                                                 std::vector<float>& destination) {
    // An empty region clears the destination and succeeds without touching the device.
    if (region.rows == 0 || region.cols == 0) {
        destination.clear();
        return {};
    }
    SUPPORT_TRY(const std::uint64_t count, region_count(region));
    // The byte size is computed, and may fail, before the gather runs.
    SUPPORT_TRY(const std::uint64_t bytes, GpuDevice::byte_size<float>(count));
    SUPPORT_TRY_VOID(check_capacity(compact, count));
    SUPPORT_TRY_VOID(copy_region(device, true,
                                 {"tarvok-matrix-region-download-compact",
                                  {"tarvok-region-gather-pass", "tarvok-region-gather-bind-group"}},
                                 source, compact, region, count));
    // The destination is only resized after the gather succeeds, so a failed gather leaves it
    // unchanged.
    destination.resize(count);
    // Reads the gathered elements from the front of the compact buffer into the count floats of
    // destination.
    return device.stage_and_read(compact.raw(), bytes, bytes, std::span<float>(destination));
}

TarvokStatus write_matrix_region_compact_reusable(const GpuDevice& device, const GpuBuffer<float>& destination,
                                                  const GpuBuffer<float>& compact, std::span<const float> values,
                                                  const MatrixRegion& region) {
    // An empty region returns at once and leaves both buffers untouched; values is not checked in
    // this case.
    if (region.rows == 0 || region.cols == 0) return {};
    SUPPORT_TRY(const std::uint64_t count, region_count(region));
    // values must hold exactly rows * cols floats in row-major region order, for example 6 for a 2
    // x 3 region.
    if (values.size() != count) {
        return support::err(TarvokError::device_transfer_failed(support::format(
            "write_matrix_region_compact length mismatch: compact_host len {}, expected {}", values.size(), count)));
    }
    SUPPORT_TRY_VOID(check_capacity(compact, count));
    // The host values are written to the front of the compact buffer before the scatter is
    // recorded, so the kernel reads the new data.
    SUPPORT_TRY_VOID(device.write_sub_buffer(compact, 0, values));
    return copy_region(device, false,
                       {"tarvok-matrix-region-upload-compact",
                        {"tarvok-region-scatter-pass", "tarvok-region-scatter-bind-group"}},
                       destination, compact, region, count);
}

}  // namespace tarvok_gpu::application::decomposition
