/*
 * Computes a column-pivoted QR factorization of a float matrix of any shape on the host and places
 * Q and R in device buffers. They are returned with the permutation, the numeric rank, the shape
 * and the host decomposition. An empty shape returns empty buffers and no host decomposition.
 */
#include "tarvok_gpu/application/decomposition/col_piv_qr.hpp"

#include "../delegated/host_delegate.hpp"

namespace tarvok_gpu::application::decomposition {

namespace host_cpqr = pellam_ops::application::linalg::col_piv_qr;

TarvokResult<GpuColPivQrDecomposition> col_piv_qr(const GpuDevice& device, const GpuBuffer<float>& a,
                                                  const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    const auto [rows, cols] = layout.shape;
    if (rows == 0 || cols == 0) {
        SUPPORT_TRY(GpuBuffer<float> q, host_delegate::empty_buffer<float>(device));
        SUPPORT_TRY(GpuBuffer<float> r, host_delegate::empty_buffer<float>(device));
        return GpuColPivQrDecomposition{{}, std::nullopt, std::move(q), std::move(r), 0, rows, cols};
    }
    // Q is rows×rows, so its size is checked against the device before any host work.
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "ColPivQR factor Q", rows, rows));
    const host_delegate::Delegation run(device, "ColPivQR decomposition failed: {}");
    SUPPORT_TRY(host_cpqr::ColPivQrDecomposition host, run.on_host(a, layout, host_cpqr::decompose::factor));
    SUPPORT_TRY(GpuBuffer<float> q, run.upload("Q", host.q()));
    SUPPORT_TRY(GpuBuffer<float> r, run.upload("R", host.r()));
    // The permutation and rank are copied out before host is moved into the result, because the
    // arguments of that constructor call may be evaluated in any order.
    std::vector<std::size_t> perm = host.perm;
    const std::size_t rank = host.rank;
    return GpuColPivQrDecomposition{std::move(perm), std::move(host), std::move(q), std::move(r), rank, rows, cols};
}

}  // namespace tarvok_gpu::application::decomposition
