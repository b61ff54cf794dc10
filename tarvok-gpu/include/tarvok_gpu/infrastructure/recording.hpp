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
#include <string>
#include <string_view>
#include <utility>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::infrastructure::recording {

using device::GpuDevice;
using device::LayerLock;
using tarvok_core::domain::error::TarvokResult;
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

// The labels of one pass and of its bind group; one text may name both.
struct PassLabels {
    PassLabels(std::string_view both) : pass(both), bind_group(both) {}
    PassLabels(const char* both) : pass(both), bind_group(both) {}
    PassLabels(std::string_view pass_label, std::string_view group_label) : pass(pass_label), bind_group(group_label) {}
    std::string_view pass;
    std::string_view bind_group;
};

// One compute pass bound ahead of its recording: the pipeline, its bind
// group 0 and the grid. Only prepare_pass makes one, after checking the grid
// and every binding against the device's limits: the layer would drop the
// pass without a word.
class PreparedPass {
public:
    Grid grid() const noexcept { return grid_; }

private:
    friend TarvokResult<PreparedPass> prepare_pass(const GpuDevice& device, WGPUComputePipeline pipeline,
                                                   std::span<const BindingEntry> entries, Grid grid,
                                                   const PassLabels& labels);
    friend class Recording;
    PreparedPass(handle::ComputePipeline pipeline, handle::BindGroup group, Grid grid, std::string_view label)
        : pipeline_(std::move(pipeline)), group_(std::move(group)), grid_(grid), label_(label) {}

    handle::ComputePipeline pipeline_;
    handle::BindGroup group_;
    Grid grid_;
    std::string label_;
};

// `entries` bound as group 0 of `pipeline` (a reference of its own kept) for
// one pass of `grid`.
TarvokResult<PreparedPass> prepare_pass(const GpuDevice& device, WGPUComputePipeline pipeline,
                                        std::span<const BindingEntry> entries, Grid grid, const PassLabels& labels);

// One command encoder, holding the device's layer lock from creation until
// it goes. A failure the layer reported earlier on the device is raised
// first, as the internal fault, and one it reports for this recording is
// raised by submit(). Nothing reaches the queue before submit().
class Recording {
public:
    Recording(const GpuDevice& device, std::string_view label);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    void record(const PreparedPass& pass);
    // A pass prepared and recorded at once.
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
