#pragma once
// Dense products over strided layouts: the tiled matrix product, the batched
// product (the batches along the grid's z), the Kronecker product and the
// integer matrix power by square-and-multiply.

#include <cstdint>
#include <string>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/product_plan.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::linalg {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::domain::layout::Layout;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;
using tarvok_core::domain::planning::batched_matmul_output_shape;
using tarvok_core::domain::planning::kron_output_shape;
using tarvok_core::domain::planning::map_layout;
using tarvok_core::domain::planning::matmul_output_shape;
using tarvok_core::domain::planning::MatrixLayout;

// Arguments: 0 element type, 1 zero literal, 2 tile side.
extern const std::string kMatmulTemplate;
// Arguments: 0 element type, 1 tile side.
extern const std::string_view kKronTemplate;
inline constexpr std::string_view kMatmulLabel = "tarvok-matmul";
inline constexpr std::string_view kBatchedEncoderLabel = "tarvok-batched-matmul";
inline constexpr std::string_view kBatchedLabel = "tarvok-matmul-batched";
inline constexpr std::string_view kKronLabel = "tarvok-kron";

// lhs times rhs written through out's layout.
TarvokStatus matmul_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<2>& lhs_layout,
                         const GpuBuffer<float>& rhs, const Layout<2>& rhs_layout, const GpuBuffer<float>& out,
                         const Layout<2>& out_layout);
// A new row-major m x n product.
TarvokResult<GpuBuffer<float>> matmul(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                      const Layout<2>& lhs_layout, const GpuBuffer<float>& rhs,
                                      const Layout<2>& rhs_layout);

// Rank-3 operands [batch, m, k] and [batch, k, n]; a batch of 1 pairs with any other.
TarvokStatus batched_matmul_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<3>& lhs_layout,
                                 const GpuBuffer<float>& rhs, const Layout<3>& rhs_layout,
                                 const GpuBuffer<float>& out, const Layout<3>& out_layout);
TarvokResult<GpuBuffer<float>> batched_matmul(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                              const Layout<3>& lhs_layout, const GpuBuffer<float>& rhs,
                                              const Layout<3>& rhs_layout);

TarvokStatus kron_into(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<2>& lhs_layout,
                       const GpuBuffer<float>& rhs, const Layout<2>& rhs_layout, const GpuBuffer<float>& out,
                       const Layout<2>& out_layout);
TarvokResult<GpuBuffer<float>> kron(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                    const Layout<2>& lhs_layout, const GpuBuffer<float>& rhs,
                                    const Layout<2>& rhs_layout);

// A^exponent of a square operand of any strides, as a new row-major buffer.
TarvokResult<GpuBuffer<float>> matpow(const GpuDevice& device, const GpuBuffer<float>& input,
                                      const Layout<2>& layout, std::uint32_t exponent);

}  // namespace tarvok_gpu::application::linalg
