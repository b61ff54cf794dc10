/*
 * A two-stage map-reduce over a pair of strided float operands of rank 1 or 2. In the first stage,
 * each workgroup maps up to kWidth element pairs, folds them in shared memory and writes one
 * partial. When there are two or more partials, a prepared second-stage reduction folds those into
 * the result. PreparedMapReduction::plan builds the partial buffer, the passes and the optional
 * reduction; record or dispatch replays them in order, and result or into_output hands back the
 * final buffer. dot, trace and norm_l2 build on this plan.
 */
#include "tarvok_gpu/application/linalg/map_reduction.hpp"

#include <array>

#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/planning.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"
#include "tarvok_gpu/application/elementwise/unary.hpp"
#include "tarvok_gpu/application/strided.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::linalg::map_reduction {

namespace planning = tarvok_core::domain::planning;
using tarvok_core::domain::error::TarvokError;

// Placeholders: {0} is the Meta struct, {1} the code deriving a_off and b_off from i, {2} the
// element type, {3} the width, {4} the map expression, {5} the identity for idle lanes, and {6}
// the combine step used by tree_fold. offsets.w carries the element count.
const std::string kTemplate = R"({0}
@group(0) @binding(0) var<uniform> lmeta: Meta;
@group(0) @binding(1) var<storage, read> a: array<{2}>;
@group(0) @binding(2) var<storage, read> b: array<{2}>;
@group(0) @binding(3) var<storage, read_write> out: array<{2}>;
)" + wgsl_fragments::tree_fold("{2}", "{3}", "{6}") + std::string(wgsl_fragments::kWorkgroupIndex) + R"(
fn map_pair(lhs: {2}, rhs: {2}) -> {2} {
    return {4};
}

)" + wgsl_fragments::folded_entry("{3}", "group", false, "arrayLength(&out)") + R"(
    let i = group * {3}u + lid.x;
    if (i < lmeta.offsets.w) {
        {1}
        shared_data[lid.x] = map_pair(a[u32(a_off)], b[u32(b_off)]);
    } else {
        shared_data[lid.x] = {5};
    }
    tree_fold(lid.x);
    if (lid.x == 0u) {
        out[group] = shared_data[0];
    }
}
)";

namespace {

constexpr std::uint32_t kWidth = planning::kMapReductionWidth;

std::string shape_text(std::span<const std::size_t> shape) { return support::display_list(shape); }

// Both operands of one shape and read in storage order: element i of either
// is its offset plus i.
template <std::size_t N>
bool dense_pair(const Layout<N>& lhs, const Layout<N>& rhs) {
    if (lhs.shape != rhs.shape) return false;
    std::int64_t expected = 1;
    // Dimensions are walked innermost first, and each stride must equal the product of the inner
    // extents; size-1 dimensions are skipped. For shape [3, 4] the strides must be [4, 1]. Offsets
    // are not compared.
    for (std::size_t d = N; d-- > 0;) {
        if (lhs.shape[d] != 1 && (lhs.strides[d] != expected || rhs.strides[d] != expected)) return false;
        expected *= static_cast<std::int64_t>(lhs.shape[d]);
    }
    return true;
}

}  // namespace

