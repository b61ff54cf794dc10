#include "tarvok_gpu/application/decomposition/updates.hpp"

#include <array>

#include "launch.hpp"
#include "narrow.hpp"
#include "tarvok_gpu/application/decomposition/shaders.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::decomposition {

using detail::narrow;

namespace {

constexpr std::uint32_t kTile = 16;
constexpr std::uint32_t kHhWidth = 256;

std::uint64_t tiles(std::uint64_t extent) { return (extent + kTile - 1) / kTile; }

template <class Block>
std::span<const std::byte> bytes_of(const Block& block) {
    return std::as_bytes(std::span<const Block, 1>(&block, 1));
}

}  // namespace

TarvokStatus gemm_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const GemmUpdate& u) {
    SUPPORT_TRY(const std::uint32_t t, narrow(u.t, "GEMM m {} exceeds u32"));
    SUPPORT_TRY(const std::uint32_t stride, narrow(u.stride, "GEMM C row stride {} exceeds u32"));
    SUPPORT_TRY(const std::uint32_t c, narrow(u.c_offset, "GEMM C offset {} exceeds u32"));
    SUPPORT_TRY(const std::uint32_t a, narrow(u.a_offset, "GEMM A offset {} exceeds u32"));
    SUPPORT_TRY(const std::uint32_t b, narrow(u.b_offset, "GEMM B offset {} exceeds u32"));
    // k is a panel width, at most the order: it fits when the stride does.
    const GemmMeta meta{{t, t, static_cast<std::uint32_t>(u.k), 0}, {stride, stride, stride, 0}, {c, a, b, 0}};
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/gemm", kTile);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-gemm", gemm_shader_source);
    const std::array<WGPUBuffer, 1> storage{matrix.raw()};
    const recording::Grid grid{static_cast<std::uint32_t>(tiles(t)), static_cast<std::uint32_t>(tiles(t))};
    return detail::launch(device, compiled.get(), {"tarvok-gemm", "tarvok-gemm", "tarvok-gemm"}, storage,
                          bytes_of(meta), grid);
}

TarvokStatus syrk_update(const GpuDevice& device, const GpuBuffer<float>& matrix, const SyrkUpdate& u) {
    SyrkMeta meta{};
    SUPPORT_TRY(meta.rows, narrow(u.rows, "SYRK row count {} exceeds u32"));
    SUPPORT_TRY(meta.cols, narrow(u.cols, "SYRK col count {} exceeds u32"));
    SUPPORT_TRY(meta.row_stride, narrow(u.row_stride, "SYRK row stride {} exceeds u32"));
    SUPPORT_TRY(meta.col_stride, narrow(u.col_stride, "SYRK col stride {} exceeds u32"));
    SUPPORT_TRY(meta.offset, narrow(u.offset, "SYRK offset {} exceeds u32"));
    SUPPORT_TRY(meta.panel_offset, narrow(u.panel_offset, "SYRK panel offset {} exceeds u32"));
    SUPPORT_TRY(meta.panel_stride, narrow(u.panel_stride, "SYRK panel stride {} exceeds u32"));
    meta.panel_cols = static_cast<std::uint32_t>(u.panel_cols);
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/syrk", kTile);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-syrk", syrk_shader_source);
    const std::array<WGPUBuffer, 1> storage{matrix.raw()};
    const recording::Grid grid{static_cast<std::uint32_t>(tiles(meta.cols)),
                               static_cast<std::uint32_t>(tiles(meta.rows))};
    return detail::launch(device, compiled.get(), {"tarvok-cholesky-syrk-update", "tarvok-syrk", "tarvok-syrk"},
                          storage, bytes_of(meta), grid);
}

TarvokStatus householder_update(const GpuDevice& device, const GpuBuffer<float>& vectors,
                                const GpuBuffer<float>& matrix, const GpuBuffer<HhReflectorMeta>& reflectors,
                                const HhUpdate& u) {
    HhMeta meta{};
    SUPPORT_TRY(meta.panel_rows, narrow(u.panel_rows, "HH panel_rows {} exceeds u32"));
    SUPPORT_TRY(meta.trail_cols, narrow(u.trail_cols, "HH trail_cols {} exceeds u32"));
    SUPPORT_TRY(meta.matrix_cols, narrow(u.matrix_cols, "HH matrix_cols {} exceeds u32"));
    SUPPORT_TRY(meta.k, narrow(u.k, "HH k {} exceeds u32"));
    meta.reflector_count = static_cast<std::uint32_t>(u.reflector_count);
    static const auto key = pipeline::f32_kernel_key("tarvok-gpu/decomposition/householder", kHhWidth);
    const auto compiled = pipeline::cached_pipeline(device, key, "tarvok-hh", hh_shader_source);
    const std::array<WGPUBuffer, 3> storage{vectors.raw(), matrix.raw(), reflectors.raw()};
    return detail::launch(device, compiled.get(), {"tarvok-qr-hh-update", "tarvok-hh-panel", "tarvok-hh-panel"},
                          storage, bytes_of(meta), {meta.trail_cols, 1});
}

}  // namespace tarvok_gpu::application::decomposition
