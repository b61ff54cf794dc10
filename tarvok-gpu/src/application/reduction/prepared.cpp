/*
 * Prepares a full reduction of a float buffer to one value as recorded passes, so it can be
 * dispatched more than once. prepare plans the steps, and each tree pass writes one partial per
 * workgroup into a new buffer that the next step reads. A single-workgroup final pass folds what
 * is left. buffers owns every step's output, with the result last. Inputs of length 0 or 1 run no
 * kernel: the first uploads the fold's empty value, and the second copies the element.
 */
#include "tarvok_gpu/application/reduction/prepared.hpp"

#include <array>

#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::reduction::prepared {

namespace planning = tarvok_core::domain::planning;

// Groups past the last output (the surplus of a folded grid) retire at once;
// the test is uniform across a workgroup, so no barrier is left waiting.
const std::string kPassTemplate = R"(@group(0) @binding(0) var<storage, read> input: array<{0}>;
@group(0) @binding(1) var<storage, read_write> output: array<{0}>;
)" + wgsl_fragments::tree_fold("{0}", "{1}", "{3}") + std::string(wgsl_fragments::kWorkgroupIndex) + "\n" +
                                 wgsl_fragments::folded_entry("{1}", "group", false, "arrayLength(&output)") + R"(
    let i = group * {1}u + lid.x;
    if (i < arrayLength(&input)) {
        shared_data[lid.x] = input[i];
    } else {
        shared_data[lid.x] = {2};
    }
    tree_fold(lid.x);
    if (lid.x == 0u) {
        output[group] = shared_data[0];
    }
}
)";

// One workgroup folds the whole input. Each lane strides by the width before the tree joins the
// lanes: with width 256 and 1000 inputs, lane 0 takes 0, 256, 512 and 768.
const std::string kFinalTemplate = R"(@group(0) @binding(0) var<storage, read> input: array<{0}>;
@group(0) @binding(1) var<storage, read_write> output: array<{0}>;
)" + wgsl_fragments::tree_fold("{0}", "{1}", "{3}") + R"(
@compute @workgroup_size({1})
fn main(@builtin(local_invocation_id) lid: vec3<u32>) {
    let lane = lid.x;
    var acc: {0} = {2};
    for (var i = lane; i < arrayLength(&input); i = i + {1}u) {
        acc = combine(acc, input[i]);
    }
    shared_data[lane] = acc;
    tree_fold(lane);
    if (lane == 0u) {
        output[0] = shared_data[0];
    }
}
)";

namespace {

constexpr std::string_view kMissingOutput = "invariant: prepared reduction always owns a 1-element output";

// Pipelines are cached by kind, fold name and width. The templates take the type, width, identity
// and combine as arguments 0 to 3.
pipeline::ComputePipeline fold_pipeline(const GpuDevice& device, std::string_view kind, std::string_view tmpl,
                                        std::string_view label, std::uint32_t width, const FoldTexts& op) {
    const auto key = pipeline::f32_kernel_key(support::format("tarvok-gpu/reduction/{}/{}", kind, op.name), width);
    return pipeline::cached_pipeline(device, key, label, [&] {
        return pipeline::form_wgsl(tmpl, {pipeline::kF32Wgsl, width, op.identity, op.combine});
    });
}

}  // namespace

// A one-element input is copied straight into the output. Otherwise passes run in plan order,
// because each one reads what the pass before it wrote.
void PreparedReduction::record(recording::Recording& rec) const {
    if (copy_source) {
        rec.copy(copy_source->raw(), output().raw(), sizeof(float));
        return;
    }
    for (const PreparedPass& pass : passes) rec.record(pass);
}

TarvokStatus PreparedReduction::dispatch(const GpuDevice& device) const {
    recording::Recording rec(device, kEncoderLabel);
    record(rec);
    rec.submit();
    return {};
}

// The result is the last buffer; if there is none, the call faults.
const GpuBuffer<float>& PreparedReduction::output() const {
    support::fault_unless(!buffers.empty(), kMissingOutput);
    return buffers.back();
}

// Moves the result out of a consumed reduction and leaves the intermediates behind.
GpuBuffer<float> PreparedReduction::into_output() && {
    support::fault_unless(!buffers.empty(), kMissingOutput);
    GpuBuffer<float> out = std::move(buffers.back());
    buffers.pop_back();
    return out;
}

namespace detail {

TarvokResult<PreparedReduction> prepare(const GpuDevice& device, const GpuBuffer<float>& input, std::uint32_t width,
                                        const FoldTexts& op) {
    SUPPORT_TRY_VOID(planning::validate_full_reduction_width(width, recording::max_block_width(device)));
    PreparedReduction prepared;
    // A single element is copied at record time into a fresh one-float output.
    if (input.len == 1) {
        SUPPORT_TRY(auto result, device.alloc_zeroed<float>(1));
        prepared.buffers.push_back(std::move(result));
        prepared.copy_source = input;
        return prepared;
    }
    // An empty input yields the fold's empty value, uploaded, and no passes.
    if (input.len == 0) {
        const float identity = op.empty_value;
        SUPPORT_TRY(auto result, device.upload(std::span<const float>(&identity, 1)));
        prepared.buffers.push_back(std::move(result));
        return prepared;
    }
    SUPPORT_TRY(const auto plan, planning::plan_reduction_passes(input.len, width));
    const auto pass_pipeline = fold_pipeline(device, "pass", kPassTemplate, kPassLabel, width, op);
    const auto final_pipeline = fold_pipeline(device, "final", kFinalTemplate, kFinalLabel, width, op);
    const GpuBuffer<float>* source = &input;
    prepared.buffers.reserve(plan.size());
    // source points into buffers. Reserving room for every step keeps each push_back from moving
    // what source points to.
    for (const planning::ReductionPass& step : plan) {
        SUPPORT_TRY(auto output, device.alloc_zeroed<float>(step.outputs));
        const auto& chosen = step.final ? final_pipeline : pass_pipeline;
        // A tree pass over more than one binding runs as passes over runs
        // of whole workgroups, each writing its own run of outputs.
        const bool windowed = !step.final && !recording::fits_binding(device, source->len);
        // Only tree passes whose input exceeds one binding are split.
        for (const recording::WorkgroupRun& run : recording::workgroup_runs(device, source->len, width, windowed)) {
            // The final pass is one workgroup, whatever the run's groups.
            const std::uint64_t groups = step.final ? 1 : run.groups;
            SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, groups));
            // The output binds from run.first / width, the run's first workgroup, one value per
            // group, which is what arrayLength(&output) sees. With width 256, a run at element
            // 33538048 writes from output 131008.
            const std::array<recording::BindingEntry, 2> entries{
                {{0, source->raw(), recording::BindingKind::Storage, run.first * 4, run.count * 4},
                 {1, output.raw(), recording::BindingKind::Storage, run.first / width * 4, groups * 4}}};
            SUPPORT_TRY(PreparedPass pass, recording::prepare_pass(device, chosen.get(), entries, grid,
                                                                   {kComputePassLabel, kEncoderLabel}));
            prepared.passes.push_back(std::move(pass));
        }
        // Pushed after its passes, this output becomes the next step's source; the last step's
        // output is the result.
        prepared.buffers.push_back(std::move(output));
        source = &prepared.buffers.back();
    }
    return prepared;
}

}  // namespace detail
}  // namespace tarvok_gpu::application::reduction::prepared
