/*
 * Element-wise binary kernels over two equal-length float buffers. A shared WGSL template binds a
 * and b read-only and out read-write. launch_into validates the buffers, fetches the cached
 * pipeline for the key and expression, and dispatches it in passes through launch_elementwise.
 */
#include "tarvok_gpu/application/elementwise/binary.hpp"

#include <array>

#include "tarvok_core/domain/planning.hpp"

namespace tarvok_gpu::application::elementwise::binary {

using tarvok_core::domain::error::TarvokError;

// The {0} placeholders take the element type; the expression filled in later reads lhs and rhs.
const std::string kTemplate = shader_template(R"(@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;
)", R"(    let lhs = a[i];
    let rhs = b[i];
)");

namespace detail {

TarvokStatus launch_into(const GpuDevice& device, const GpuBuffer<float>& a, const GpuBuffer<float>& b,
                         const GpuBuffer<float>& out, const pipeline::KernelKey& key, std::string_view expression) {
    if (a.len != b.len) return support::err(TarvokError::host_length_mismatch(a.len, b.len));
    if (out.len != a.len) return support::err(TarvokError::host_length_mismatch(out.len, a.len));
    // The kernel reads a[i] and b[i] while writing out[i], so out has to be a separate buffer.
    if (out.same_buffer(a)) {
        return support::err(TarvokError::kernel_dispatch_failed("output buffer must not alias left input"));
    }
    if (out.same_buffer(b)) {
        return support::err(TarvokError::kernel_dispatch_failed("output buffer must not alias right input"));
    }
    // Empty inputs succeed without recording any work, but only after the lengths and aliasing
    // have been checked.
    if (a.len == 0) return {};
    // Only the error matters here: a count needing too many workgroups fails before any pipeline
    // is compiled.
    SUPPORT_TRY_VOID(tarvok_core::domain::planning::workgroup_count(a.len, kWorkgroupSize));
    const pipeline::ComputePipeline compiled = family_pipeline(device, key, kLabel, kTemplate, expression);
    // The order must match bindings 0, 1 and 2 of the template.
    const std::array order{Bind::storage(a.raw()), Bind::storage(b.raw()), Bind::storage(out.raw())};
    return launch_elementwise(device, compiled.get(), kLabel, order, a.len, kWorkgroupSize);
}

}  // namespace detail
}  // namespace tarvok_gpu::application::elementwise::binary
