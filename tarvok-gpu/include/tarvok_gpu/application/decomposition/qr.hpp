#pragma once
// Blocked Householder QR of a device matrix: host panels, GPU block updates.

#include <cstddef>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/results.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// A = Q R of the dense row-major operand, rows >= cols.
TarvokResult<GpuQrDecomposition> qr_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout);

// Whether the full rows x rows Q of a decomposition fits one device buffer;
// AllocationFailed naming the sizes otherwise. Checked before Q is formed.
TarvokStatus check_full_q(const GpuDevice& device, std::size_t rows);

}  // namespace tarvok_gpu::application::decomposition
