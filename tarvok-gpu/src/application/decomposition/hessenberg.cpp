/*
 * Reduces a square float matrix to Hessenberg form H with its transform Q on the host, then
 * uploads Q and H to device buffers along with the order. Order 0 returns empty buffers without
 * any host work.
 */
#include "tarvok_gpu/application/decomposition/hessenberg.hpp"

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"

namespace tarvok_gpu::application::decomposition {

TarvokResult<GpuHessenbergDecomposition> hessenberg(const GpuDevice& device, const GpuBuffer<float>& a,
                                                    const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> q, host_delegate::empty_buffer<float>(device));
        SUPPORT_TRY(GpuBuffer<float> h, host_delegate::empty_buffer<float>(device));
        return GpuHessenbergDecomposition{0, std::move(q), std::move(h)};
    }
    const host_delegate::Delegation run(device, "Hessenberg reduction failed: {}");
    SUPPORT_TRY(const auto host, run.on_host(a, layout, pellam_ops::application::linalg::hessenberg::hessenberg));
    // Only the device copies are kept; the host result is dropped once both uploads have finished.
    SUPPORT_TRY(GpuBuffer<float> q, run.upload("Q", host.q));
    SUPPORT_TRY(GpuBuffer<float> h, run.upload("H", host.h));
    return GpuHessenbergDecomposition{n, std::move(q), std::move(h)};
}

}  // namespace tarvok_gpu::application::decomposition
