/*
 * Computes the SVD or only the singular values of a GPU matrix by running the host pellam_ops
 * routines on a copy of it and uploading the results. The full decomposition uploads U, V and the
 * singular values and also keeps the host result in the returned value. A shape with a zero
 * dimension yields empty buffers without a host call. Before the host run, the U and V sizes are
 * checked against the device's working limits.
 */
#include "tarvok_gpu/application/decomposition/svd.hpp"

#include <algorithm>
#include <vector>

#include "../delegated/host_delegate.hpp"

namespace tarvok_gpu::application::decomposition {

namespace host_svd = pellam_ops::application::linalg::svd;

namespace {

// The factors as returned, each uploaded whole: U is rows x k, V cols x k.
host_delegate::TarvokStatus check_factors_fit(const GpuDevice& device,
                                              const pellam::domain::layout::Layout<2>& layout) {
    const auto [rows, cols] = layout.shape;
    // k is the shorter side, so a 5 x 3 matrix gives a 5 x 3 U and a 3 x 3 V.
    const std::size_t k = std::min(rows, cols);
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "SVD factor U", rows, k));
    return detail::check_working_fits(device, "SVD factor V", cols, k);
}

HostMatrix empty_matrix() { return detail::host_matrix(0, 0, {}, "invariant: shape [0,0] is consistent with an empty vec"); }

}  // namespace

// The result records the caller's rows and cols even though every buffer is empty, so a 0 x 7
// input keeps its cols of 7.
TarvokResult<GpuSvdDecomposition> svd_empty(const GpuDevice& device, std::size_t rows, std::size_t cols) {
    SUPPORT_TRY(GpuBuffer<float> u, host_delegate::empty_buffer<float>(device));
    SUPPORT_TRY(GpuBuffer<float> v, host_delegate::empty_buffer<float>(device));
    SUPPORT_TRY(GpuBuffer<float> s, host_delegate::empty_buffer<float>(device));
    return GpuSvdDecomposition{host_svd::SvdDecomposition{empty_matrix(), {}, empty_matrix()},
                               std::move(u),
                               std::move(v),
                               std::move(s),
                               rows,
                               cols};
}

TarvokResult<GpuSvdDecomposition> svd_decompose(const GpuDevice& device, const GpuBuffer<float>& a,
                                                const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    const auto [rows, cols] = layout.shape;
    // Any zero dimension is handled here, before the factor-size check and the host run.
    if (rows == 0 || cols == 0) return svd_empty(device, rows, cols);
    // A factor too large for the device fails here, before the matrix is downloaded and
    // decomposed.
    SUPPORT_TRY_VOID(check_factors_fit(device, layout));
    const host_delegate::Delegation run(device, "SVD decomposition failed: {}");
    SUPPORT_TRY(host_svd::SvdDecomposition host, run.on_host(a, layout, host_svd::svd_decompose));
    SUPPORT_TRY(GpuBuffer<float> u, run.upload("U", host.u));
    SUPPORT_TRY(GpuBuffer<float> v, run.upload("V", host.v));
    SUPPORT_TRY(GpuBuffer<float> s, run.upload("singular values", std::span<const float>(host.s)));
    // host is moved into the result only after all three uploads have read from it.
    return GpuSvdDecomposition{std::move(host), std::move(u), std::move(v), std::move(s), rows, cols};
}

TarvokResult<GpuBuffer<float>> singular_values(const GpuDevice& device, const GpuBuffer<float>& a,
                                               const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    // Only the values are uploaded, so no factor-size check is made here.
    if (layout.is_empty()) return host_delegate::empty_buffer<float>(device);
    const host_delegate::Delegation run(device, "Singular values failed: {}");
    SUPPORT_TRY(const std::vector<float> values, run.on_host(a, layout, host_svd::singular_values));
    return run.upload("singular values", std::span<const float>(values));
}

}  // namespace tarvok_gpu::application::decomposition
