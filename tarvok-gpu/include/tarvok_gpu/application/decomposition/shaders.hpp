#pragma once
// WGSL of the decomposition kernels.

#include <string>

namespace tarvok_gpu::application::decomposition {

// C -= A B over one read-write matrix binding; A, B and C are addressed by
// the offsets and row strides of the parameter block.
std::string gemm_shader_source();
// The LU panel's row exchanges over the columns outside it, and its block
// row of U right of it, one invocation per column.
std::string lu_exchange_shader_source();
// Lower triangle of C -= P P^T; the upper triangle is never written.
std::string syrk_shader_source();
// The reflectors of one QR panel applied, in order, to each trailing column.
std::string hh_shader_source();
// A matrix region to and from its compact form.
std::string region_gather_shader_source();
std::string region_scatter_shader_source();

}  // namespace tarvok_gpu::application::decomposition
