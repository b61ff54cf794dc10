#include "tarvok_gpu/application/scan.hpp"

#include <array>
#include <bit>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"
#include "tarvok_gpu/application/axis_launch.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::scan {

namespace planning = tarvok_core::domain::planning;

// Invocations per workgroup of the short-line kernel, one line each.
constexpr std::uint32_t kShortGroup = 256;

namespace {

// Arguments: 0 element type, 1 width, 2 identity, 3 combine.
std::string line_block(bool segmented) {
    return wgsl_fragments::axis_bindings("{0}", "AxisScanMeta", "scan_meta", segmented) + "\n" +
           wgsl_fragments::combine("{0}", "{3}") + "\n" + std::string(wgsl_fragments::kWorkgroupIndex) + R"(
// (row, column) of the element at logical position s of a line.
fn line_element(line: u32, s: u32, len: u32, axis: u32, reverse: bool) -> vec2<u32> {
    var idx = s;
    if (reverse) {
        idx = len - 1u - s;
    }
    if (axis == 0u) {
        return vec2<u32>(idx, line);
    }
    return vec2<u32>(line, idx);
}
)";
}

const std::string kLineBlock = line_block(false);
const std::string kSegmentedLineBlock = line_block(true);

// The line's length and direction.
constexpr std::string_view kLineShape = R"(
    let axis = scan_meta.offsets.z & 1u;
    let reverse = (scan_meta.offsets.z & 2u) != 0u;
    var len = scan_meta.input_shape.y;
    if (axis == 0u) {
        len = scan_meta.input_shape.x;
    }
)";

// The end of the chunked kernels, their chunk totals in `partial`: lane 0
// turns the totals into exclusive prefixes in chunk order, and each lane adds
// its chunk's prefix to the positions [first, end) of its chunk.
// Arguments: those of the kernels.
std::string prefix_pass(std::string_view first, std::string_view end) {
    return R"(    workgroupBarrier();
    if (lane == 0u) {
        var prefix: {0} = {2};
        for (var chunk = 0u; chunk < {1}u; chunk = chunk + 1u) {
            let total = partial[chunk];
            partial[chunk] = prefix;
            prefix = combine(prefix, total);
        }
    }
    workgroupBarrier();
    let prefix = partial[lane];
    for (var s = )" + std::string(first) + "; s < " + std::string(end) + R"(; s = s + 1u) {
        let at = line_element(line, s, len, axis, reverse);
        let d = dest_offset(at.x, at.y);
        output[d] = combine(prefix, output[d]);
    }
}
)";
}

}  // namespace

const std::string kTemplate = kLineBlock + R"(
var<workgroup> partial: array<{0}, {1}>;

)" + wgsl_fragments::folded_entry("{1}", "line", false, "scan_meta.offsets.w") + R"(
    let lane = lid.x;
    let rows = scan_meta.input_shape.x;
    let cols = scan_meta.input_shape.y;
    let axis = scan_meta.offsets.z & 1u;
    let reverse = (scan_meta.offsets.z & 2u) != 0u;
    var len = cols;
    if (axis == 0u) {
        len = rows;
    }
    let chunk_len = (len + {1}u - 1u) / {1}u;
    let start = min(lane * chunk_len, len);
    let end = min(start + chunk_len, len);

    var local_acc: {0} = {2};
    for (var s = start; s < end; s = s + 1u) {
        let at = line_element(line, s, len, axis, reverse);
        local_acc = combine(local_acc, input[source_offset(at.x, at.y)]);
        output[dest_offset(at.x, at.y)] = local_acc;
    }
    partial[lane] = local_acc;
)" + prefix_pass("start", "end");

// Lines no longer than the width give every lane at most one element: the
// kernel above then amounts to a running fold of (identity + element) in
// line order, which one invocation per line computes with the same
// operations in the same order. The identity comes from the block, so the
// compiler cannot fold it away where the kernel above folds it at run time.
const std::string kShortTemplate = kLineBlock + "\n" +
                                   wgsl_fragments::folded_entry("{4}", "line", true, "scan_meta.offsets.w") + R"(
    let axis = scan_meta.offsets.z & 1u;
    let reverse = (scan_meta.offsets.z & 2u) != 0u;
    var len = scan_meta.input_shape.y;
    if (axis == 0u) {
        len = scan_meta.input_shape.x;
    }
    let identity = bitcast<{0}>(scan_meta.identity_bits);
    var prefix = identity;
    for (var s = 0u; s < len; s = s + 1u) {
        let at = line_element(line, s, len, axis, reverse);
        prefix = combine(prefix, combine(identity, input[source_offset(at.x, at.y)]));
        output[dest_offset(at.x, at.y)] = prefix;
    }
}
)";

