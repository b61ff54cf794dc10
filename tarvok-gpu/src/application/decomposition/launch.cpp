/*
 * Runs one compute pass. It checks the grid against the device's workgroup limits, writes the
 * parameter block to a pooled uniform, binds the storage buffers and then the uniform, and records
 * and submits.
 */
#include "launch.hpp"

#include <vector>

namespace tarvok_gpu::application::decomposition::detail {

tarvok_core::domain::error::TarvokStatus launch(const infrastructure::GpuDevice& device,
                                                WGPUComputePipeline pipeline, const Labels& labels,
                                                std::span<const WGPUBuffer> storage,
                                                std::span<const std::byte> block, recording::Grid grid) {
    SUPPORT_TRY_VOID(device.check_workgroups(grid.x, grid.y, 1));
    recording::Uniforms uniforms(device);
    SUPPORT_TRY(const WGPUBuffer uniform, uniforms.write(block));
    std::vector<recording::BindingEntry> entries;
    for (const WGPUBuffer buffer : storage) {
        // Binding numbers follow the order of the buffers: two storage buffers take 0 and 1, and
        // the uniform then takes 2.
        entries.push_back({static_cast<std::uint32_t>(entries.size()), buffer, recording::BindingKind::Storage});
    }
    entries.push_back({static_cast<std::uint32_t>(entries.size()), uniform, recording::BindingKind::Uniform});
    SUPPORT_TRY_VOID(recording::check_bindings(device, entries));
    // Declared after uniforms, so the recording is destroyed first.
    recording::Recording rec(device, labels.encoder);
    const auto group = rec.bind(pipeline, labels.bind_group, entries);
    rec.pass(pipeline, group.get(), grid, labels.pass);
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::decomposition::detail
