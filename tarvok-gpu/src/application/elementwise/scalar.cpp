/*
 * Element-wise kernels between a float buffer and a single float scalar. The template binds the
 * scalar as a uniform, and launch_into checks lengths and aliasing before dispatching through the
 * shared launcher.
 */
#include "tarvok_gpu/application/elementwise/scalar.hpp"

#include <array>
#include <bit>
#include <span>

#include "support/fault.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_gpu::application::elementwise::scalar {

using tarvok_core::domain::error::TarvokError;

// The operand block names the uniform scalar rhs, so expressions use lhs and rhs just as in the
// binary template.
const std::string kTemplate = shader_template(R"(@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<uniform> scalar: {0};
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;
)", R"(    let lhs = a[i];
    let rhs = scalar;
)");

namespace detail {

TarvokStatus launch_into(const GpuDevice& device, const GpuBuffer<float>& a, float s, const GpuBuffer<float>& out,
                         const pipeline::KernelKey& key, std::string_view expression) {
    // Only a and out are compared, since the scalar is not a buffer.
    if (out.len != a.len) return support::err(TarvokError::host_length_mismatch(out.len, a.len));
    if (out.same_buffer(a)) {
        return support::err(TarvokError::kernel_dispatch_failed("output buffer must not alias scalar input"));
    }
    // An empty input returns success with nothing recorded.
    if (a.len == 0) return {};
    SUPPORT_TRY_VOID(tarvok_core::domain::planning::workgroup_count(a.len, kWorkgroupSize));
    // The IEEE-754 bits of s, little-endian, at offset 0; the kernel reads
    // only these 4 bytes of a possibly longer pooled buffer.
    static_assert(std::endian::native == std::endian::little);
    const pipeline::ComputePipeline compiled = family_pipeline(device, key, kLabel, kTemplate, expression);
    // The scalar's four bytes form the uniform at binding 1, placed between a and out as the
    // template expects.
    const std::array order{Bind::storage(a.raw()), Bind::uniform(std::as_bytes(std::span<const float, 1>(&s, 1))),
                           Bind::storage(out.raw())};
    return launch_elementwise(device, compiled.get(), kLabel, order, a.len, kWorkgroupSize);
}

}  // namespace detail
}  // namespace tarvok_gpu::application::elementwise::scalar
