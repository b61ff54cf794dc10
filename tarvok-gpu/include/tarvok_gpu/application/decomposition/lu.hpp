#pragma once
// Blocked LU of a device matrix: host panels, GPU trailing updates.

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/results.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// P A = L U of the square dense row-major operand, with partial pivoting:
// each pivot is the largest entry of its column from the diagonal down.
TarvokResult<GpuLuDecomposition> lu_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout);

// Seconds spent on each kind of work of one LU. When they are measured every
// GPU update is waited for, so that the next read-back does not absorb it.
struct LuPhases {
    double panel = 0.0;
    double transfer = 0.0;
    double update = 0.0;
};
TarvokResult<GpuLuDecomposition> lu_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout,
                                                      LuPhases* phases);

}  // namespace tarvok_gpu::application::decomposition
