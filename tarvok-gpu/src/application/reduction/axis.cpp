#include "tarvok_gpu/application/reduction/axis.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "support/run_sums.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"
#include "tarvok_gpu/application/axis_launch.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::reduction {

namespace planning = tarvok_core::domain::planning;
using tarvok_core::domain::error::TarvokError;

namespace {

// The longest line of the short-line kernel, and its invocations per workgroup.
constexpr std::uint32_t kShortLine = 32;

constexpr std::uint32_t kShortGroup = 256;

}  // namespace

namespace {

// Arguments: 0 element type.
constexpr std::string_view kInputAt = R"(
fn input_at(row: u32, col: u32) -> {0} {
    return input[source_offset(row, col)];
}
)";
const std::string kAxisBlock = wgsl_fragments::axis_bindings("{0}", "AxisReductionMeta", "axis_meta") +
                               std::string(wgsl_fragments::kWorkgroupIndex) + std::string(kInputAt);

// The same for a segmented kernel, with lane_start(lane, lanes): the first
// position of the segment that is lane's among `lanes` lanes dealt the line
// in turn from its start.
const std::string kSegmentedBlock = wgsl_fragments::axis_bindings("{0}", "AxisReductionMeta", "axis_meta", true) +
                                    std::string(wgsl_fragments::kWorkgroupIndex) + std::string(kInputAt) + R"(
fn lane_start(lane: u32, lanes: u32) -> u32 {
    let first = axis_meta.segment.x;
    let at = first - first % lanes + lane;
    if (at < first) {
        return at + lanes;
    }
    return at;
}
)";

}  // namespace

// A lane of the tiled kernel holds its fold in a Lane while it walks its
// rows (lane_identity() to begin) and hands the tree a Partial
// (lane_partial); the tree joins Partials (partial_join) and the column's
// value comes from the last (partial_value).
const std::string kTiledTemplate = wgsl_fragments::combine("{0}", "{4}") + R"({6}
var<workgroup> partials: array<Partial, {1}>;

@compute @workgroup_size({2}, {3})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let group = workgroup_index(wid, groups);
    let out_col = group * {2}u + lid.x;
    let row_lane = lid.y;
    let partial_idx = row_lane * {2}u + lid.x;
    let axis_len = axis_meta.input_shape.x;
    var acc = lane_identity();
    if (out_col < axis_meta.offsets.w) {{7}{8}
    }{9}
    partials[partial_idx] = lane_partial(acc);
    workgroupBarrier();
    for (var stride = {3}u / 2u; stride > 0u; stride = stride / 2u) {
        if (row_lane < stride) {
            partials[partial_idx] = partial_join(partials[partial_idx], partials[(row_lane + stride) * {2}u + lid.x]);
        }
        workgroupBarrier();
    }
    if (row_lane == 0u && out_col < axis_meta.offsets.w) {
        let value = partial_value(partials[lid.x], axis_len);
        output[dest_offset(0u, out_col)] = {5};
    }
}
)";

namespace {

// Minimum and maximum: a lane folds with `combine` from the identity
// (argument 1), and so does the tree.
constexpr std::string_view kPlainLanes = R"(
alias Lane = {0};
alias Partial = {0};

fn lane_identity() -> Lane {
    return {1};
}

fn lane_partial(lane: Lane) -> Partial {
    return lane;
}

fn partial_join(a: Partial, b: Partial) -> Partial {
    return combine(a, b);
}

fn partial_value(p: Partial, axis_len: u32) -> {0} {
    return p;
}
)";

// Arguments: 0 first row, 1 end, 2 tile y.
constexpr std::string_view kPlainLoop = R"(
        for (var row = {0}; row < {1}; row = row + {2}u) {
            acc = combine(acc, input_at(row, out_col));
        })";

// Sums: a lane takes its rows in runs joined in a compensated total, and the
// tree joins the lanes' totals with their carried errors the same way. A
// column whose lanes each hold one run (at most argument 1 rows) keeps the
// plain float tree: the sum of the runs, without their carried error.
constexpr std::string_view kRunLanes = R"(
alias Lane = vec3<f32>;
alias Partial = vec2<f32>;

