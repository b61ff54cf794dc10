#pragma once
// Blocked Cholesky of a device matrix: host panels, GPU symmetric updates.

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/results.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A = L L^T of the square dense row-major operand; only its lower triangle
// and diagonal blocks are read.
TarvokResult<GpuCholeskyDecomposition> cholesky_decompose_blocked(const GpuDevice& device,
                                                                  const GpuBuffer<float>& a,
                                                                  const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
