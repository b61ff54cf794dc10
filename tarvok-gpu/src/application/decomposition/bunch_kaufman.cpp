/*
 * Produces a Bunch-Kaufman factorization of a square float matrix on the device by running the
 * host factorization and uploading its L and D factors. The operand's shape is checked first. An
 * order-0 matrix returns empty buffers and an empty permutation without involving the host.
 * Otherwise one Delegation carries the shared failure text through the host run and both uploads.
 */
#include "tarvok_gpu/application/decomposition/bunch_kaufman.hpp"

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"

namespace tarvok_gpu::application::decomposition {

namespace host_bk = pellam_ops::application::linalg::bunch_kaufman;

TarvokResult<GpuBunchKaufmanDecomposition> bunch_kaufman(const GpuDevice& device, const GpuBuffer<float>& a,
                                                         const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> l, host_delegate::empty_buffer<float>(device));
        SUPPORT_TRY(GpuBuffer<float> d, host_delegate::empty_buffer<float>(device));
        return GpuBunchKaufmanDecomposition{{}, std::move(l), std::move(d), 0};
    }
    const host_delegate::Delegation run(device, "Bunch-Kaufman decomposition failed: {}");
    // The host's pivot permutation is returned as it is; only L and D get device copies.
    SUPPORT_TRY(const host_bk::BunchKaufmanDecomposition host, run.on_host(a, layout, host_bk::decompose::factor));
    SUPPORT_TRY(GpuBuffer<float> l, run.upload("L", host.l()));
    SUPPORT_TRY(GpuBuffer<float> d, run.upload("D", host.d()));
    return GpuBunchKaufmanDecomposition{host.perm, std::move(l), std::move(d), n};
}

}  // namespace tarvok_gpu::application::decomposition
