#pragma once
// GpuCsrMatrix: a compressed-sparse-row matrix on the device. The column
// indices and the row pointers travel in one u32 buffer, the row pointers
// starting at element nnz, so that a product kernel needs five bindings.

#include <cstddef>
#include <cstdint>

#include "pellam_ops/application/sparse/csr.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::sparse {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam_ops::application::sparse::CsrMatrix;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

struct GpuCsrMatrix {
    // Where the row pointers begin in `indices`: the stored-entry count.
    std::size_t row_ptr_offset = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    GpuBuffer<float> values;
    // nnz column indices, then rows + 1 row pointers.
    GpuBuffer<std::uint32_t> indices;

    std::size_t nnz() const noexcept { return row_ptr_offset; }

    // Whether both buffers of a matrix of `rows` rows and `nnz` stored
    // entries fit the device's buffer limit; AllocationFailed naming the
    // buffer otherwise. Nothing is allocated.
    static TarvokStatus check_fits(const GpuDevice& device, std::size_t rows, std::size_t nnz);
    // Uploads the host matrix; an index beyond 32 bits is KernelDispatchFailed.
    static TarvokResult<GpuCsrMatrix> from_cpu(const GpuDevice& device, const CsrMatrix& host);
    // Reads both buffers back and rebuilds the host matrix with every check
    // of CsrMatrix::from_parts; inconsistent data is AllocationFailed.
    TarvokResult<CsrMatrix> to_cpu(const GpuDevice& device) const;
};

}  // namespace tarvok_gpu::application::sparse
