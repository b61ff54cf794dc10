#include "tarvok_gpu/application/elementwise/encode.hpp"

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

}  // namespace tarvok_gpu::application::elementwise
