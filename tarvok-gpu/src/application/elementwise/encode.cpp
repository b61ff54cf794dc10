#include "tarvok_gpu/application/elementwise/encode.hpp"

#include <algorithm>
#include <vector>

#include "support/fault.hpp"

#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::application::elementwise {

namespace handle = infrastructure::handle;

std::string shader_template(std::string_view bindings, std::string_view operands) {
    std::string text(bindings);
    text += R"(
@compute @workgroup_size({1})
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&out)) {
        return;
    }
)";
    text += operands;
    text += "    out[i] = {2};\n}\n";
    return text;
}

pipeline::ComputePipeline family_pipeline(const GpuDevice& device, const pipeline::KernelKey& key,
                                          std::string_view label, const std::string& tmpl,
                                          std::string_view expression) {
    return pipeline::cached_pipeline(device, key, label, [&] {
        return pipeline::form_wgsl(tmpl, {pipeline::kF32Wgsl, key.workgroup_size, expression});
    });
}

TarvokStatus encode_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const BindingEntry> entries, std::uint32_t workgroups) {
    SUPPORT_TRY_VOID(device.check_workgroups(workgroups, 1, 1));
    SUPPORT_TRY_VOID(recording::check_bindings(device, entries));
    device.raise_if_layer_failed();

    auto lock = device.lock_layer();
    const auto group = recording::make_bind_group(device, pipeline, label, entries);
    WGPUCommandEncoderDescriptor encoder_desc{};
    encoder_desc.label = handle::string_view(label);
    const auto encoder =
        handle::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(device.raw_device(), &encoder_desc));
    pipeline::encode_compute_pass(encoder.get(), pipeline, group.get(), workgroups, label);
    const auto commands = handle::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(device.raw_queue(), 1, &raw);
    return {};
}

std::uint64_t pass_reach(const GpuDevice& device, std::uint32_t width) {
    const WGPULimits& limits = device.limits();
    const std::uint64_t step = std::max<std::uint64_t>(1, limits.minStorageBufferOffsetAlignment / 4);
    std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{limits.maxComputeWorkgroupsPerDimension} * width,
                                                  limits.maxStorageBufferBindingSize / 4);
    reach -= reach % step;
    support::fault_unless(reach > 0, "invariant: one pass covers at least one binding step");
    return reach;
}

TarvokStatus launch_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const BindingEntry> entries, std::uint64_t len, std::uint32_t width) {
    const std::uint64_t reach = pass_reach(device, width);
    if (len <= reach) {
        SUPPORT_TRY(const std::uint32_t count, pipeline::workgroups(len, width));
        return encode_elementwise(device, pipeline, label, entries, count);
    }
    for (const BindingEntry& entry : entries) {
        if (entry.kind == BindingKind::Uniform) SUPPORT_TRY_VOID(device.check_uniform_binding(wgpuBufferGetSize(entry.buffer)));
    }
    device.raise_if_layer_failed();

    auto lock = device.lock_layer();
    WGPUCommandEncoderDescriptor encoder_desc{};
    encoder_desc.label = handle::string_view(label);
    const auto encoder =
        handle::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(device.raw_device(), &encoder_desc));
    const auto layout = handle::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline, 0));
    std::vector<WGPUBindGroupEntry> bound(entries.size());
    for (std::uint64_t first = 0; first < len; first += reach) {
        const std::uint64_t n = std::min(reach, len - first);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool storage = entries[i].kind == BindingKind::Storage;
            bound[i].binding = entries[i].binding;
            bound[i].buffer = entries[i].buffer;
            bound[i].offset = storage ? first * 4 : 0;
            bound[i].size = storage ? n * 4 : wgpuBufferGetSize(entries[i].buffer);
        }
        WGPUBindGroupDescriptor group_desc{};
        group_desc.label = handle::string_view(label);
        group_desc.layout = layout.get();
        group_desc.entryCount = bound.size();
        group_desc.entries = bound.data();
        const auto group = handle::BindGroup::adopt(wgpuDeviceCreateBindGroup(device.raw_device(), &group_desc));
        pipeline::encode_compute_pass(encoder.get(), pipeline, group.get(),
                                      static_cast<std::uint32_t>((n + width - 1) / width), label);
    }
    const auto commands = handle::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(device.raw_queue(), 1, &raw);
    return {};
}

}  // namespace tarvok_gpu::application::elementwise
