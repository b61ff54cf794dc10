#pragma once
// Sparse matrix times dense vector (SpMV) and times dense matrix (SpMM), one
// invocation per output element. Each operation checks its operands and
// binds its buffers in a prepare step; the launch records and submits
// without waiting.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/application/sparse/csr.hpp"

namespace tarvok_gpu::application::sparse {

using pellam::domain::layout::Layout;
using tarvok_core::domain::error::TarvokStatus;

inline constexpr std::uint32_t kSparseWorkgroupSize = 256;

inline constexpr std::string_view kSpmvLabel = "tarvok-spmv";
inline constexpr std::string_view kSpmmLabel = "tarvok-spmm";
inline constexpr std::string_view kSpmmDenseRhsLabel = "tarvok-spmm-dense-rhs";
inline constexpr std::string_view kSpmvPreparedLabel = "tarvok-spmv-prepared";
inline constexpr std::string_view kSpmmPreparedLabel = "tarvok-spmm-prepared";

// The WGSL of the three kernels (entry point "main").
std::string spmv_wgsl();
std::string spmm_wgsl();
std::string spmm_dense_rhs_wgsl();

// The dense right-hand side of spmm: a buffer viewed through a rank-2 layout.
struct StridedOperand {
    const GpuBuffer<float>& buffer;
    const Layout<2>& layout;
};

// Uniform blocks, laid out as their WGSL structs. Each holds a zero the
// kernels read as the fence of their run joins (wgsl_fragments::run_joins).
struct SpmvMeta {
    std::array<std::uint32_t, 4> offsets{};  // row-pointer offset, 0, 0, fence
};
static_assert(sizeof(SpmvMeta) == 16);

struct SpmmMeta {
    std::array<std::uint32_t, 2> matrix_shape{};  // rows, cols
    std::array<std::uint32_t, 2> b_shape{};       // rows of B (= cols), columns of B
    std::array<std::int32_t, 2> b_strides{};
    std::array<std::uint32_t, 2> offsets{};  // B's offset, row-pointer offset
    std::uint32_t fence = 0;
    std::uint32_t padding = 0;
};
static_assert(sizeof(SpmmMeta) == 40);

// One ready dispatch: the pipeline, its uniform block, the four storage
// bindings (values, indices, right operand, output) and the grid.
template <class Meta>
struct PreparedSparse {
    pipeline::ComputePipeline pipeline;
    Meta meta;
    std::array<WGPUBuffer, 4> storage{};
    recording::Grid grid;
};
using PreparedSpmv = PreparedSparse<SpmvMeta>;
using PreparedSpmm = PreparedSparse<SpmmMeta>;

// Checks y = A x into the zero-filled `y` of A's row count. Empty when there
// is nothing to dispatch: no rows, or no stored entries (y stays zero).
TarvokResult<std::optional<PreparedSpmv>> prepare_spmv(const GpuDevice& device, const GpuCsrMatrix& matrix,
                                                       const GpuBuffer<float>& x, const GpuBuffer<float>& y);
// Checks C = A B into the zero-filled row-major `c` of rows x (columns of B).
// Empty when C has no elements or A no stored entries.
TarvokResult<std::optional<PreparedSpmm>> prepare_spmm(const GpuDevice& device, const GpuCsrMatrix& matrix,
                                                       const StridedOperand& b, const GpuBuffer<float>& c);

// Records and submits one prepared dispatch.
TarvokStatus launch(const GpuDevice& device, const PreparedSpmv& prepared);
TarvokStatus launch(const GpuDevice& device, const PreparedSpmm& prepared);

// A new y of rows floats; x holds cols floats.
TarvokResult<GpuBuffer<float>> spmv(const GpuDevice& device, const GpuCsrMatrix& matrix, const GpuBuffer<float>& x);
// A new row-major C of rows x (columns of B) floats.
TarvokResult<GpuBuffer<float>> spmm(const GpuDevice& device, const GpuCsrMatrix& matrix, const StridedOperand& b);

}  // namespace tarvok_gpu::application::sparse
