#pragma once
// Matrix functions of a device matrix, computed on the host: the operand is
// read back whole, the host routine runs over a view with the operand's own
// layout, and the row-major result is uploaded.

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::linalg {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// The Moore-Penrose pseudo-inverse, cols x rows; an operand with a zero
// extent gives an empty buffer.
TarvokResult<GpuBuffer<float>> pinv(const GpuDevice& device, const GpuBuffer<float>& a,
                                    const pellam::domain::layout::Layout<2>& layout);

// exp(A), n x n. A non-square shape is refused before the layout is checked;
// an empty operand gives an empty buffer.
TarvokResult<GpuBuffer<float>> matexp(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::linalg
