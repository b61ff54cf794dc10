/*
 * Records compute passes and buffer copies into one WebGPU command encoder while holding the
 * device's layer lock for the Recording's whole life. prepare_pass validates the grid and every
 * binding against device limits, reserves mapping budget, and only then builds a bind group from
 * the pipeline's group-0 layout. record and launch encode prepared passes, copy encodes
 * buffer-to-buffer transfers, and submit finishes the encoder exactly once, hands it to the device
 * and checks the layer for errors. Calls must follow that order: construct, encode any number of
 * passes and copies, then submit.
 */
#include "tarvok_gpu/infrastructure/recording.hpp"

#include <vector>

#include "support/fault.hpp"
#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

namespace tarvok_gpu::infrastructure::recording {

using handle::string_view;
using tarvok_core::domain::error::TarvokError;

namespace {

// Every binding non-empty and within the device's binding limits.
TarvokStatus check_bindings(const GpuDevice& device, std::span<const BindingEntry> entries) {
    // Stops at the first entry that fails a device limit and returns that error. Later entries go
    // unchecked.
    for (const BindingEntry& entry : entries) {
        // bound_bytes() is also the size make_bind_group binds, so the limit checked here is the
        // limit of the binding actually created.
        const std::uint64_t size = entry.bound_bytes();
        // Kernels never bind an empty operand: the layer refuses it.
        support::fault_unless(size > 0, "invariant: bound buffers are not empty");
        if (entry.kind == BindingKind::Storage) {
            SUPPORT_TRY_VOID(device.check_storage_binding(size));
        } else {
            SUPPORT_TRY_VOID(device.check_uniform_binding(size));
        }
    }
    return {};
}

// Converts each entry into a WebGPU bind-group entry with the same binding index, buffer, offset
// and bound size. The bind group is then created against the layout of the pipeline's group 0.
handle::BindGroup make_bind_group(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                  std::span<const BindingEntry> entries) {
    // The entries are value-initialised, so the sampler and texture fields, which are never set
    // here, stay null.
    std::vector<WGPUBindGroupEntry> bound(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bound[i].binding = entries[i].binding;
        bound[i].buffer = entries[i].buffer;
        bound[i].offset = entries[i].offset;
        bound[i].size = entries[i].bound_bytes();
    }
    // The layer lock covers both the layout query and the bind-group creation. The adopted layout
    // handle is released when the function returns, after the group holding it has been created.
    auto lock = device.lock_layer();
    // Only group 0 is taken from the pipeline, matching the single group bound at index 0 in
    // encode_pass.
    const auto layout = handle::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline, 0));
    WGPUBindGroupDescriptor desc{};
    desc.label = string_view(label);
    desc.layout = layout.get();
    desc.entryCount = bound.size();
    desc.entries = bound.data();
    return handle::BindGroup::adopt(wgpuDeviceCreateBindGroup(device.raw_device(), &desc));
}

// Encodes one compute pass: set the pipeline, bind the group at index 0 with no dynamic offsets,
// dispatch the grid, and end the pass. The pass handle is released only after End has been
// recorded.
void encode_pass(WGPUCommandEncoder encoder, WGPUComputePipeline pipeline, WGPUBindGroup group, Grid grid,
                 std::string_view label) {
    WGPUComputePassDescriptor desc{};
    desc.label = string_view(label);
    desc.timestampWrites = nullptr;
    const auto pass = handle::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder, &desc));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), grid.x, grid.y, grid.z);
    wgpuComputePassEncoderEnd(pass.get());
}

}  // namespace

// All checks and the budget reservation come before make_bind_group. A grid, binding or budget
// failure therefore returns before any bind group is created.
TarvokResult<PreparedPass> prepare_pass(const GpuDevice& device, WGPUComputePipeline pipeline,
                                        std::span<const BindingEntry> entries, Grid grid, const PassLabels& labels) {
    SUPPORT_TRY_VOID(device.check_workgroups(grid.x, grid.y, grid.z));
    SUPPORT_TRY_VOID(check_bindings(device, entries));
    // The first bind group of a layout makes the driver map a pool of them.
    SUPPORT_TRY_VOID(mapping_budget::process_budget().reserve(mapping_budget::kLaunchMappings, 0, "a compute pass",
                                                              &TarvokError::allocation_failed));
    return PreparedPass(handle::ComputePipeline::share(pipeline),
                        make_bind_group(device, pipeline, labels.bind_group, entries), grid, labels.pass);
}

// The layer health is checked before the lock is taken and the encoder is created. The lock kept
// in lock_ covers every later record, copy and submit made through this Recording.
Recording::Recording(const GpuDevice& device, std::string_view label) : device_(device) {
    device_.raise_if_layer_failed();
    lock_ = device_.lock_layer();
    WGPUCommandEncoderDescriptor desc{};
    desc.label = string_view(label);
    encoder_ = handle::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(device_.raw_device(), &desc));
}

void Recording::record(const PreparedPass& pass) {
    encode_pass(encoder_.get(), pass.pipeline_.get(), pass.group_.get(), pass.grid_, pass.label_);
}

// launch is prepare_pass followed by record. A validation failure returns before anything is
// encoded.
TarvokStatus Recording::launch(WGPUComputePipeline pipeline, std::span<const BindingEntry> entries, Grid grid,
                              const PassLabels& labels) {
    SUPPORT_TRY(const PreparedPass pass, prepare_pass(device_, pipeline, entries, grid, labels));
    record(pass);
    return {};
}

// Copies from offset 0 of the source to offset 0 of the target. Callers supply a byte count that
// is a multiple of 4, as read_back's checks do.
void Recording::copy(WGPUBuffer source, WGPUBuffer target, std::uint64_t bytes) {
    wgpuCommandEncoderCopyBufferToBuffer(encoder_.get(), source, 0, target, 0, bytes);
}

void Recording::submit() {
    // encoder_ is reset just below, so a second submit on the same Recording fails this check.
    support::fault_unless(static_cast<bool>(encoder_), "invariant: a recording is submitted once");
    // The encoder is finished with no descriptor, and the resulting command buffer handle is
    // released after submission.
    const auto commands = handle::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder_.get(), nullptr));
    encoder_.reset();
    device_.submit(commands.get());
    // What the layer refused in this recording belongs to this call, not to
    // the device's next user.
    device_.raise_if_layer_failed();
}

}  // namespace tarvok_gpu::infrastructure::recording
