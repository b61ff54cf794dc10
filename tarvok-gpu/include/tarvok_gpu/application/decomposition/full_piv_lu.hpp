#pragma once
// LU with complete pivoting of a device matrix, computed on the host.

#include <cstddef>
#include <optional>
#include <vector>

#include "pellam_ops/application/linalg/full_piv_lu.hpp"
#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A[row_perm][:, col_perm] = L U, packed n x n as the host leaves it: L below
// the diagonal without its unit diagonal, U on and above.
struct GpuFullPivLuDecomposition {
    std::vector<std::size_t> row_perm;
    std::vector<std::size_t> col_perm;
    std::optional<pellam_ops::application::linalg::full_piv_lu::FullPivLuDecomposition> host;
    GpuBuffer<float> packed;
    std::size_t rank = 0;
    std::size_t n = 0;
};

TarvokResult<GpuFullPivLuDecomposition> full_piv_lu(const GpuDevice& device, const GpuBuffer<float>& a,
                                                    const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