fn lane_identity() -> Lane {
    return Lane(0.0);
}

fn lane_partial(lane: Lane) -> Partial {
    return join_run(lane.xy, lane.z);
}

fn partial_join(a: Partial, b: Partial) -> Partial {
    return join_run(vec2<f32>(a.x, a.y + b.y), b.x);
}

fn partial_value(p: Partial, axis_len: u32) -> f32 {
    if (axis_len > {1}u) {
        return run_total(p);
    }
    return p.x;
}
)";

// The floats of a Lane: one, or a fold in runs' three.
constexpr std::uint32_t kPlainLaneFloats = 1;
constexpr std::uint32_t kRunLaneFloats = 3;

}  // namespace

const std::string kParallelTemplate = wgsl_fragments::tree_fold("{0}", "{1}", "{3}") + "\n" +
                                      wgsl_fragments::folded_entry("{1}", "i", false, "axis_meta.offsets.w") + R"(
    let lane = lid.x;
    let axis = axis_meta.offsets.z;
    var axis_len = axis_meta.input_shape.y;
    var out_row = i;
    var out_col = 0u;
    if (axis == 0u) {
        axis_len = axis_meta.input_shape.x;
        out_row = 0u;
        out_col = i;
    }
    var acc: {0} = {2};{5}
    for (var idx = {6}; idx < {7}; idx = idx + {1}u) {
        if (axis == 0u) {
            acc = combine(acc, input_at(idx, out_col));
        } else {
            acc = combine(acc, input_at(out_row, idx));
        }
    }{8}
    shared_data[lane] = acc;
    tree_fold(lane);
    if (lane == 0u) {
        let value = shared_data[0];
        output[dest_offset(out_row, out_col)] = {4};
    }
}
)";

// Lines of at most {4} elements ({4} a power of two, at most the width), one
// invocation each: the parallel kernel's workgroup tree over {1} lanes
// replayed in order, lanes past the line's end holding the identity, so the
// result is the parallel kernel's to the bit. Only the first {4} lanes can
// hold anything but the identity; the count is fixed in the text, so the
// loops unroll and the lanes stay in registers. The identity comes from the
// block, so the compiler cannot fold it away where the parallel kernel
// folds it at run time.
const std::string kShortTemplate = wgsl_fragments::combine("{0}", "{3}") + "\n" +
                                   wgsl_fragments::folded_entry("{5}", "i", true, "axis_meta.offsets.w") + R"(
    let identity = bitcast<{0}>(axis_meta.identity_bits);
    let axis_len = axis_meta.input_shape.y;
    const used = {4}u;
    var lanes: array<{0}, {4}>;
    for (var lane = 0u; lane < used; lane = lane + 1u) {
        lanes[lane] = identity;
        if (lane < axis_len) {
            lanes[lane] = combine(identity, input_at(i, lane));
        }
    }
    // Strides of at least `used` pair every used lane with an idle one.
    for (var stride = {1}u / 2u; stride >= used; stride = stride / 2u) {
        for (var lane = 0u; lane < used; lane = lane + 1u) {
            lanes[lane] = combine(lanes[lane], identity);
        }
    }
    for (var stride = used / 2u; stride > 0u; stride = stride / 2u) {
        for (var lane = 0u; lane < stride; lane = lane + 1u) {
            lanes[lane] = combine(lanes[lane], lanes[lane + stride]);
        }
    }
    let value = lanes[0];
    output[dest_offset(i, 0u)] = {2};
}
)";

