/*
 * One-input element-wise kernels. The template binds a read-only and out read-write and names the
 * element x. pipeline_for fetches the cached pipeline for a key and expression, and launch
 * allocates a fresh zeroed output of the input's length, then fills it in passes.
 */
#include "tarvok_gpu/application/elementwise/unary.hpp"

#include <array>

#include "tarvok_core/domain/planning.hpp"

namespace tarvok_gpu::application::elementwise::unary {

// Expressions read the input element as x.
const std::string kTemplate = shader_template(R"(@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read_write> out: array<{0}>;
)", R"(    let x = a[i];
)");

namespace detail {

pipeline::ComputePipeline pipeline_for(const GpuDevice& device, const pipeline::KernelKey& key,
                                       std::string_view expression) {
    return family_pipeline(device, key, kLabel, kTemplate, expression);
}

TarvokResult<GpuBuffer<float>> launch(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pipeline::KernelKey& key, std::string_view expression) {
    // The output is allocated before any check, so an empty input still returns a buffer of zero
    // elements.
    SUPPORT_TRY(GpuBuffer<float> out, device.alloc_zeroed<float>(a.len));
    if (out.len != a.len) {
        return support::err(tarvok_core::domain::error::TarvokError::host_length_mismatch(out.len, a.len));
    }
    if (out.same_buffer(a)) {
        return support::err(
            tarvok_core::domain::error::TarvokError::kernel_dispatch_failed("output buffer must not alias unary input"));
    }
    if (a.len == 0) return out;
    // This fails early when the element count needs more workgroups than planning allows; the
    // count itself is not used.
    SUPPORT_TRY_VOID(tarvok_core::domain::planning::workgroup_count(a.len, kWorkgroupSize));
    const pipeline::ComputePipeline compiled = pipeline_for(device, key, expression);
    // Bindings 0 and 1, in template order.
    const std::array order{Bind::storage(a.raw()), Bind::storage(out.raw())};
    SUPPORT_TRY_VOID(launch_elementwise(device, compiled.get(), kLabel, order, a.len, kWorkgroupSize));
    return out;
}

}  // namespace detail
}  // namespace tarvok_gpu::application::elementwise::unary
