/*
 * Computes the real Schur form of a square GPU matrix by running the host pellam_ops Schur routine
 * on a copy of it, then uploading Q and T as new device buffers. A matrix of order zero gets two
 * empty buffers and no host round trip.
 */
#include "tarvok_gpu/application/decomposition/schur.hpp"

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"

namespace tarvok_gpu::application::decomposition {

TarvokResult<GpuRealSchur> schur(const GpuDevice& device, const GpuBuffer<float>& a,
                                 const pellam::domain::layout::Layout<2>& layout) {
    // Rejects a non-square layout, or one whose size disagrees with a.len, before any transfer.
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> q, host_delegate::empty_buffer<float>(device));
        SUPPORT_TRY(GpuBuffer<float> t, host_delegate::empty_buffer<float>(device));
        return GpuRealSchur{0, std::move(q), std::move(t)};
    }
    // run supplies the message template used for failures in the host call and in both uploads.
    const host_delegate::Delegation run(device, "Schur decomposition failed: {}");
    SUPPORT_TRY(const auto host, run.on_host(a, layout, pellam_ops::application::linalg::schur::schur));
    SUPPORT_TRY(GpuBuffer<float> q, run.upload("Q", host.q()));
    SUPPORT_TRY(GpuBuffer<float> t, run.upload("T", host.t()));
    return GpuRealSchur{n, std::move(q), std::move(t)};
}

}  // namespace tarvok_gpu::application::decomposition