namespace {

// Sum, minimum and maximum store the folded value; the mean divides it.
constexpr std::string_view kStoreFold = "value";
constexpr std::string_view kStoreMean = "value / f32(axis_len)";
constexpr FoldTexts kMeanFold{"MeanOp", "0.0", "lhs + rhs", 0.0f};

// The segmented kernels take lines longer than one binding a segment at a
// time; a short line that long (its elements far apart) goes through the
// parallel one, whose fold the short kernel reproduces.
enum class AxisKernel : std::uint8_t { Tiled, Parallel, Short, TiledSegmented, ParallelSegmented };

// Axis 0 runs the tiled kernel; axis 1 the parallel one, or one invocation
// per line when the lines are short.
AxisKernel choose_kernel(std::size_t axis, std::size_t axis_len, std::uint32_t width) {
    if (axis == 0) return AxisKernel::Tiled;
    return axis_len <= kShortLine && axis_len <= width ? AxisKernel::Short : AxisKernel::Parallel;
}

// The short-line kernel's lanes: the line length rounded up to a power of two.
std::uint32_t short_lanes(std::size_t axis_len) {
    return std::bit_ceil(static_cast<std::uint32_t>(std::max<std::size_t>(axis_len, 1)));
}

// One family of axis kernels: the fold, what is stored, the names, and
// whether the tiled kernel's lanes sum in runs.
struct Family {
    FoldTexts op;
    std::string_view store;
    std::string_view name;
    std::string_view tiled_label;
    std::string_view parallel_label;
    bool runs;
};

Family fold_family(const FoldTexts& op) {
    return {op,
            kStoreFold,
            "axis-reduction",
            "tarvok-axis-reduction-axis0-tiled",
            "tarvok-axis-reduction-parallel",
            op.name == tarvok_core::domain::ops::SumOp::name};
}
constexpr Family kMeanFamily{kMeanFold, kStoreMean, "mean-axis", "tarvok-mean-axis0-tiled",
                             "tarvok-mean-axis-parallel", true};

// The rows a lane of the tiled kernel walks while it folds one run.
std::uint32_t run_rows(std::uint32_t tile_y) {
    return tile_y * static_cast<std::uint32_t>(support::run_sums::kChainTerms);
}

// The tiled kernel's Lane and Partial with their functions.
std::string tiled_lanes(const Family& family, std::uint32_t tile_y) {
    if (!family.runs) return pipeline::form_wgsl(kPlainLanes, {pipeline::kF32Wgsl, family.op.identity});
    return wgsl_fragments::run_joins("axis_meta.fence") +
           pipeline::form_wgsl(kRunLanes, {pipeline::kF32Wgsl, run_rows(tile_y)});
}

// A lane's walk over its rows from `first` to `end`. A lane's rows are
// row_lane, row_lane + tile y, ...; its runs begin at row_lane plus a
// multiple of run_rows, wherever a segment takes the walk up.
std::string tiled_loop(const Family& family, std::uint32_t tile_y, std::string_view first, std::string_view end) {
    if (!family.runs) return pipeline::form_wgsl(kPlainLoop, {first, end, tile_y});
    const std::string step = support::format("{}u", tile_y);
    const std::string closes =
        support::format("(run_first / {}u + 1u) * {}u + row_lane", run_rows(tile_y), run_rows(tile_y));
    return "\n        " + wgsl_fragments::run_loop({"row", first, end, step, closes, "input_at(row, out_col)", "acc"});
}

// The floats of the tiled kernel's Lane.
std::uint32_t lane_floats(const Family& family) { return family.runs ? kRunLaneFloats : kPlainLaneFloats; }

// The fold of a lane's share of a line, in one pass or carried between
// segments: (before, first position, end, after), as the templates take them.
struct LaneFold {
    std::string before;
    std::string first;
    std::string end;
    std::string after;
};

LaneFold one_pass(std::string_view lane) { return {"", std::string(lane), "axis_len", ""}; }

// Arguments: 0 indentation, 1 the lane's carried value.
constexpr std::string_view kCarryIn = R"(
{0}if (axis_meta.segment.x > 0u) {
{0}    acc = {1};
{0}})";
// Arguments: 0 the statements that carry the lane's value, 1 whether the
// invocation has an output.
constexpr std::string_view kCarryOut = R"(
    if (axis_meta.segment.y < axis_len) {
        if ({1}) {{0}
        }
        return;
    })";

// The `floats` floats of `acc` (a vector of them, or one), carried at
// `slot` of the lanes' carried values.
std::string carry_read(std::string_view slot, std::uint32_t floats) {
    if (floats == 1) return pipeline::form_wgsl("carry[{0}]", {slot});
    std::string read = "Lane(";
    for (std::uint32_t i = 0; i < floats; ++i) {
        read += pipeline::form_wgsl("{0}carry[({1}) * {2}u + {3}u]", {i == 0 ? "" : ", ", slot, floats, i});
    }
    return read + ")";
}