template <std::size_t N>
TarvokResult<PreparedMapReduction> PreparedMapReduction::plan(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                                              const Layout<N>& lhs_layout,
                                                              const GpuBuffer<float>& rhs,
                                                              const Layout<N>& rhs_layout, const MapTexts& op) {
    PreparedMapReduction prepared(device);
    SUPPORT_TRY(const auto meta, planning::plan_map_pass<N>(lhs_layout, lhs.len, rhs_layout, rhs.len));
    // No meta means there is nothing to map. The partial buffer becomes one element holding the
    // second stage's empty value, with no passes and no reduction, so result() returns that value.
    if (!meta) {
        const float empty = op.second_stage.empty_value;
        SUPPORT_TRY(prepared.partials_, device.upload(std::span<const float>(&empty, 1)));
        return prepared;
    }
    // There is one partial per workgroup; for example, 1000 elements in 256-wide groups would give
    // 4.
    SUPPORT_TRY(const std::uint32_t groups, planning::workgroup_count(meta->count(), kWidth));
    SUPPORT_TRY(prepared.partials_, device.alloc_zeroed<float>(groups));
    // The op name and rank are part of the key, so each operation and rank gets its own compiled
    // pipeline.
    const auto key =
        pipeline::f32_kernel_key(support::format("tarvok-gpu/linalg/map-reduction/{}/{}", op.name, N), kWidth);
    const auto compiled = pipeline::cached_pipeline(device, key, kLabel, [&] {
        return pipeline::form_wgsl(kTemplate, {strided::kMetaStruct, strided::kIndexText, pipeline::kF32Wgsl, kWidth,
                                               op.map, op.identity, op.combine});
    });
    // Operands above one binding, both read in storage order, run as passes
    // over windows of whole workgroups, each mapping into its own run of
    // partials.
    const bool windowed = !(recording::fits_binding(device, lhs.len) && recording::fits_binding(device, rhs.len)) &&
                          dense_pair(lhs_layout, rhs_layout);
    // A run without a window binds both whole buffers and uses the planned meta as it is.
    for (const recording::WorkgroupRun& run : recording::workgroup_runs(device, meta->count(), kWidth, windowed)) {
        planning::Meta pass_meta = *meta;
        recording::BindingEntry a{1, lhs.raw(), recording::BindingKind::Storage};
        recording::BindingEntry b{2, rhs.raw(), recording::BindingKind::Storage};
        // A windowed run rewrites the meta to a flat list of run.count elements with unit strides.
        // skip is each operand's start inside its aligned window.
        if (run.window) {
            const recording::Window a_window = recording::window(device, lhs_layout.offset + run.first, run.count);
            const recording::Window b_window = recording::window(device, rhs_layout.offset + run.first, run.count);
            pass_meta.shape = {1, 1, 1, static_cast<std::uint32_t>(run.count)};
            pass_meta.a_strides = {0, 0, 0, 1};
            pass_meta.b_strides = {0, 0, 0, 1};
            pass_meta.out_strides = {1, 1, 1, 1};
            pass_meta.offsets = {static_cast<std::uint32_t>(a_window.skip), static_cast<std::uint32_t>(b_window.skip),
                                 0, static_cast<std::uint32_t>(run.count)};
            a = a_window.entry(1, lhs.raw());
            b = b_window.entry(2, rhs.raw());
        }
        SUPPORT_TRY(const WGPUBuffer uniform, prepared.uniforms_.write(pass_meta.bytes()));
        const std::array<recording::BindingEntry, 4> entries{
            {{0, uniform, recording::BindingKind::Uniform},
             a,
             b,
             {3, prepared.partials_.raw(), recording::BindingKind::Storage, run.first / kWidth * 4, run.groups * 4}}};
        // fold_groups turns the group count into a grid, and the shader recovers the flat group
        // index from it.
        SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, run.groups));
        SUPPORT_TRY(recording::PreparedPass pass,
                    recording::prepare_pass(device, compiled.get(), entries, grid, {kMapPassLabel, kLabel}));
        prepared.passes_.push_back(std::move(pass));
    }
    // A single group already leaves the whole result in partials_[0], so no second stage is
    // prepared.
    if (groups >= 2) {
        SUPPORT_TRY(prepared.reduction_,
                    reduction::prepared::detail::prepare(device, prepared.partials_, kWidth, op.second_stage));
    }
    return prepared;
}

// Only ranks 1 and 2 are instantiated.
template TarvokResult<PreparedMapReduction> PreparedMapReduction::plan<1>(const GpuDevice&, const GpuBuffer<float>&,
                                                                          const Layout<1>&, const GpuBuffer<float>&,
                                                                          const Layout<1>&, const MapTexts&);
template TarvokResult<PreparedMapReduction> PreparedMapReduction::plan<2>(const GpuDevice&, const GpuBuffer<float>&,
                                                                          const Layout<2>&, const GpuBuffer<float>&,
                                                                          const Layout<2>&, const MapTexts&);

void PreparedMapReduction::record(recording::Recording& rec) const {
    // The map passes come first because the reduction reads the partials they write.
    for (const recording::PreparedPass& pass : passes_) rec.record(pass);
    if (reduction_) reduction_->record(rec);
}

TarvokStatus PreparedMapReduction::dispatch(const GpuDevice& device, std::string_view label) const {
    recording::Recording rec(device, label);
    record(rec);
    rec.submit();
    return {};
}

const GpuBuffer<float>& PreparedMapReduction::result() const {
    // With a reduction, the answer is its output; otherwise it is the single partial.
    return reduction_ ? reduction_->output() : partials_;
}

