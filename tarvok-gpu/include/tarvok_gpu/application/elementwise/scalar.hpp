#pragma once
// out[i] = a[i] op s for the five binary operation markers and one float s;
// the array element is always the left operand.

#include <string_view>

#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/encode.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::elementwise::scalar {

// Arguments: 0 element type, 1 workgroup size, 2 expression in lhs and rhs.
extern const std::string kTemplate;
inline constexpr std::string_view kLabel = "tarvok-scalar";
inline constexpr std::uint32_t kWorkgroupSize = 256;
inline constexpr std::string_view kBuilder = "tarvok-gpu/elementwise/scalar";

namespace detail {
TarvokStatus launch_into(const GpuDevice& device, const GpuBuffer<float>& a, float s, const GpuBuffer<float>& out,
                         const pipeline::KernelKey& key, std::string_view expression);

template <class Op>
const pipeline::KernelKey& key_of() {
    return pipeline::op_kernel_key<kBuilder, Op, kWorkgroupSize>();
}
}  // namespace detail

// Into a given output of a's length that is not a.
template <tarvok_core::domain::ops::BinaryOp Op>
TarvokStatus scalar_elementwise_into(const GpuDevice& device, const GpuBuffer<float>& a, float s,
                                     const GpuBuffer<float>& out) {
    return detail::launch_into(device, a, s, out, detail::key_of<Op>(), Op::expression);
}

// A new buffer with a[i] op s; submitted, not waited for.
template <tarvok_core::domain::ops::BinaryOp Op>
TarvokResult<GpuBuffer<float>> scalar_elementwise(const GpuDevice& device, const GpuBuffer<float>& a, float s) {
    SUPPORT_TRY(GpuBuffer<float> out, device.alloc_zeroed<float>(a.len));
    SUPPORT_TRY_VOID(scalar_elementwise_into<Op>(device, a, s, out));
    return out;
}

}  // namespace tarvok_gpu::application::elementwise::scalar