std::string carry_write(std::string_view slot, std::uint32_t floats) {
    if (floats == 1) return pipeline::form_wgsl("\n            carry[{0}] = acc;", {slot});
    std::string write;
    for (std::uint32_t i = 0; i < floats; ++i) {
        write += pipeline::form_wgsl("\n            carry[({0}) * {1}u + {2}u] = acc[{2}];", {slot, floats, i});
    }
    return write;
}

// `slot` indexes the lane's carried value of `floats` floats; only
// invocations for which `has_output` holds carry it out.
LaneFold carried(std::string_view lane, std::uint32_t lanes, std::string_view slot, std::uint32_t floats,
                 std::string_view indent, std::string_view has_output) {
    const std::string read = carry_read(slot, floats);
    const std::string write = carry_write(slot, floats);
    return {pipeline::form_wgsl(kCarryIn, {indent, std::string_view(read)}),
            pipeline::form_wgsl("lane_start({0}, {1}u)", {lane, lanes}), "axis_meta.segment.y",
            pipeline::form_wgsl(kCarryOut, {std::string_view(write), has_output})};
}

pipeline::ComputePipeline axis_pipeline(const GpuDevice& device, AxisKernel kernel, std::size_t axis_len,
                                        std::uint32_t width, const Family& family) {
    const std::uint32_t lanes = short_lanes(axis_len);
    const bool tiled = kernel == AxisKernel::Tiled || kernel == AxisKernel::TiledSegmented;
    const bool segmented = kernel == AxisKernel::TiledSegmented || kernel == AxisKernel::ParallelSegmented;
    const std::string name = kernel == AxisKernel::Short ? support::format("short{}", lanes)
                                                         : support::format("{}{}", tiled ? "axis0-tiled" : "parallel",
                                                                           segmented ? "-segmented" : "");
    const FoldTexts& op = family.op;
    const auto key =
        pipeline::f32_kernel_key(support::format("tarvok-gpu/{}/{}/{}", family.name, name, op.name), width);
    return pipeline::cached_pipeline(device, key, tiled ? family.tiled_label : family.parallel_label, [&] {
        std::string text = pipeline::form_wgsl(segmented ? kSegmentedBlock : kAxisBlock, {pipeline::kF32Wgsl});
        if (tiled) {
            const auto [tile_x, tile_y] = axis0_tile_shape(width);
            const std::string slot = pipeline::form_wgsl("out_col * {0}u + row_lane", {tile_y});
            const std::string lanes_text = tiled_lanes(family, tile_y);
            const LaneFold fold = segmented ? carried("row_lane", tile_y, slot, lane_floats(family), "        ",
                                                      "out_col < axis_meta.offsets.w")
                                            : one_pass("row_lane");
            const std::string loop = tiled_loop(family, tile_y, fold.first, fold.end);
            text += pipeline::form_wgsl(kTiledTemplate, {pipeline::kF32Wgsl, width, tile_x, tile_y, op.combine,
                                                         family.store, std::string_view(lanes_text),
                                                         std::string_view(fold.before), std::string_view(loop),
                                                         std::string_view(fold.after)});
        } else if (kernel == AxisKernel::Short) {
            text += pipeline::form_wgsl(kShortTemplate,
                                        {pipeline::kF32Wgsl, width, family.store, op.combine, lanes, kShortGroup});
        } else {
            const std::string slot = pipeline::form_wgsl("i * {0}u + lane", {width});
            const LaneFold fold = segmented ? carried("lane", width, slot, 1, "    ", "true") : one_pass("lane");
            text += pipeline::form_wgsl(kParallelTemplate,
                                        {pipeline::kF32Wgsl, width, op.identity, op.combine, family.store,
                                         std::string_view(fold.before), std::string_view(fold.first),
                                         std::string_view(fold.end), std::string_view(fold.after)});
        }
        return text;
    });
}

