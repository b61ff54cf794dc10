#pragma once
// What the kernels add to the device's recording: grids within the device's
// limits, stand-ins for empty operands, uniform blocks borrowed from the
// device's pool for the life of the submission, and each kernel's binding
// order as a list for the one launch.
//
// A one-dimensional launch of more workgroups than the device allows per
// dimension is folded into rows of the maximum width; the kernels recover
// their linear workgroup index with the workgroup_index fragment and retire
// the surplus groups of the last row.

#include <webgpu/webgpu_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"
#include "tarvok_gpu/infrastructure/pool.hpp"
#include "tarvok_gpu/infrastructure/recording.hpp"

namespace tarvok_gpu::application::recording {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

using infrastructure::recording::BindingEntry;
using infrastructure::recording::BindingKind;
using infrastructure::recording::Grid;
using infrastructure::recording::PassLabels;
using infrastructure::recording::prepare_pass;
using infrastructure::recording::PreparedPass;
using infrastructure::recording::Recording;

// `groups` workgroups laid out within `per_dimension` per axis.
TarvokResult<Grid> fold_groups(std::uint64_t groups, std::uint32_t per_dimension);
// The same against the device's limit.
TarvokResult<Grid> fold_groups(const GpuDevice& device, std::uint64_t groups);
// A grid cut to the device's limit, for kernels that walk the rest of their
// tiles (and batches) themselves.
Grid clamped_grid(const GpuDevice& device, std::uint32_t x, std::uint32_t y, std::uint32_t z = 1);

// The widest block a kernel may use on this device (invocations per workgroup).
std::uint32_t max_block_width(const GpuDevice& device);
// A one-dimensional workgroup size the device can build: 1 to max_block_width.
TarvokStatus check_workgroup_size(const GpuDevice& device, std::uint32_t size);

// `buffer`, or a one-element stand-in when it is empty: a kernel that reads
// nothing from an operand still binds one, and the layer refuses empty bindings.
TarvokResult<GpuBuffer<float>> bindable(const GpuDevice& device, const GpuBuffer<float>& buffer);

// Operands above the storage binding limit are bound a window at a time.
// A window of `count` floats from element `first`, bound from the aligned
// element at or below it: the kernel skips `skip` leading elements.
struct Window {
    std::uint64_t start = 0;
    std::uint64_t skip = 0;
    std::uint64_t count = 0;

    BindingEntry entry(std::uint32_t binding, WGPUBuffer buffer) const {
        return {binding, buffer, BindingKind::Storage, start * 4, (skip + count) * 4};
    }
};
Window window(const GpuDevice& device, std::uint64_t first, std::uint64_t count);
// Whether `elements` floats fit one storage binding.
bool fits_binding(const GpuDevice& device, std::uint64_t elements);
// The most elements per window, in whole multiples of `multiple` times the
// binding alignment (so consecutive windows stay aligned), leaving room for
// a window's leading skip. Zero when not even one multiple fits.
std::uint64_t window_elements(const GpuDevice& device, std::uint64_t multiple);

// A run of whole workgroups of a kernel whose workgroup w folds elements
// [w * width, (w + 1) * width): elements [first, first + count), outputs from
// first / width. `window` when the run is bound as a window of its operands.
struct WorkgroupRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t groups = 0;
    bool window = false;
};
// One run over all `count` elements, or, when `windowed`, runs that each fit
// one binding with room for a window's alignment slack: every workgroup then
// folds what it folds in one pass. When not even one workgroup fits a
// window, the one run, whose binding the pass's checks refuse.
std::vector<WorkgroupRun> workgroup_runs(const GpuDevice& device, std::uint64_t count, std::uint32_t width,
                                         bool windowed);

// Uniform blocks written through the queue into pooled buffers; the buffers
// go back to the pool when this goes, which must be after the submission.
class Uniforms {
public:
    explicit Uniforms(const GpuDevice& device) : device_(device) {}
    TarvokResult<WGPUBuffer> write(std::span<const std::byte> block);
    std::size_t size() const noexcept { return guards_.size(); }

private:
    GpuDevice device_;
    std::vector<infrastructure::pool::PoolBufferGuard> guards_;
};

// One binding of a kernel's group 0. A launch numbers its list from 0, so the
// list is the binding order the kernel declares.
struct Bind {
    // A whole storage buffer, or a window of it.
    static Bind storage(WGPUBuffer buffer) { return {{0, buffer, BindingKind::Storage}, {}}; }
    static Bind storage(WGPUBuffer buffer, const Window& window) { return {window.entry(0, buffer), {}}; }
    // A uniform block, copied; written into a pooled buffer when bound.
    static Bind uniform(std::span<const std::byte> block) {
        return {{0, nullptr, BindingKind::Uniform}, std::vector<std::byte>(block.begin(), block.end())};
    }

    BindingEntry entry;
    std::vector<std::byte> block;
};

// The entries of `order`, numbered in order, its blocks written through
// `uniforms`; written before the recording that binds them takes the layer.
TarvokResult<std::vector<BindingEntry>> bind_in_order(Uniforms& uniforms, std::span<const Bind> order);

// One pass of `pipeline` bound to `order` (Recording::launch), in an encoder
// of its own labelled `encoder`, submitted without waiting.
TarvokStatus launch(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view encoder,
                    std::span<const Bind> order, Grid grid, const PassLabels& labels);

}  // namespace tarvok_gpu::application::recording
