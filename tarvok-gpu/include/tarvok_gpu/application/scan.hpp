#pragma once
// The inclusive scan along one axis of a rank-2 operand of any strides and
// offset, optionally from the far end: one workgroup per line, each lane
// walking a contiguous chunk twice.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"

namespace tarvok_gpu::application::scan {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::domain::layout::Layout;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// Arguments: 0 element type, 1 width, 2 identity, 3 combine; the short-line
// kernel also 4, its workgroup size.
extern const std::string kTemplate;
extern const std::string kShortTemplate;
// The same kernels over one segment of each line at a time, for lines longer
// than one binding; the chunked one in two phases.
extern const std::string kSegmentedTemplate;
extern const std::string kShortSegmentedTemplate;
inline constexpr std::string_view kLabel = "tarvok-axis-scan";

struct ScanTexts {
    std::string_view name;
    std::string_view identity;
    std::string_view combine;
    float identity_value;
};

namespace detail {
TarvokStatus scan_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                       const GpuBuffer<float>& output, const Layout<2>& output_layout, std::size_t axis, bool reverse,
                       std::uint32_t width, const ScanTexts& op);
TarvokResult<GpuBuffer<float>> scan(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& layout,
                                    std::size_t axis, bool reverse, std::uint32_t width, const ScanTexts& op);
}  // namespace detail

// The scan of the input through `input_layout` written through `output_layout`.
template <tarvok_core::domain::ops::ScanOp Op>
TarvokStatus scan_axis_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                            const GpuBuffer<float>& output, const Layout<2>& output_layout, std::size_t axis,
                            bool reverse, std::uint32_t width) {
    return detail::scan_into(device, input, input_layout, output, output_layout, axis, reverse, width,
                             {Op::name, Op::identity, Op::combine, Op::identity_value});
}

// A new row-major buffer of the input's shape.
template <tarvok_core::domain::ops::ScanOp Op>
TarvokResult<GpuBuffer<float>> scan_axis(const GpuDevice& device, const GpuBuffer<float>& input,
                                         const Layout<2>& layout, std::size_t axis, bool reverse,
                                         std::uint32_t width) {
    return detail::scan(device, input, layout, axis, reverse, width, {Op::name, Op::identity, Op::combine, Op::identity_value});
}

}  // namespace tarvok_gpu::application::scan
