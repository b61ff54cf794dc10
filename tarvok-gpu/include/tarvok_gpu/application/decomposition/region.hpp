#pragma once
// Moving a rectangle of a device matrix to the host and back through a
// compact device buffer that one factorisation run reuses.

#include <cstdint>
#include <span>
#include <vector>

#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/params.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// The region's fields as 32 bits, or DeviceTransferFailed naming the first that does not fit.
TarvokResult<RegionCopyMeta> region_meta(const MatrixRegion& region);

// A workgroup count as 32 bits.
TarvokResult<std::uint32_t> checked_wg_x(std::uint64_t count);

// `destination` becomes the region's compact form; waits for the device.
TarvokStatus download_matrix_region_compact_into(const GpuDevice& device, const GpuBuffer<float>& source,
                                                 const GpuBuffer<float>& compact, const MatrixRegion& region,
                                                 std::vector<float>& destination);

// Writes `values`, the region's compact form, into the region; does not wait.
TarvokStatus write_matrix_region_compact_reusable(const GpuDevice& device, const GpuBuffer<float>& destination,
                                                  const GpuBuffer<float>& compact, std::span<const float> values,
                                                  const MatrixRegion& region);

}  // namespace tarvok_gpu::application::decomposition
