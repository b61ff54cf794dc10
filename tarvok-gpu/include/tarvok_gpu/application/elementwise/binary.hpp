#pragma once
// out[i] = a[i] op b[i] for the five binary operation markers.

#include <string_view>

#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/encode.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::elementwise::binary {

// Arguments: 0 element type, 1 workgroup size, 2 expression in lhs and rhs.
extern const std::string kTemplate;
inline constexpr std::string_view kLabel = "tarvok-elementwise";
inline constexpr std::uint32_t kWorkgroupSize = 256;
inline constexpr std::string_view kBuilder = "tarvok-gpu/elementwise/binary";

namespace detail {
TarvokStatus launch_into(const GpuDevice& device, const GpuBuffer<float>& a, const GpuBuffer<float>& b,
                         const GpuBuffer<float>& out, const pipeline::KernelKey& key, std::string_view expression);

template <class Op>
const pipeline::KernelKey& key_of() {
    return pipeline::op_kernel_key<kBuilder, Op, kWorkgroupSize>();
}
}  // namespace detail

// Into a given output of a's length that is neither input.
template <tarvok_core::domain::ops::BinaryOp Op>
TarvokStatus binary_elementwise_into(const GpuDevice& device, const GpuBuffer<float>& a, const GpuBuffer<float>& b,
                                     const GpuBuffer<float>& out) {
    return detail::launch_into(device, a, b, out, detail::key_of<Op>(), Op::expression);
}

// A new buffer with a[i] op b[i]; submitted, not waited for.
template <tarvok_core::domain::ops::BinaryOp Op>
TarvokResult<GpuBuffer<float>> binary_elementwise(const GpuDevice& device, const GpuBuffer<float>& a,
                                                  const GpuBuffer<float>& b) {
    SUPPORT_TRY(GpuBuffer<float> out, device.alloc_zeroed<float>(a.len));
    SUPPORT_TRY_VOID(binary_elementwise_into<Op>(device, a, b, out));
    return out;
}

}  // namespace tarvok_gpu::application::elementwise::binary
