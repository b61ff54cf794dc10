#pragma once
// Hessenberg reduction of a device matrix, computed on the host.

#include <cstddef>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A = Q H Qᵀ with H upper Hessenberg; both n x n.
struct GpuHessenbergDecomposition {
    std::size_t n = 0;
    GpuBuffer<float> q;
    GpuBuffer<float> h;
};

// Square operands only; an empty one gives n = 0 and empty buffers.
TarvokResult<GpuHessenbergDecomposition> hessenberg(const GpuDevice& device, const GpuBuffer<float>& a,
                                                    const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
