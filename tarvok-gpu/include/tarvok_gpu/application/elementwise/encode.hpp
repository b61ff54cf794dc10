#pragma once
// What the element-wise families share: their shader template, their cached
// pipelines and their launch (one submission, no waiting).

#include <webgpu/webgpu_api.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::elementwise {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

using recording::Bind;

// A family's shader template (arguments: 0 element type, 1 workgroup size,
// 2 expression): its bindings, then one kernel over the x invocation index
// that stops at the end of `out`, binds its operands and writes argument 2.
std::string shader_template(std::string_view bindings, std::string_view operands);

// The cached pipeline of one family member: `tmpl` formed with f32, the
// family's workgroup size and the member's expression.
pipeline::ComputePipeline family_pipeline(const GpuDevice& device, const pipeline::KernelKey& key,
                                          std::string_view label, const std::string& tmpl,
                                          std::string_view expression);

// Elements one pass can cover on this device: its workgroups per dimension
// times `width`, within the storage binding limit, in whole steps of the
// storage binding offset alignment.
std::uint64_t pass_reach(const GpuDevice& device, std::uint32_t width);

// A family kernel over `len` elements, every storage binding of `order`
// holding `len` floats, in one submission. Within one pass's reach that is one
// pass over whole buffers. Longer operands are covered by several passes,
// each binding the same element range of every storage binding (uniform
// blocks whole, written once): the kernels index from 0 within their bound
// range and stop at its end, so each pass is the kernel on one slice.
TarvokStatus launch_elementwise(const GpuDevice& device, WGPUComputePipeline pipeline, std::string_view label,
                                std::span<const recording::Bind> order, std::uint64_t len, std::uint32_t width);

}  // namespace tarvok_gpu::application::elementwise
