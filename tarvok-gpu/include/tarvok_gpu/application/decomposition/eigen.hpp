#pragma once
// Eigenvalues of a device matrix and the eigen-decomposition of a symmetric
// one, computed on the host.

#include <cstddef>

#include "lumbrel/types/complex.hpp"
#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// Values ascending; column j of the n x n vectors belongs to value j. The
// buffers hold the host decomposition's values.
struct GpuSymmetricEigenDecomposition {
    pellam_ops::application::linalg::eigen::SymmetricEigenDecomposition host;
    GpuBuffer<float> values;
    GpuBuffer<float> vectors;
    std::size_t n = 0;
};

// The n eigenvalues along the real Schur form's diagonal, a conjugate pair
// with its positive imaginary part first.
TarvokResult<GpuBuffer<lumbrel::types::Complex>> eigenvalues(const GpuDevice& device, const GpuBuffer<float>& a,
                                                             const pellam::domain::layout::Layout<2>& layout);

// Refuses, in the host routine's words, a matrix that is not symmetric.
TarvokResult<GpuSymmetricEigenDecomposition> symmetric_eigen_jacobi(const GpuDevice& device,
                                                                    const GpuBuffer<float>& a,
                                                                    const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
