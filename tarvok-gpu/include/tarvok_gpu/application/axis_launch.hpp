#pragma once
// The launch of the rank-2 axis kernels (reductions, means and scans along
// one axis). Every line is independent, so operands above the storage
// binding limit run as passes over windows of whole lines, each pass with
// its own block: the lines of the window, and offsets into the window.
// Lines too long for one window run a segment of every line at a time
// through a segmented kernel, which carries what each lane has folded so
// far from one segment to the next: every lane folds the same elements in
// the same order as in one pass.

#include <webgpu/webgpu_api.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::axis_launch {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokStatus;
using tarvok_core::domain::planning::AxisMeta;
using tarvok_core::domain::planning::AxisParams;

// Workgroups of a kernel for a count of lines.
using GroupCount = std::function<std::uint64_t(std::uint64_t)>;

// The kernel for lines longer than one window. Its block is the axis block
// followed by the segment: first and end position along the line and the
// phase. Its lines keep `carried` floats each between segments; a kernel of
// two phases runs every segment through phase 0, then every one through 1.
struct SegmentedKernel {
    infrastructure::handle::ComputePipeline pipeline;
    GroupCount groups;
    std::uint32_t carried = 0;
    std::uint32_t phases = 1;
};

struct AxisLaunch {
    WGPUComputePipeline pipeline = nullptr;
    std::string_view label;
    // The axis the lines run along (0: columns, 1: rows).
    std::size_t line_axis = 1;
    // Output elements per line: 1 for a reduction, the line length for a scan.
    bool output_per_element = false;
    GroupCount groups;
    // Built only when a line does not fit a window.
    std::function<SegmentedKernel()> segmented;
};

// `params` as planned (the workgroup count is replaced per pass).
TarvokStatus launch_axis(const GpuDevice& device, const AxisLaunch& kernel, const GpuBuffer<float>& input,
                         const GpuBuffer<float>& output, AxisParams params);

}  // namespace tarvok_gpu::application::axis_launch
