/*
 * Computes the eigenvalues of a general square float matrix, and the eigendecomposition of a
 * symmetric one, by running host routines and uploading their results to device buffers. Both
 * functions check that the operand is square and answer order 0 with empty buffers and no host
 * work. The general case takes complex values from the host's real-Schur routine. The symmetric
 * case uses Jacobi iteration and keeps the host decomposition beside its device copies.
 */
#include "tarvok_gpu/application/decomposition/eigen.hpp"

#include <vector>

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"

namespace tarvok_gpu::application::decomposition {

using lumbrel::types::Complex;
namespace host_eigen = pellam_ops::application::linalg::eigen;

TarvokResult<GpuBuffer<Complex>> eigenvalues(const GpuDevice& device, const GpuBuffer<float>& a,
                                             const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) return host_delegate::empty_buffer<Complex>(device);
    const host_delegate::Delegation run(device, "General eigenvalues failed: {}");
    SUPPORT_TRY(const std::vector<Complex> values,
                run.on_host(a, layout, pellam_ops::application::linalg::schur::real_eigenvalues));
    return run.upload("eigenvalues", std::span<const Complex>(values));
}

TarvokResult<GpuSymmetricEigenDecomposition> symmetric_eigen_jacobi(const GpuDevice& device,
                                                                    const GpuBuffer<float>& a,
                                                                    const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(const std::size_t n, tarvok_core::domain::decomposition::validate_square_operand(layout, a.len));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> values, host_delegate::empty_buffer<float>(device));
        SUPPORT_TRY(GpuBuffer<float> vectors, host_delegate::empty_buffer<float>(device));
        return GpuSymmetricEigenDecomposition{
            {{}, detail::host_matrix(0, 0, {}, "invariant: shape [0,0] is consistent with an empty vec")},
            std::move(values),
            std::move(vectors),
            0};
    }
    const host_delegate::Delegation run(device, "Symmetric eigendecomposition failed: {}");
    SUPPORT_TRY(host_eigen::SymmetricEigenDecomposition host,
                run.on_host(a, layout, host_eigen::symmetric_eigen_jacobi));
    // The values go up as a plain list, and the vectors as the host's matrix.
    SUPPORT_TRY(GpuBuffer<float> values, run.upload("eigenvalues", std::span<const float>(host.values)));
    SUPPORT_TRY(GpuBuffer<float> vectors, run.upload("eigenvectors", host.vectors));
    // host is moved in only after both uploads have read from it.
    return GpuSymmetricEigenDecomposition{std::move(host), std::move(values), std::move(vectors), n};
}

}  // namespace tarvok_gpu::application::decomposition
