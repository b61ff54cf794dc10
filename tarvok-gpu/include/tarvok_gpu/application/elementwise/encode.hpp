#pragma once
// The launch shared by the element-wise families: one bind group over whole
// buffers, one encoder, one pass, one submission, no waiting.

#include <webgpu/webgpu_api.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::elementwise {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

enum class BindingKind : std::uint8_t { Storage, Uniform };

// One binding of group 0: the whole of `buffer`, from offset 0.
struct BindingEntry {
    std::uint32_t binding = 0;
    WGPUBuffer buffer = nullptr;
    BindingKind kind = BindingKind::Storage;
};

// Refuses, before recording anything, a dispatch or a binding above the
// device's limits (the layer would drop the pass without a word); then
// records and submits. A failure the layer reported earlier on this device
// is raised first, as the internal fault.
TarvokStatus encode_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const BindingEntry> entries, std::uint32_t workgroups);

}  // namespace tarvok_gpu::application::elementwise
