#pragma once
// out[i] = f(a[i]) for the eight unary operation markers.

#include <string_view>

#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/encode.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::elementwise::unary {

// Arguments: 0 element type, 1 workgroup size, 2 expression in x.
extern const std::string kTemplate;
inline constexpr std::string_view kLabel = "tarvok-unary";
inline constexpr std::uint32_t kWorkgroupSize = 256;
inline constexpr std::string_view kBuilder = "tarvok-gpu/elementwise/unary";

namespace detail {
pipeline::ComputePipeline pipeline_for(const GpuDevice& device, const pipeline::KernelKey& key,
                                       std::string_view expression);
TarvokResult<GpuBuffer<float>> launch(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pipeline::KernelKey& key, std::string_view expression);

template <class Op>
const pipeline::KernelKey& key_of() {
    return pipeline::op_kernel_key<kBuilder, Op, kWorkgroupSize>();
}
}  // namespace detail

// The family's cached pipeline for Op; the L2 norm's last pass shares it.
template <tarvok_core::domain::ops::UnaryOp Op>
pipeline::ComputePipeline unary_pipeline(const GpuDevice& device) {
    return detail::pipeline_for(device, detail::key_of<Op>(), Op::expression);
}

// A new buffer of a's length with f applied to every element; submitted, not waited for.
template <tarvok_core::domain::ops::UnaryOp Op>
TarvokResult<GpuBuffer<float>> unary_elementwise(const GpuDevice& device, const GpuBuffer<float>& a) {
    return detail::launch(device, a, detail::key_of<Op>(), Op::expression);
}

}  // namespace tarvok_gpu::application::elementwise::unary
