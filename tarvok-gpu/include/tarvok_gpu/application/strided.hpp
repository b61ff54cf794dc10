#pragma once
// The layout-aware strided copy: reads any rank-2 view of a float buffer
// (broadcast to the output's shape) and writes through any rank-2 output
// layout. The map-reductions read through the same `Meta` block and index text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_core/domain/strided_plan.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::strided {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::domain::layout::Layout;
using tarvok_core::domain::error::TarvokStatus;
using tarvok_core::domain::planning::map_layout_err;
using tarvok_core::domain::planning::Meta;
using tarvok_core::domain::planning::pad_shape;
using tarvok_core::domain::planning::pad_strides;

// WGSL struct `Meta`, matching planning::Meta byte for byte.
extern const std::string_view kMetaStruct;
// Computes a_off, b_off and o_off of row-major index `i` from `lmeta`.
extern const std::string_view kIndexText;
// Arguments: 0 Meta struct, 1 element type, 2 workgroup size, 3 index text, 4 expression in x.
extern const std::string kTemplate;
inline constexpr std::string_view kLabel = "tarvok-strided-unary";

// Launches one strided kernel: `meta` in a pooled uniform at binding 0, the
// buffers at bindings 1, 2, ...; `meta.count()` invocations.
TarvokStatus encode_strided(const GpuDevice& device, WGPUComputePipeline pipeline, const Meta& meta,
                            std::span<const GpuBuffer<float>* const> buffers, std::uint32_t workgroup_size,
                            std::string_view label);

namespace detail {
TarvokStatus copy_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                       const GpuBuffer<float>& out, const Layout<2>& out_layout, std::uint32_t workgroup_size,
                       std::string_view op_name, std::string_view expression);
}

// out (through out_layout) = Op(input viewed through input_layout, broadcast
// to out_layout's shape). Everything is checked before anything is recorded.
template <tarvok_core::domain::ops::StridedUnaryOp Op, std::size_t N>
    requires(N == 2)
TarvokStatus unary_elementwise_strided_into(const GpuDevice& device, const GpuBuffer<float>& input,
                                            const Layout<N>& input_layout, const GpuBuffer<float>& out,
                                            const Layout<N>& out_layout, std::uint32_t workgroup_size) {
    return detail::copy_into(device, input, input_layout, out, out_layout, workgroup_size, Op::name,
                             Op::expression);
}

}  // namespace tarvok_gpu::application::strided
