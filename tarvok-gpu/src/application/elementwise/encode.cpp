/*
 * Shared machinery of the element-wise kernels: a WGSL skeleton filled in per operation, a
 * pipeline lookup by kernel key, and a launcher that splits long buffers into passes the device
 * can bind and dispatch. One launch records all its passes in a single recording and submits once.
 */
#include "tarvok_gpu/application/elementwise/encode.hpp"

#include <algorithm>
#include <vector>

#include "support/fault.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::elementwise {

// The skeleton keeps {1} for the workgroup size and {2} for the result expression. The bounds
// check returns early because the last workgroup can run past the end of the bound array.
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
        // Placeholder 0 receives the float type, 1 the key's workgroup size, and 2 the expression.
        return pipeline::form_wgsl(tmpl, {pipeline::kF32Wgsl, key.workgroup_size, expression});
    });
}

std::uint64_t pass_reach(const GpuDevice& device, std::uint32_t width) {
    const WGPULimits& limits = device.limits();
    // step is the offset alignment counted in floats, so 256 bytes gives 64. reach is the smaller
    // of what one dispatch dimension and one binding can cover, rounded down to whole steps so
    // every pass offset stays aligned. For example, 65535 groups of 256 give 16,776,960, which is
    // already a multiple of 64.
    const std::uint64_t step = std::max<std::uint64_t>(1, limits.minStorageBufferOffsetAlignment / 4);
    std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{limits.maxComputeWorkgroupsPerDimension} * width,
                                                  limits.maxStorageBufferBindingSize / 4);
    reach -= reach % step;
    support::fault_unless(reach > 0, "invariant: one pass covers at least one binding step");
    return reach;
}

TarvokStatus launch_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const Bind> order, std::uint64_t len, std::uint32_t width) {
    const std::uint64_t reach = pass_reach(device, width);
    recording::Uniforms uniforms(device);
    SUPPORT_TRY(std::vector<recording::BindingEntry> entries, recording::bind_in_order(uniforms, order));
    recording::Recording rec(device, label);
    // For 10,000,000 elements and a reach of 4,194,240, the passes cover 4,194,240, then
    // 4,194,240, then 1,611,520 elements.
    for (std::uint64_t first = 0; first < len; first += reach) {
        const std::uint64_t n = std::min(reach, len - first);
        // Storage entries are narrowed to [first, first + n) only when more than one pass is
        // needed. Uniform entries stay whole, and the shader's arrayLength then sees the window's
        // size.
        if (len > reach) {
            for (recording::BindingEntry& entry : entries) {
                if (entry.kind != recording::BindingKind::Storage) continue;
                entry.offset = first * 4;
                entry.size = n * 4;
            }
        }
        SUPPORT_TRY(const std::uint32_t groups, tarvok_core::domain::planning::workgroup_count(n, width));
        SUPPORT_TRY_VOID(rec.launch(pipeline, entries, {groups, 1}, label));
    }
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::elementwise
