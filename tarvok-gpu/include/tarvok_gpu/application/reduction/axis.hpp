#pragma once
// Sum, minimum, maximum and mean along one axis of a rank-2 operand of any
// strides and offset. The operands are checked and the uniform block built by
// the axis planner; axis 0 runs a tiled kernel (adjacent output columns per
// workgroup), axis 1 one workgroup per output element. Along axis 0 a sum's
// or mean's row lanes each take their rows in runs of 256 joined in a
// compensated total, and the lanes join the same way; a column within one
// run per lane keeps the plain float sum.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"

namespace tarvok_gpu::application::reduction {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::domain::layout::Layout;
using prepared::FoldTexts;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;
using tarvok_core::domain::planning::AxisParams;

// Arguments: 0 element type, 1 width, 2 tile x, 3 tile y, 4 combine, 5 the
// stored value as an expression in `value` and `axis_len`, 6 the lanes'
// types and functions; the fold of a column lane's rows: 7 what comes
// before it, 8 the walk over its rows, 9 what comes after it.
extern const std::string kTiledTemplate;
// Arguments: 0 element type, 1 width, 2 identity, 3 combine, 4 stored value;
// the fold of a lane's elements: 5 what comes before it, 6 its first
// position, 7 its end, 8 what comes after it.
extern const std::string kParallelTemplate;
// Arguments: 0 element type, 1 width, 2 stored value, 3 combine, 4 lanes (a
// power of two covering the line), 5 workgroup size.
extern const std::string kShortTemplate;
inline constexpr std::string_view kAxisLabel = "tarvok-axis-reduction";

// (min(width, 32), width / min(width, 32)).
constexpr std::pair<std::uint32_t, std::uint32_t> axis0_tile_shape(std::uint32_t width) {
    const std::uint32_t x = width < 32 ? width : 32;
    return {x, width / x};
}

// "{name} is undefined for empty axis {axis}" when the axis is empty.
TarvokStatus reject_empty_axis(std::size_t axis_length, std::string_view name, std::size_t axis);

namespace detail {
TarvokResult<GpuBuffer<float>> reduce_axis(const GpuDevice& device, const GpuBuffer<float>& input,
                                           const Layout<2>& layout, std::size_t axis, std::uint32_t width,
                                           const FoldTexts& op);
}

// A new row-major buffer shaped like the input with the reduced extent 1.
template <tarvok_core::domain::ops::ReductionOp Op>
TarvokResult<GpuBuffer<float>> reduce_axis(const GpuDevice& device, const GpuBuffer<float>& input,
                                           const Layout<2>& layout, std::size_t axis, std::uint32_t width) {
    return detail::reduce_axis(device, input, layout, axis, width, prepared::fold_texts<Op>());
}

// The means along `axis` into `output` (through `output_layout`).
TarvokStatus mean_axis_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                            std::size_t axis, const GpuBuffer<float>& output, const Layout<2>& output_layout,
                            std::uint32_t width);

}  // namespace tarvok_gpu::application::reduction
