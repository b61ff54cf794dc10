/*
 * Computes a fully pivoted LU factorization of a square float matrix on the host and uploads its
 * packed factor to the device. It returns the factor with both permutations, the rank, the order
 * and the host decomposition. Order 0 returns an empty buffer without any host work.
 */
#include "tarvok_gpu/application/decomposition/full_piv_lu.hpp"

#include "../delegated/host_delegate.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"

namespace tarvok_gpu::application::decomposition {

namespace host_fplu = pellam_ops::application::linalg::full_piv_lu;

TarvokResult<GpuFullPivLuDecomposition> full_piv_lu(const GpuDevice& device, const GpuBuffer<float>& a,
                                                    const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> packed, host_delegate::empty_buffer<float>(device));
        return GpuFullPivLuDecomposition{{}, {}, std::nullopt, std::move(packed), 0, 0};
    }
    const host_delegate::Delegation run(device, "FullPivLU decomposition failed: {}");
    SUPPORT_TRY(host_fplu::FullPivLuDecomposition host, run.on_host(a, layout, host_fplu::decompose::factor));
    // The packed factor is n×n, and n is passed as its column count.
    SUPPORT_TRY(GpuBuffer<float> packed, run.upload("packed factor", std::span<const float>(host.lu_values), n));
    // The permutations and rank are read before host is moved, because the result's arguments have
    // no fixed evaluation order.
    std::vector<std::size_t> row_perm = host.row_perm;
    std::vector<std::size_t> col_perm = host.col_perm;
    const std::size_t rank = host.rank;
    return GpuFullPivLuDecomposition{std::move(row_perm), std::move(col_perm), std::move(host), std::move(packed),
                                     rank, n};
}

}  // namespace tarvok_gpu::application::decomposition