// Workgroups for a count of lines.
std::uint64_t groups_of(AxisKernel kernel, std::uint32_t width, std::uint64_t lines) {
    switch (kernel) {
        case AxisKernel::Tiled:
        case AxisKernel::TiledSegmented:
            return support::ceil_div(lines, axis0_tile_shape(width).first);
        case AxisKernel::Short:
            return support::ceil_div(lines, kShortGroup);
        default:
            return lines;
    }
}

// The short-line kernel reads its identity from the block.
TarvokStatus launch(const GpuDevice& device, std::size_t axis, std::size_t axis_len, std::uint32_t width,
                    const Family& family, const GpuBuffer<float>& input, const GpuBuffer<float>& output,
                    AxisParams params) {
    params.meta.identity_bits = std::bit_cast<std::uint32_t>(family.op.empty_value);
    const AxisKernel kernel = choose_kernel(axis, axis_len, width);
    const auto compiled = axis_pipeline(device, kernel, axis_len, width, family);
    const AxisKernel segmented = axis == 0 ? AxisKernel::TiledSegmented : AxisKernel::ParallelSegmented;
    const axis_launch::AxisLaunch launch{
        compiled.get(), kAxisLabel, axis, false, [&](std::uint64_t lines) { return groups_of(kernel, width, lines); },
        [&] {
            return axis_launch::SegmentedKernel{
                axis_pipeline(device, segmented, axis_len, width, family),
                [&](std::uint64_t lines) { return groups_of(segmented, width, lines); },
                segmented == AxisKernel::TiledSegmented ? axis0_tile_shape(width).second * lane_floats(family) : width,
                1};
        }};
    return axis_launch::launch_axis(device, launch, input, output, params);
}

TarvokStatus check_axis(std::size_t axis) {
    if (axis > 1) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("axis {} is out of bounds for rank-2 reduction", axis)));
    }
    return {};
}

}  // namespace

TarvokStatus reject_empty_axis(std::size_t axis_length, std::string_view name, std::size_t axis) {
    if (axis_length == 0) {
        return support::err(
            TarvokError::kernel_dispatch_failed(support::format("{} is undefined for empty axis {}", name, axis)));
    }
    return {};
}

namespace detail {

TarvokResult<GpuBuffer<float>> reduce_axis(const GpuDevice& device, const GpuBuffer<float>& input,
                                           const Layout<2>& layout, std::size_t axis, std::uint32_t width,
                                           const FoldTexts& op) {
    SUPPORT_TRY_VOID(check_axis(axis));
    auto out_shape = layout.shape;
    out_shape[axis] = 1;
    auto out_layout = pellam::domain::layout::c_contiguous(out_shape);
    if (!out_layout) return support::err(planning::map_layout_err(out_layout.error()));
    SUPPORT_TRY(auto output, device.alloc_zeroed<float>(out_shape[0] * out_shape[1]));
    SUPPORT_TRY(const auto plan, planning::plan_axis_reduction(layout, input.len, *out_layout, output.len, axis, width,
                                                               output.same_buffer(input)));
    if (!plan) return output;
    SUPPORT_TRY_VOID(planning::validate_kernel_width(width, recording::max_block_width(device)));
    SUPPORT_TRY_VOID(launch(device, axis, layout.shape[axis], width, fold_family(op), input, output, *plan));
    return output;
}

}  // namespace detail

TarvokStatus mean_axis_into(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& input_layout,
                            std::size_t axis, const GpuBuffer<float>& output, const Layout<2>& output_layout,
                            std::uint32_t width) {
    SUPPORT_TRY_VOID(check_axis(axis));
    SUPPORT_TRY_VOID(reject_empty_axis(input_layout.shape[axis], "mean_axis", axis));
    SUPPORT_TRY(const auto plan, planning::plan_axis_reduction(input_layout, input.len, output_layout, output.len,
                                                               axis, width, output.same_buffer(input)));
    if (!plan) return {};
    SUPPORT_TRY_VOID(planning::validate_kernel_width(width, recording::max_block_width(device)));
    return launch(device, axis, input_layout.shape[axis], width, kMeanFamily, input, output, *plan);
}

}  // namespace tarvok_gpu::application::reduction
