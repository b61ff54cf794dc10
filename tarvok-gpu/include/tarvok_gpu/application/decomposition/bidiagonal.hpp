#pragma once
// Householder bidiagonalisation of a device matrix, computed on the host.

#include <cstddef>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A = U B Vᵀ: U rows x rows and V cols x cols orthogonal, B rows x cols
// upper bidiagonal, all row-major.
struct GpuBidiagonalDecomposition {
    std::size_t rows = 0;
    std::size_t cols = 0;
    GpuBuffer<float> u;
    GpuBuffer<float> b;
    GpuBuffer<float> v;
};

// Requires rows >= cols. An operand without columns gives U the rows x rows
// identity and B and V no elements. U must fit the device's binding limits.
TarvokResult<GpuBidiagonalDecomposition> bidiagonalize(const GpuDevice& device, const GpuBuffer<float>& a,
                                                       const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
