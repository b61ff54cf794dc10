#include "tarvok_gpu/application/recording.hpp"

#include <algorithm>

#include "support/fault.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::recording {

namespace handle = infrastructure::handle;
using tarvok_core::domain::error::TarvokError;

TarvokResult<Grid> fold_groups(std::uint64_t groups, std::uint32_t per_dimension) {
    if (groups <= per_dimension) return Grid{static_cast<std::uint32_t>(groups), 1};
    const std::uint64_t rows = groups / per_dimension + (groups % per_dimension != 0 ? 1 : 0);
    if (rows > per_dimension) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("dispatch of {} workgroups exceeds the device's limit of {} per dimension squared",
                            groups, per_dimension)));
    }
    return Grid{per_dimension, static_cast<std::uint32_t>(rows)};
}

TarvokResult<Grid> fold_groups(const GpuDevice& device, std::uint64_t groups) {
    return fold_groups(groups, device.limits().maxComputeWorkgroupsPerDimension);
}

Grid clamped_grid(const GpuDevice& device, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t cap = device.limits().maxComputeWorkgroupsPerDimension;
    return Grid{std::min(x, cap), std::min(y, cap)};
}

std::uint32_t max_block_width(const GpuDevice& device) {
    const WGPULimits& limits = device.limits();
    return std::min({limits.maxComputeInvocationsPerWorkgroup, limits.maxComputeWorkgroupSizeX,
                     limits.maxComputeWorkgroupStorageSize / 4});
}

TarvokStatus check_workgroup_size(const GpuDevice& device, std::uint32_t size) {
    const std::uint32_t widest = max_block_width(device);
    if (size == 0 || size > widest) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("workgroup size {} is outside the device's range of 1 to {} invocations", size, widest)));
    }
    return {};
}

TarvokResult<GpuBuffer<float>> bindable(const GpuDevice& device, const GpuBuffer<float>& buffer) {
    if (buffer.len != 0) return buffer;
    return device.alloc_zeroed<float>(1);
}

TarvokStatus check_bindings(const GpuDevice& device, std::span<const BindingEntry> entries) {
    for (const BindingEntry& entry : entries) {
        const std::uint64_t size = wgpuBufferGetSize(entry.buffer);
        // Kernels never bind an empty operand: the layer refuses it.
        support::fault_unless(size > 0, "invariant: bound buffers are not empty");
        if (entry.kind == BindingKind::Storage) {
            SUPPORT_TRY_VOID(device.check_storage_binding(size));
        } else {
            SUPPORT_TRY_VOID(device.check_uniform_binding(size));
        }
    }
    return {};
}

TarvokResult<WGPUBuffer> Uniforms::write(std::span<const std::byte> block) {
    SUPPORT_TRY(infrastructure::pool::PoolBuffer borrowed, device_.get_uniform_buffer(block.size()));
    guards_.push_back(infrastructure::pool::uniform_guard(device_, std::move(borrowed)));
    const WGPUBuffer buffer = guards_.back().buffer().raw();
    auto lock = device_.lock_layer();
    wgpuQueueWriteBuffer(device_.raw_queue(), buffer, 0, block.data(), block.size());
    return buffer;
}

Recording::Recording(const GpuDevice& device, std::string_view label) : device_(device) {
    device_.raise_if_layer_failed();
    lock_ = device_.lock_layer();
    WGPUCommandEncoderDescriptor desc{};
    desc.label = handle::string_view(label);
    encoder_ = handle::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(device_.raw_device(), &desc));
}

handle::BindGroup make_bind_group(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                  std::span<const BindingEntry> entries) {
    std::vector<WGPUBindGroupEntry> bound(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bound[i].binding = entries[i].binding;
        bound[i].buffer = entries[i].buffer;
        bound[i].offset = 0;
        bound[i].size = wgpuBufferGetSize(entries[i].buffer);
    }
    auto lock = device.lock_layer();
    const auto layout = handle::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline, 0));
    WGPUBindGroupDescriptor desc{};
    desc.label = handle::string_view(label);
    desc.layout = layout.get();
    desc.entryCount = bound.size();
    desc.entries = bound.data();
    return handle::BindGroup::adopt(wgpuDeviceCreateBindGroup(device.raw_device(), &desc));
}

void Recording::pass(WGPUComputePipeline pipeline, WGPUBindGroup group, Grid grid, std::string_view label) {
    WGPUComputePassDescriptor desc{};
    desc.label = handle::string_view(label);
    desc.timestampWrites = nullptr;
    const auto pass = handle::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder_.get(), &desc));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), grid.x, grid.y, 1);
    wgpuComputePassEncoderEnd(pass.get());
}

void Recording::copy(WGPUBuffer source, WGPUBuffer target, std::uint64_t bytes) {
    wgpuCommandEncoderCopyBufferToBuffer(encoder_.get(), source, 0, target, 0, bytes);
}

void Recording::submit() {
    const auto commands = handle::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder_.get(), nullptr));
    const WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(device_.raw_queue(), 1, &raw);
}

TarvokStatus launch_with_uniform(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                 std::span<const std::byte> block, std::span<const WGPUBuffer> storage, Grid grid) {
    Uniforms uniforms(device);
    SUPPORT_TRY(const WGPUBuffer uniform, uniforms.write(block));
    std::vector<BindingEntry> entries{{0, uniform, BindingKind::Uniform}};
    for (const WGPUBuffer buffer : storage) {
        entries.push_back({static_cast<std::uint32_t>(entries.size()), buffer, BindingKind::Storage});
    }
    SUPPORT_TRY_VOID(check_bindings(device, entries));
    Recording rec(device, label);
    const auto group = rec.bind(pipeline, label, entries);
    rec.pass(pipeline, group.get(), grid, label);
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::recording
