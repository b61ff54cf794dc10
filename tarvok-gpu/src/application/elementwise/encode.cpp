#include "tarvok_gpu/application/elementwise/encode.hpp"

#include <vector>

#include "support/fault.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::application::elementwise {

namespace handle = infrastructure::handle;

TarvokStatus encode_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const BindingEntry> entries, std::uint32_t workgroups) {
    SUPPORT_TRY_VOID(device.check_workgroups(workgroups, 1, 1));
    std::vector<WGPUBindGroupEntry> bound(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t size = wgpuBufferGetSize(entries[i].buffer);
        // Kernels return before binding an empty operand; a zero-size binding
        // is a request the layer rejects.
        support::fault_unless(size > 0, "invariant: bound buffers are not empty");
        if (entries[i].kind == BindingKind::Storage) {
            SUPPORT_TRY_VOID(device.check_storage_binding(size));
        } else {
            SUPPORT_TRY_VOID(device.check_uniform_binding(size));
        }
        bound[i].binding = entries[i].binding;
        bound[i].buffer = entries[i].buffer;
        bound[i].offset = 0;
        bound[i].size = size;
    }
    device.raise_if_layer_failed();

    auto lock = device.lock_layer();
    const auto layout = handle::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline, 0));
    WGPUBindGroupDescriptor group_desc{};
    group_desc.label = handle::string_view(label);
    group_desc.layout = layout.get();
    group_desc.entryCount = bound.size();
    group_desc.entries = bound.data();
    const auto group = handle::BindGroup::adopt(wgpuDeviceCreateBindGroup(device.raw_device(), &group_desc));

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

}  // namespace tarvok_gpu::application::elementwise
