#pragma once
// Numerical rank and determinant of a device matrix, from one scaled
// Gauss-Jordan elimination on the host.

#include <cstddef>
#include <span>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::linalg {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

struct HostMatrixProperties {
    std::size_t rank = 0;
    float determinant = 0.0f;
};

struct MatrixProperties {
    std::size_t rank = 0;
    GpuBuffer<float> determinant;  // one element
};

// Eliminates `values` (rows x cols, row-major) in place. A column whose
// largest remaining magnitude is at most tolerance times the largest
// magnitude of the whole matrix yields no pivot; NaN is never a pivot. The
// determinant is that of a square matrix of full rank, else 0; NaN when the
// square matrix has a NaN or infinite entry.
HostMatrixProperties matrix_properties_host(std::span<float> values, std::size_t rows, std::size_t cols,
                                            float tolerance);

// Rank and determinant. An empty shape, then a tolerance that is negative
// or not finite, are refused before the layout is checked.
TarvokResult<MatrixProperties> matrix_properties_with_tolerance(const GpuDevice& device, const GpuBuffer<float>& a,
                                                                const pellam::domain::layout::Layout<2>& layout,
                                                                float tolerance);
// The number of singular values above σmax · max(rows, cols) · ε, ε the
// 32-bit machine epsilon: the rank float32 rounding can tell. An empty shape
// is refused as above.
TarvokResult<std::size_t> matrix_rank(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pellam::domain::layout::Layout<2>& layout);
TarvokResult<std::size_t> matrix_rank_with_tolerance(const GpuDevice& device, const GpuBuffer<float>& a,
                                                     const pellam::domain::layout::Layout<2>& layout,
                                                     float tolerance);

}  // namespace tarvok_gpu::application::linalg
