#pragma once
// The singular value decomposition and the singular values of a device
// matrix, computed on the host.

#include <cstddef>

#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A = U diag(s) Vᵀ with k = min(rows, cols); the buffers hold the host
// factors' values: U rows x k, V cols x k (V itself), s descending.
struct GpuSvdDecomposition {
    pellam_ops::application::linalg::svd::SvdDecomposition host;
    GpuBuffer<float> u;
    GpuBuffer<float> v;
    GpuBuffer<float> s;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Fails, in the host routine's words, for a matrix whose smallest singular
// value is at most 1e-12 at unit scale, and refuses factors (U rows x k, V
// cols x k) that one binding cannot hold. An operand with a zero extent gives
// svd_empty.
TarvokResult<GpuSvdDecomposition> svd_decompose(const GpuDevice& device, const GpuBuffer<float>& a,
                                                const pellam::domain::layout::Layout<2>& layout);
// No singular values, 0 x 0 factors and three empty buffers.
TarvokResult<GpuSvdDecomposition> svd_empty(const GpuDevice& device, std::size_t rows, std::size_t cols);

// The min(rows, cols) singular values, descending.
TarvokResult<GpuBuffer<float>> singular_values(const GpuDevice& device, const GpuBuffer<float>& a,
                                               const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
