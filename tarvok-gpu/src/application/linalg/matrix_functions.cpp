/*
 * Computes the pseudo-inverse and the matrix exponential of a 2-D float matrix by running host
 * routines. Each function checks the layout against the buffer's length and answers an empty input
 * with an empty device buffer. Otherwise a Delegation reads the operand, runs the routine, wraps
 * any failure in its message template, and uploads the result.
 */
#include "tarvok_gpu/application/linalg/matrix_functions.hpp"

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::linalg {

using tarvok_core::domain::error::TarvokError;

TarvokResult<GpuBuffer<float>> pinv(const GpuDevice& device, const GpuBuffer<float>& a,
                                    const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    if (layout.is_empty()) return host_delegate::empty_buffer<float>(device);
    const host_delegate::Delegation run(device, "Pseudoinverse failed: {}");
    SUPPORT_TRY(const auto result, run.on_host(a, layout, pellam_ops::application::linalg::svd::pseudoinverse::pinv));
    return run.upload("pseudo-inverse", result);
}

TarvokResult<GpuBuffer<float>> matexp(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pellam::domain::layout::Layout<2>& layout) {
    const auto [rows, cols] = layout.shape;
    // Squareness is checked before storage, so a non-square shape is reported as such even when
    // the layout also overruns the buffer.
    if (rows != cols) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("Matrix exponential requires square matrix, got shape [{}, {}]", rows, cols)));
    }
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    // Rows equal cols here, so zero rows means the matrix has no elements at all.
    if (rows == 0) return host_delegate::empty_buffer<float>(device);
    const host_delegate::Delegation run(device, "Matrix exponential failed: {}");
    SUPPORT_TRY(const auto result, run.on_host(a, layout, pellam_ops::application::linalg::matrix_function::matexp));
    return run.upload("exp(A)", result);
}

}  // namespace tarvok_gpu::application::linalg
