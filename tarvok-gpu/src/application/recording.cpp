/*
 * Sizes compute dispatches to the device's limits and binds buffers for them. fold_groups lays a
 * workgroup count out as a grid, and window, window_elements and workgroup_runs cut long storage
 * buffers into windows that can be bound at aligned offsets. Uniforms writes byte blocks into
 * pooled uniform buffers and holds them for its own lifetime. bind_in_order numbers bindings by
 * position and fills missing buffers from those uniforms, and launch chains these steps into one
 * recorded, submitted pass.
 */
#include "tarvok_gpu/application/recording.hpp"

#include <algorithm>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::recording {

namespace handle = infrastructure::handle;
using tarvok_core::domain::error::TarvokError;

// A count that fits stays one row; otherwise the grid is full rows of per_dimension. For 100000
// groups at 65535 per dimension, rows is 2, giving a 65535 by 2 grid with 31070 groups past the
// count that kernels must retire. Counts above per_dimension squared fail.
TarvokResult<Grid> fold_groups(std::uint64_t groups, std::uint32_t per_dimension) {
    if (groups <= per_dimension) return Grid{static_cast<std::uint32_t>(groups), 1};
    const std::uint64_t rows = support::ceil_div(groups, per_dimension);
    if (rows > per_dimension) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("dispatch of {} workgroups exceeds the device's limit of {} per dimension squared",
                            groups, per_dimension)));
    }
    return Grid{per_dimension, static_cast<std::uint32_t>(rows)};
}

TarvokResult<Grid> fold_groups(const GpuDevice& device, std::uint64_t groups) {
    return fold_groups(groups, device.limits().maxComputeWorkgroupsPerDimension);
}

// Each side is capped on its own, so the grid can cover fewer groups than asked.
Grid clamped_grid(const GpuDevice& device, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    const WGPULimits& limits = device.limits();
    const std::uint32_t cap = limits.maxComputeWorkgroupsPerDimension;
    return Grid{std::min(x, cap), std::min(y, cap), std::min(z, cap)};
}

// Workgroup storage allows one four-byte element per invocation, so 16384 bytes cap the width at
// 4096.
std::uint32_t max_block_width(const GpuDevice& device) {
    const WGPULimits& limits = device.limits();
    return std::min({limits.maxComputeInvocationsPerWorkgroup, limits.maxComputeWorkgroupSizeX,
                     limits.maxComputeWorkgroupStorageSize / 4});
}

TarvokStatus check_workgroup_size(const GpuDevice& device, std::uint32_t size) {
    const std::uint32_t widest = max_block_width(device);
    if (size == 0 || size > widest) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("workgroup size {} is outside the device's range of 1 to {} invocations", size, widest)));
    }
    return {};
}

namespace {

// The storage offset alignment in four-byte elements, at least 1: 256 bytes give 64.
std::uint64_t alignment_elements(const GpuDevice& device) {
    return std::max<std::uint64_t>(1, device.limits().minStorageBufferOffsetAlignment / 4);
}

}  // namespace

// With 64-element alignment, first 100 binds from element 64 and skips 36.
Window window(const GpuDevice& device, std::uint64_t first, std::uint64_t count) {
    const std::uint64_t skip = first % alignment_elements(device);
    return Window{first - skip, skip, count};
}

bool fits_binding(const GpuDevice& device, std::uint64_t elements) {
    return elements <= device.limits().maxStorageBufferBindingSize / 4;
}

// Holds back align elements for a window's skip and rounds down to multiples of multiple * align.
// Room 33554432, align 64 and multiple 256 give a step of 16384 and a result of 33538048.
std::uint64_t window_elements(const GpuDevice& device, std::uint64_t multiple) {
    const std::uint64_t align = alignment_elements(device);
    const std::uint64_t room = device.limits().maxStorageBufferBindingSize / 4;
    if (room <= align) return 0;
    const std::uint64_t step = multiple * align;
    return (room - align) / step * step;
}

std::vector<WorkgroupRun> workgroup_runs(const GpuDevice& device, std::uint64_t count, std::uint32_t width,
                                         bool windowed) {
    // A zero size means one unwindowed run over everything. Windowed runs start at multiples of
    // width * align, so their offsets stay aligned.
    const std::uint64_t most = windowed ? window_elements(device, width) : 0;
    if (most == 0) return {WorkgroupRun{0, count, support::ceil_div(count, width), false}};
    std::vector<WorkgroupRun> runs;
    for (std::uint64_t first = 0; first < count; first += most) {
        const std::uint64_t n = std::min(most, count - first);
        runs.push_back({first, n, support::ceil_div(n, width), true});
    }
    return runs;
}

// An empty buffer is swapped for one zeroed float so there is something to bind.
TarvokResult<GpuBuffer<float>> bindable(const GpuDevice& device, const GpuBuffer<float>& buffer) {
    if (buffer.len != 0) return buffer;
    return device.alloc_zeroed<float>(1);
}

// The guard stays in guards_, so the returned handle stays valid while passes that use it are
// recorded and submitted.
TarvokResult<WGPUBuffer> Uniforms::write(std::span<const std::byte> block) {
    SUPPORT_TRY(infrastructure::pool::PoolBuffer borrowed, device_.get_uniform_buffer(block.size()));
    guards_.push_back(infrastructure::pool::uniform_guard(device_, std::move(borrowed)));
    const WGPUBuffer buffer = guards_.back().buffer().raw();
    device_.queue_write(buffer, 0, block);
    return buffer;
}

// Binding numbers are positions, whatever the entry held. An entry with no buffer gets a uniform
// written from its block.
TarvokResult<std::vector<BindingEntry>> bind_in_order(Uniforms& uniforms, std::span<const Bind> order) {
    std::vector<BindingEntry> entries;
    entries.reserve(order.size());
    for (const Bind& bind : order) {
        BindingEntry entry = bind.entry;
        entry.binding = static_cast<std::uint32_t>(entries.size());
        if (entry.buffer == nullptr) {
            SUPPORT_TRY(entry.buffer, uniforms.write(bind.block));
        }
        entries.push_back(entry);
    }
    return entries;
}

TarvokStatus launch(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view encoder,
                    std::span<const Bind> order, Grid grid, const PassLabels& labels) {
    // Declared before rec, uniforms is destroyed after it, so its buffers stay held through the
    // submit.
    Uniforms uniforms(device);
    SUPPORT_TRY(const std::vector<BindingEntry> entries, bind_in_order(uniforms, order));
    Recording rec(device, encoder);
    SUPPORT_TRY_VOID(rec.launch(pipeline, entries, grid, labels));
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::recording
