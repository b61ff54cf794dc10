/*
 * Applies an element-wise expression from one strided float buffer into another on the GPU. A
 * uniform Meta carries a four-dimension shape, per-operand strides and base offsets. The WGSL
 * kernel turns each flat invocation index into element offsets and writes `out` as the expression
 * of the input element `x`. copy_into plans the Meta, checks the workgroup size, and fetches a
 * cached pipeline keyed by operation name and workgroup size. encode_strided then binds and
 * dispatches it.
 */
#include "tarvok_gpu/application/strided.hpp"

#include <array>
#include <string>
#include <vector>

#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::strided {

using tarvok_core::domain::error::TarvokError;

// Meta has an out_strides field alongside the input strides. The offsets vector holds the a, b and
// out base offsets in x, y and z, and the kernel takes the invocation count from w.
const std::string_view kMetaStruct = R"(struct Meta {
    shape: vec4<u32>,
    a_strides: vec4<i32>,
    b_strides: vec4<i32>,
    out_strides: vec4<i32>,
    offsets: vec4<u32>,
};
)";

// Peels digits of i from the last dimension to the first. For example, with shape (1,1,2,3) and i
// = 4: dimension 3 gives idx 1 and rem 1, dimension 2 gives idx 1 and rem 0, and the rest give 0.
// Each offset then gains stride[3] + stride[2].
const std::string_view kIndexText = R"(var rem = i;
    var a_off = i32(lmeta.offsets.x);
    var b_off = i32(lmeta.offsets.y);
    var o_off = i32(lmeta.offsets.z);
    for (var d = 3i; d >= 0i; d = d - 1i) {
        let dim = lmeta.shape[d];
        let idx = i32(rem % dim);
        rem = rem / dim;
        a_off = a_off + idx * lmeta.a_strides[d];
        b_off = b_off + idx * lmeta.b_strides[d];
        o_off = o_off + idx * lmeta.out_strides[d];
    })";

// Arguments: 0 Meta struct, 1 element type, 2 workgroup size, 3 index text, 4 the output
// expression in x. Only a and out are bound here.
const std::string kTemplate = R"({0}
)" + std::string(wgsl_fragments::kWorkgroupIndex) + R"(
@group(0) @binding(0) var<uniform> lmeta: Meta;
@group(0) @binding(1) var<storage, read> a: array<{1}>;
@group(0) @binding(2) var<storage, read_write> out: array<{1}>;

)" + wgsl_fragments::folded_entry("{2}", "i", true, "lmeta.offsets.w") + R"(
    {3}
    let x = a[u32(a_off)];
    out[u32(o_off)] = {4};
}
)";

TarvokStatus encode_strided(const GpuDevice& device, WGPUComputePipeline pipeline, const Meta& meta,
                            std::span<const GpuBuffer<float>* const> buffers, std::uint32_t workgroup_size,
                            std::string_view label) {
    // One invocation per element of meta.count(), and fold_groups spreads the groups over a second
    // grid dimension when needed.
    SUPPORT_TRY(const std::uint32_t groups, tarvok_core::domain::planning::workgroup_count(meta.count(), workgroup_size));
    SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, groups));
    // A bind slot per buffer after the uniform; more than u32 slots cannot be asked for.
    support::fault_unless(buffers.size() < UINT32_MAX, "invariant: strided bind slot count fits u32");
    // The uniform takes binding 0, and each buffer takes the next binding in span order.
    std::vector<recording::Bind> order{recording::Bind::uniform(meta.bytes())};
    for (const GpuBuffer<float>* buffer : buffers) order.push_back(recording::Bind::storage(buffer->raw()));
    return recording::launch(device, pipeline, label, order, grid, label);
}

namespace detail {

TarvokStatus copy_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                       const GpuBuffer<float>& out, const Layout<2>& out_layout, std::uint32_t workgroup_size,
                       std::string_view op_name, std::string_view expression) {
    // A nullopt plan means there is no work, and the call succeeds without compiling or
    // dispatching.
    SUPPORT_TRY(const auto meta, tarvok_core::domain::planning::plan_strided_copy(
                                     input_layout, input.len, out_layout, out.len, out.same_buffer(input)));
    if (!meta) return {};
    // The workgroup size is checked against the device before a pipeline is built for it.
    SUPPORT_TRY_VOID(recording::check_workgroup_size(device, workgroup_size));
    const auto key = pipeline::f32_kernel_key(support::format("tarvok-gpu/strided/unary/{}", op_name), workgroup_size);
    const auto compiled = pipeline::cached_pipeline(device, key, kLabel, [&] {
        return pipeline::form_wgsl(kTemplate, {kMetaStruct, pipeline::kF32Wgsl, workgroup_size, kIndexText, expression});
    });
    // Input before out, matching bindings 1 (a) and 2 (out) in the template.
    const std::array<const GpuBuffer<float>*, 2> buffers{&input, &out};
    return encode_strided(device, compiled.get(), *meta, buffers, workgroup_size, kLabel);
}

}  // namespace detail
}  // namespace tarvok_gpu::application::strided