// The kernel above over one segment of each line at a time (positions
// [segment.x, segment.y)): in phase 0 each lane folds its chunk's part of the
// segment, carrying the fold from the chunk's earlier segments; once every
// segment has been through phase 0 the carried values are the chunk totals,
// and phase 1 adds the exclusive prefix of the totals to the segment's
// positions. Every operation is the one-pass kernel's, in its order.
const std::string kSegmentedTemplate = kSegmentedLineBlock + R"(
var<workgroup> partial: array<{0}, {1}>;

)" + wgsl_fragments::folded_entry("{1}", "line", false, "scan_meta.offsets.w") + std::string(kLineShape) + R"(
    let lane = lid.x;
    let chunk_len = (len + {1}u - 1u) / {1}u;
    let start = min(lane * chunk_len, len);
    let end = min(start + chunk_len, len);
    let part_start = max(start, scan_meta.segment.x);
    let part_end = max(part_start, min(end, scan_meta.segment.y));
    let slot = line * {1}u + lane;
    if (scan_meta.segment.z == 0u) {
        var local_acc: {0} = {2};
        if (part_start > start) {
            local_acc = carry[slot];
        }
        for (var s = part_start; s < part_end; s = s + 1u) {
            let at = line_element(line, s, len, axis, reverse);
            local_acc = combine(local_acc, input[source_offset(at.x, at.y)]);
            output[dest_offset(at.x, at.y)] = local_acc;
        }
        if (part_end > part_start) {
            carry[slot] = local_acc;
        }
        return;
    }
    var own_total: {0} = {2};
    if (end > start) {
        own_total = carry[slot];
    }
    partial[lane] = own_total;
)" + prefix_pass("part_start", "part_end");

// The short-line kernel over one segment of each line at a time, carrying
// the running fold.
const std::string kShortSegmentedTemplate =
    kSegmentedLineBlock + "\n" + wgsl_fragments::folded_entry("{4}", "line", true, "scan_meta.offsets.w") +
    std::string(kLineShape) + R"(
    let identity = bitcast<{0}>(scan_meta.identity_bits);
    var prefix = identity;
    if (scan_meta.segment.x > 0u) {
        prefix = carry[line];
    }
    for (var s = scan_meta.segment.x; s < scan_meta.segment.y; s = s + 1u) {
        let at = line_element(line, s, len, axis, reverse);
        prefix = combine(prefix, combine(identity, input[source_offset(at.x, at.y)]));
        output[dest_offset(at.x, at.y)] = prefix;
    }
    carry[line] = prefix;
}
)";

namespace detail {

TarvokStatus scan_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                       const GpuBuffer<float>& output, const Layout<2>& output_layout, std::size_t axis, bool reverse,
                       std::uint32_t width, const ScanTexts& op) {
    SUPPORT_TRY(const auto plan, planning::plan_axis_scan(input_layout, input.len, output_layout, output.len, axis,
                                                          reverse, width, output.same_buffer(input)));
    if (!plan) return {};
    SUPPORT_TRY_VOID(planning::validate_kernel_width(width, recording::max_block_width(device)));
    planning::AxisParams params = *plan;
    const std::size_t len = input_layout.shape[axis == 0 ? 0 : 1];
    const bool short_lines = len <= width;
    params.meta.identity_bits = std::bit_cast<std::uint32_t>(op.identity_value);
    const auto scan_pipeline = [&](bool segmented) {
        const auto key = pipeline::f32_kernel_key(
            support::format("tarvok-gpu/scan/axis/{}{}/{}", short_lines ? "short" : "chunked",
                            segmented ? "-segmented" : "", op.name),
            width);
        const std::string& tmpl = short_lines ? (segmented ? kShortSegmentedTemplate : kShortTemplate)
                                              : (segmented ? kSegmentedTemplate : kTemplate);
        return pipeline::cached_pipeline(device, key, kLabel, [&] {
            return pipeline::form_wgsl(tmpl, {pipeline::kF32Wgsl, width, op.identity, op.combine, kShortGroup});
        });
    };
    const auto groups = [&](std::uint64_t lines) {
        return short_lines ? support::ceil_div(lines, kShortGroup) : lines;
    };
    const auto compiled = scan_pipeline(false);
    const axis_launch::AxisLaunch launch{compiled.get(), kLabel, axis, true, groups, [&] {
                                             return axis_launch::SegmentedKernel{scan_pipeline(true), groups,
                                                                                 short_lines ? 1u : width,
                                                                                 short_lines ? 1u : 2u};
                                         }};
    return axis_launch::launch_axis(device, launch, input, output, params);
}

TarvokResult<GpuBuffer<float>> scan(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& layout,
                                    std::size_t axis, bool reverse, std::uint32_t width, const ScanTexts& op) {
    const std::size_t rows = layout.shape[0];
    const std::size_t cols = layout.shape[1];
    if (rows == 0 || cols == 0) return device.alloc_zeroed<float>(0);
    if (!support::checked_mul(rows, cols)) {
        return support::err(planning::map_layout_err(
            pellam::domain::error::Overflow{pellam::domain::error::OverflowReason::ShapeProduct}));
    }
    SUPPORT_TRY(auto output, device.alloc_zeroed<float>(rows * cols));
    auto out_layout = pellam::domain::layout::c_contiguous<2>({rows, cols});
    if (!out_layout) return support::err(planning::map_layout_err(out_layout.error()));
    SUPPORT_TRY_VOID(scan_into(device, input, layout, output, *out_layout, axis, reverse, width, op));
    return output;
}

}  // namespace detail
}  // namespace tarvok_gpu::application::scan