// Rvalue-qualified, so the plan gives up its buffer and is spent.
GpuBuffer<float> PreparedMapReduction::into_output() && {
    if (reduction_) return std::move(*reduction_).into_output();
    return std::move(partials_);
}

TarvokResult<GpuBuffer<float>> dot(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<1>& lhs_layout,
                                   const GpuBuffer<float>& rhs, const Layout<1>& rhs_layout) {
    // Only the shapes are compared; strides and offsets may differ.
    if (lhs_layout.shape != rhs_layout.shape) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("dot product shape mismatch: lhs {}, rhs {}", shape_text(lhs_layout.shape),
                            shape_text(rhs_layout.shape))));
    }
    SUPPORT_TRY(PreparedMapReduction plan, (prepare_map_reduction<DotOp, 1>(device, lhs, lhs_layout, rhs, rhs_layout)));
    SUPPORT_TRY_VOID(plan.dispatch(device, kDotLabel));
    return std::move(plan).into_output();
}

TarvokResult<GpuBuffer<float>> trace(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& layout) {
    if (layout.shape[0] != layout.shape[1]) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("trace requires a square matrix, got shape {}", shape_text(layout.shape))));
    }
    // An empty matrix gives 0 directly, without any planning.
    if (layout.shape[0] == 0) {
        const float zero = 0.0f;
        return device.upload(std::span<const float>(&zero, 1));
    }
    // The diagonal becomes a 1-D strided view, passed as both operands of the TraceOp map.
    SUPPORT_TRY(const Layout<1> diagonal, planning::diagonal_view(layout));
    return detail::run<1>(device, input, diagonal, input, diagonal, map_texts<TraceOp>());
}

namespace detail {

template <std::size_t N>
TarvokResult<GpuBuffer<float>> run(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<N>& lhs_layout,
                                   const GpuBuffer<float>& rhs, const Layout<N>& rhs_layout, const MapTexts& op) {
    SUPPORT_TRY(PreparedMapReduction plan,
                PreparedMapReduction::plan<N>(device, lhs, lhs_layout, rhs, rhs_layout, op));
    SUPPORT_TRY_VOID(plan.dispatch(device, kLabel));
    return std::move(plan).into_output();
}

template <std::size_t N>
TarvokResult<GpuBuffer<float>> norm_l2(const GpuDevice& device, const GpuBuffer<float>& input,
                                       const Layout<N>& layout) {
    SUPPORT_TRY(PreparedMapReduction plan,
                PreparedMapReduction::plan<N>(device, input, layout, input, layout, map_texts<DotOp>()));
    // A single float: the sqrt kernel bounds itself by arrayLength(&out), so only element 0 runs,
    // reading result()[0], which holds the sum of squares.
    SUPPORT_TRY(GpuBuffer<float> output, device.alloc_zeroed<float>(1));
    const auto sqrt_pipeline = elementwise::unary::unary_pipeline<tarvok_core::domain::ops::SqrtOp>(device);
    const std::array<recording::BindingEntry, 2> entries{{{0, plan.result().raw(), recording::BindingKind::Storage},
                                                          {1, output.raw(), recording::BindingKind::Storage}}};
    SUPPORT_TRY(const recording::PreparedPass root,
                recording::prepare_pass(device, sqrt_pipeline.get(), entries, recording::Grid{1, 1}, kSqrtLabel));
    // The plan and the root pass share one recording, so the square root is recorded after the
    // reduction that feeds it.
    recording::Recording rec(device, kL2Label);
    plan.record(rec);
    rec.record(root);
    rec.submit();
    return output;
}

template TarvokResult<GpuBuffer<float>> run<1>(const GpuDevice&, const GpuBuffer<float>&, const Layout<1>&,
                                               const GpuBuffer<float>&, const Layout<1>&, const MapTexts&);
template TarvokResult<GpuBuffer<float>> run<2>(const GpuDevice&, const GpuBuffer<float>&, const Layout<2>&,
                                               const GpuBuffer<float>&, const Layout<2>&, const MapTexts&);
template TarvokResult<GpuBuffer<float>> norm_l2<1>(const GpuDevice&, const GpuBuffer<float>&, const Layout<1>&);
template TarvokResult<GpuBuffer<float>> norm_l2<2>(const GpuDevice&, const GpuBuffer<float>&, const Layout<2>&);

}  // namespace detail
}  // namespace tarvok_gpu::application::linalg::map_reduction
