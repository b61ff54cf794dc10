#pragma once
// The one way commands reach a device's queue: a command encoder recorded
// under the device's layer lock (bind groups, compute passes, copies) and
// submitted once. Every launch and every read-back goes through it; bytes
// written through the queue go through GpuDevice::queue_write, where they
// count as work in flight.

#include <webgpu/webgpu_api.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::infrastructure::recording {

using device::GpuDevice;
using device::LayerLock;
using tarvok_core::domain::error::TarvokStatus;

// Workgroups of one dispatch.
struct Grid {
    std::uint32_t x = 0;
    std::uint32_t y = 1;
    std::uint32_t z = 1;
    friend bool operator==(const Grid&, const Grid&) = default;
};

enum class BindingKind : std::uint8_t { Storage, Uniform };

inline constexpr std::uint64_t kWholeBuffer = std::numeric_limits<std::uint64_t>::max();

// One binding of group 0: `size` bytes of `buffer` from byte `offset`; by
// default the whole buffer.
struct BindingEntry {
    std::uint32_t binding = 0;
    WGPUBuffer buffer = nullptr;
    BindingKind kind = BindingKind::Storage;
    std::uint64_t offset = 0;
    std::uint64_t size = kWholeBuffer;

    // The bytes the binding covers.
    std::uint64_t bound_bytes() const noexcept {
        return size == kWholeBuffer ? wgpuBufferGetSize(buffer) - offset : size;
    }
};

// Every binding non-empty and within the device's binding limits.
TarvokStatus check_bindings(const GpuDevice& device, std::span<const BindingEntry> entries);

// A bind group on group 0 of the pipeline's layout (entries already checked).
handle::BindGroup make_bind_group(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                  std::span<const BindingEntry> entries);

// Records one compute pass into `encoder`: the pipeline, bind group 0,
// grid.x * grid.y * grid.z workgroups.
void encode_pass(WGPUCommandEncoder encoder, WGPUComputePipeline pipeline, WGPUBindGroup group, Grid grid,
                 std::string_view label);

// The labels of one pass and of its bind group; one text may name both.
struct PassLabels {
    PassLabels(std::string_view both) : pass(both), bind_group(both) {}
    PassLabels(const char* both) : pass(both), bind_group(both) {}
    PassLabels(std::string_view pass_label, std::string_view group_label) : pass(pass_label), bind_group(group_label) {}
    std::string_view pass;
    std::string_view bind_group;
};

// One command encoder, holding the device's layer lock from creation until
// it goes. A failure the layer reported earlier on the device is raised
// first, as the internal fault, and one it reports for this recording is
// raised by submit(). Nothing reaches the queue before submit().
class Recording {
public:
    Recording(const GpuDevice& device, std::string_view label);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    handle::BindGroup bind(WGPUComputePipeline pipeline, std::string_view label,
                           std::span<const BindingEntry> entries) const {
        return make_bind_group(device_, pipeline, label, entries);
    }
    void pass(WGPUComputePipeline pipeline, WGPUBindGroup group, Grid grid, std::string_view label) {
        encode_pass(encoder_.get(), pipeline, group, grid, label);
    }
    // The one launch: `entries` bound as group 0 of `pipeline` and one pass
    // of `grid` recorded. The grid and every binding are checked against the
    // device's limits first: the layer would drop the pass without a word.
    TarvokStatus launch(WGPUComputePipeline pipeline, std::span<const BindingEntry> entries, Grid grid,
                        const PassLabels& labels);
    void copy(WGPUBuffer source, WGPUBuffer target, std::uint64_t bytes);
    // Finishes the encoder and submits it, without waiting.
    void submit();

private:
    const GpuDevice& device_;
    LayerLock lock_;
    handle::CommandEncoder encoder_;
};

}  // namespace tarvok_gpu::infrastructure::recording
