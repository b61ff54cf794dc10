#pragma once
// One pass of a decomposition kernel: storage buffers at bindings 0, 1, ...,
// the parameter block after them, in an encoder of its own. The pooled
// uniform goes back only after the submission.

#include <webgpu/webgpu_api.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition::detail {

struct Labels {
    std::string_view encoder;
    std::string_view pass;
    std::string_view bind_group;
};

tarvok_core::domain::error::TarvokStatus launch(const infrastructure::GpuDevice& device,
                                                WGPUComputePipeline pipeline, const Labels& labels,
                                                std::span<const WGPUBuffer> storage,
                                                std::span<const std::byte> block, recording::Grid grid);

}  // namespace tarvok_gpu::application::decomposition::detail
