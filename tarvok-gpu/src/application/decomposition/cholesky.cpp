/*
 * Factors a dense square float matrix as L·Lᵀ in blocked form. Each panel of up to 64 columns is
 * downloaded, factored on the host and written back, and then a symmetric rank-k kernel updates
 * the trailing block on the device. A host copy of L is assembled panel by panel; at the end it
 * replaces the device working matrix, so both hold the same lower-triangular factor. The public
 * entry wraps one run in the headroom helper, with callbacks that check the result for non-finite
 * entries and rescale it.
 */
#include "tarvok_gpu/application/decomposition/cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pellam_ops/application/linalg/cholesky.hpp"

#include "tarvok_core/domain/decomposition/cholesky_panel.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"
#include "tarvok_gpu/application/decomposition/region.hpp"
#include "tarvok_gpu/application/decomposition/updates.hpp"
#include "float_range.hpp"
#include "working.hpp"

namespace tarvok_gpu::application::decomposition {

namespace core = tarvok_core::domain::decomposition;

namespace {

constexpr std::size_t kPanelWidth = 64;
constexpr std::string_view kFailure = "Cholesky decomposition failed: {}";

// One blocked run over `a`; `past_range` is set when it failed by passing
// the float range.
TarvokResult<GpuCholeskyDecomposition> run(const GpuDevice& device, const GpuBuffer<float>& a,
                                           const pellam::domain::layout::Layout<2>& layout, bool& past_range) {
    SUPPORT_TRY(const std::size_t n, core::validate_square_operand(layout, a.len));
    SUPPORT_TRY_VOID(core::require_dense_operand("cholesky", layout));
    if (n == 0) {
        // An order-0 operand takes its empty factor from the host routine run on an empty view,
        // and no working copy is made.
        SUPPORT_TRY(GpuBuffer<float> empty, device.alloc_zeroed<float>(0));
        auto host = pellam_ops::application::linalg::cholesky::cholesky_decompose(detail::empty_view());
        if (!host) return support::err(detail::host_failure(kFailure, host.error()));
        return GpuCholeskyDecomposition{std::move(host->first), std::move(empty), 0};
    }
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "cholesky working matrix", n, n));
    SUPPORT_TRY(GpuBuffer<float> work, detail::working_copy(device, a, n * n, "tarvok-cholesky-copy"));
    // Example: n = 150 gives panels at k = 0 and k = 64 of width 64, with trailing sizes 86 and
    // 22, and a last panel at k = 128 of width 22 with nothing trailing.
    const std::size_t w = std::min(n, kPanelWidth);
    // Staging buffer for one panel region of at most n rows by w columns, reused by every download
    // and write.
    SUPPORT_TRY(const GpuBuffer<float> compact, device.alloc_zeroed<float>(n * w));

    // Zero-filled so that the upper triangle, which no panel writes, reads as zero in the returned
    // factor.
    std::vector<float> host(n * n, 0.0f);
    std::vector<float> panel;
    panel.reserve(n * w);
    for (std::size_t k = 0; k < n; k += w) {
        const std::size_t kb = std::min(w, n - k);
        const std::size_t t = n - k - kb;
        const MatrixRegion region{n, k, k, n - k, kb};
        SUPPORT_TRY_VOID(download_matrix_region_compact_into(device, work, compact, region, panel));
        std::optional<core::PanelFailure> failure;
        // The panel is n-k rows by kb columns: the diagonal block on top of t rows below it. A
        // failure is reported against the whole matrix at offset (k, k), and past_range is set
        // when it passed the float range.
        if (auto factored = core::factor_cholesky_panel(panel, kb, t, &failure); !factored)
            return support::err(
                detail::in_whole_matrix(device, kFailure, a, factored.error(), failure, k, k, n, &past_range));
        // Row r of the panel lands at row k+r, columns k to k+kb-1, of the host factor.
        for (std::size_t r = 0; r < kb + t; ++r)
            std::copy_n(&panel[r * kb], kb, &host[(k + r) * n + k]);
        // The factored columns must be on the device before the update reads them.
        SUPPORT_TRY_VOID(write_matrix_region_compact_reusable(device, work, compact, panel, region));
        if (t == 0) break;
        // Updates the t×t trailing block at (k+kb, k+kb) from the kb factored columns below the
        // diagonal block, which start at (k+kb, k). For n = 150 and k = 0 these are offsets 9664
        // and 9600.
        SUPPORT_TRY_VOID(syrk_update(device, work,
                                     {.rows = t,
                                      .cols = t,
                                      .row_stride = n,
                                      .col_stride = 1,
                                      .offset = (k + kb) * (n + 1),
                                      .panel_cols = kb,
                                      .panel_offset = (k + kb) * n + k,
                                      .panel_stride = n}));
    }
    // The trailing upper triangles were never updated: the host factor,
    // zeros above the diagonal, replaces the whole working matrix.
    SUPPORT_TRY_VOID(device.write_sub_buffer(work, 0, std::span<const float>(host)));
    return GpuCholeskyDecomposition{detail::square_factor(n, std::move(host)), std::move(work), n};
}

}  // namespace

TarvokResult<GpuCholeskyDecomposition> cholesky_decompose_blocked(const GpuDevice& device,
                                                                  const GpuBuffer<float>& a,
                                                                  const pellam::domain::layout::Layout<2>& layout) {
    // The second callback rejects a result with a non-finite entry of L; the third restores the
    // scale of a result computed from a scaled operand.
    return detail::run_with_headroom(
        device, a,
        [&](const GpuBuffer<float>& operand, bool& past_range) { return run(device, operand, layout, past_range); },
        [](const GpuCholeskyDecomposition& d) {
            return detail::require_in_range(kFailure, "L", d.factor.as_slice(), d.n);
        },
        [&](GpuCholeskyDecomposition& d) -> TarvokStatus {
            // L(2^-2k·A) = 2^-k·L(A), exactly.
            const std::span<float> factor = d.factor.as_mut_slice();
            // ldexp changes only the exponent, so each entry keeps its digits. An entry may still
            // overflow, and the check that follows refuses it.
            for (float& x : factor) x = std::ldexp(x, detail::kHeadroomExponent / 2);
            SUPPORT_TRY_VOID(detail::require_in_range(kFailure, "L", factor, d.n));
            // Overwrites the device copy so that it matches the rescaled host factor.
            return device.write_sub_buffer(d.buffer, 0, std::span<const float>(factor));
        });
}

}  // namespace tarvok_gpu::application::decomposition
