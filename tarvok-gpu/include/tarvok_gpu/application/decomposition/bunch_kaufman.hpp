#pragma once
// The symmetric indefinite Bunch-Kaufman factorisation of a device matrix,
// computed on the host.

#include <cstddef>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A[perm][:, perm] = L D Lᵀ, L unit lower and D block diagonal, both n x n.
struct GpuBunchKaufmanDecomposition {
    std::vector<std::size_t> perm;
    GpuBuffer<float> l;
    GpuBuffer<float> d;
    std::size_t n = 0;
};

TarvokResult<GpuBunchKaufmanDecomposition> bunch_kaufman(const GpuDevice& device, const GpuBuffer<float>& a,
                                                         const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
