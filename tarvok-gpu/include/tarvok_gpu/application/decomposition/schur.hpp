#pragma once
// The real Schur form of a device matrix, computed on the host.

#include <cstddef>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A = Q T Qᵀ with T quasi-upper-triangular (1 x 1 and 2 x 2 diagonal blocks).
struct GpuRealSchur {
    std::size_t n = 0;
    GpuBuffer<float> q;
    GpuBuffer<float> t;
};

// Square operands only; an empty one gives n = 0 and empty buffers.
TarvokResult<GpuRealSchur> schur(const GpuDevice& device, const GpuBuffer<float>& a,
                                 const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
