/*
 * Bidiagonalizes an m × n device matrix with m ≥ n by running pellam_ops' host bidiagonalization
 * on its data and uploading U, B and V as new device buffers. A matrix without columns skips the
 * host and gets an identity U with empty B and V.
 */
#include "tarvok_gpu/application/decomposition/bidiagonal.hpp"

#include <vector>

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::decomposition {

using tarvok_core::domain::error::TarvokError;

namespace {

// A matrix without columns is U I Vᵀ with U the identity, as its QR is.
TarvokResult<GpuBidiagonalDecomposition> without_columns(const GpuDevice& device, std::size_t rows) {
    // With rows 3, the ones sit at indices 0, 4 and 8.
    std::vector<float> identity(rows * rows, 0.0f);
    for (std::size_t i = 0; i < rows; ++i) identity[i * rows + i] = 1.0f;
    SUPPORT_TRY(GpuBuffer<float> u, device.upload(std::span<const float>(identity)));
    SUPPORT_TRY(GpuBuffer<float> b, host_delegate::empty_buffer<float>(device));
    SUPPORT_TRY(GpuBuffer<float> v, host_delegate::empty_buffer<float>(device));
    return GpuBidiagonalDecomposition{rows, 0, std::move(u), std::move(b), std::move(v)};
}

}  // namespace

TarvokResult<GpuBidiagonalDecomposition> bidiagonalize(const GpuDevice& device, const GpuBuffer<float>& a,
                                                       const pellam::domain::layout::Layout<2>& layout) {
    const auto [rows, cols] = layout.shape;
    if (rows < cols) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("Bidiagonalization requires m ≥ n, got shape [{}, {}]", rows, cols)));
    }
    // U is rows × rows in every case, so its size is checked before the zero-column shortcut.
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "Bidiagonalization factor U", rows, rows));
    if (cols == 0) return without_columns(device, rows);
    // The layout must fit a's length before its data is handed to the host.
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    const host_delegate::Delegation run(device, "Bidiagonalization failed: {}");
    // A host failure is reported through the Delegation's message. U, B and V are then uploaded in
    // that order, and any failed upload returns at once.
    SUPPORT_TRY(const auto host, run.on_host(a, layout, pellam_ops::application::linalg::bidiagonal::bidiagonalize));
    SUPPORT_TRY(GpuBuffer<float> u, run.upload("U", host.u));
    SUPPORT_TRY(GpuBuffer<float> b, run.upload("B", host.b));
    SUPPORT_TRY(GpuBuffer<float> v, run.upload("V", host.v));
    return GpuBidiagonalDecomposition{rows, cols, std::move(u), std::move(b), std::move(v)};
}

}  // namespace tarvok_gpu::application::decomposition
