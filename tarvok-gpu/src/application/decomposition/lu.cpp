/*
 * Factors a dense square float matrix as packed L and U with row pivoting, in blocked form with
 * panels of up to 64 columns. For each panel, the columns from the diagonal down are downloaded
 * and factored on the host, which extends the row permutation and its sign, and are then written
 * back. The device then applies the panel's row exchanges and a GEMM update of the trailing block.
 * The packed factor is read back once, after all panels. An optional LuPhases accumulates the
 * seconds spent in the panel, transfer and update steps. The public entry wraps a run in the
 * headroom helper, which checks and rescales U.
 */
#include "tarvok_gpu/application/decomposition/lu.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <numeric>
#include <optional>
#include <span>

#include "tarvok_core/domain/decomposition/lu_panel.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"
#include "tarvok_gpu/application/decomposition/region.hpp"
#include "tarvok_gpu/application/decomposition/updates.hpp"
#include "float_range.hpp"
#include "working.hpp"

namespace tarvok_gpu::application::decomposition {

namespace core = tarvok_core::domain::decomposition;
namespace host_lu = pellam_ops::application::linalg::lu;

namespace {

constexpr std::size_t kPanelWidth = 64;
// Each panel passes its kb ≤ 64 absolute pivot rows to lu_exchange_update in one call, so the
// width may not exceed what that update accepts.
static_assert(kPanelWidth <= kLuExchangeCapacity);
constexpr std::string_view kFailure = "LU decomposition failed: {}";

// Adds the time `step` takes to `*into` when phases are measured.
template <class Step>
auto timed(double* into, Step&& step) {
    // Without a sink the step runs untimed, and its result passes through unchanged.
    if (into == nullptr) return step();
    const auto start = std::chrono::steady_clock::now();
    auto result = step();
    *into += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Waits for the device to finish what was submitted: a read-back of one element.
TarvokStatus drain(const GpuDevice& device, const GpuBuffer<float>& work) {
    float one = 0.0f;
    // A blocking read makes the update time include the device work queued so far, not just its
    // submission.
    return device.stage_and_read(work.raw(), 4, 4, std::span<float>(&one, 1));
}

// One blocked run over `a`; `past_range` is set when it failed by passing
// the float range.
TarvokResult<GpuLuDecomposition> run(const GpuDevice& device, const GpuBuffer<float>& a,
                                     const pellam::domain::layout::Layout<2>& layout, LuPhases* phases,
                                     bool& past_range) {
    // These sinks are null when phases is null, so timed skips the clock.
    double* const panel_time = phases ? &phases->panel : nullptr;
    double* const transfer_time = phases ? &phases->transfer : nullptr;
    double* const update_time = phases ? &phases->update : nullptr;
    SUPPORT_TRY(const std::size_t n, core::validate_square_operand(layout, a.len));
    SUPPORT_TRY_VOID(core::require_dense_operand("LU", layout));
    if (n == 0) {
        SUPPORT_TRY(GpuBuffer<float> empty, device.alloc_zeroed<float>(0));
        auto host = host_lu::lu_decompose(detail::empty_view());
        if (!host) return support::err(detail::host_failure(kFailure, host.error()));
        // For order 0 the empty factor comes from the host routine run on an empty view.
        return GpuLuDecomposition{std::move(*host), std::move(empty), 0};
    }
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "LU working matrix", n, n));
    SUPPORT_TRY(GpuBuffer<float> work, detail::working_copy(device, a, n * n, "tarvok-lu-copy"));
    const std::size_t w = std::min(n, kPanelWidth);
    SUPPORT_TRY(const GpuBuffer<float> compact, device.alloc_zeroed<float>(n * w));

    // Starts from the identity permutation and sign +1. factor_lu_panel updates both as it swaps
    // rows, across all panels.
    std::vector<std::size_t> permutation(n);
    std::iota(permutation.begin(), permutation.end(), std::size_t{0});
    std::int8_t sign = 1;
    std::vector<float> panel;
    panel.reserve(n * w);
    // Reused for every panel; only the first kb entries are passed on.
    std::vector<std::size_t> exchanged(w);
    for (std::size_t k = 0; k < n; k += w) {
        const std::size_t kb = std::min(w, n - k);
        const std::size_t t = n - k - kb;
        const MatrixRegion whole_panel{n, k, k, n - k, kb};
        SUPPORT_TRY_VOID(timed(transfer_time, [&] {
            return download_matrix_region_compact_into(device, work, compact, whole_panel, panel);
        }));
        SUPPORT_TRY_VOID(timed(panel_time, [&]() -> TarvokStatus {
            std::optional<core::PanelFailure> failure;
            auto pivots = core::factor_lu_panel(panel, k, kb, n, permutation, sign, &failure);
            if (!pivots) {
                return support::err(
                    detail::in_whole_matrix(device, kFailure, a, pivots.error(), failure, k, k, n, &past_range));
            }
            // Pivots come back relative to k: k = 64 with pivot 3 gives absolute row 67.
            for (std::size_t e = 0; e < kb; ++e) exchanged[e] = k + (*pivots)[e];
            return {};
        }));
        SUPPORT_TRY_VOID(timed(transfer_time, [&] {
            return write_matrix_region_compact_reusable(device, work, compact, panel, whole_panel);
        }));
        SUPPORT_TRY_VOID(timed(update_time, [&]() -> TarvokStatus {
            // Applies this panel's exchanges to the device working matrix by absolute row number.
            SUPPORT_TRY_VOID(lu_exchange_update(
                device, work, {.order = n, .first = k, .pivots = std::span<const std::size_t>(exchanged).first(kb)}));
            // The last panel has no trailing block, but the exchanges above still apply.
            if (t > 0) {
                // Updates the t×t block at (k+kb, k+kb) from the kb-column block at (k+kb, k) and
                // the kb-row block at (k, k+kb). With n = 100, k = 0 and kb = 64, c is at 6464, a
                // at 6400 and b at 64.
                SUPPORT_TRY_VOID(gemm_update(device, work,
                                             {.t = t,
                                              .k = kb,
                                              .stride = n,
                                              .c_offset = (k + kb) * (n + 1),
                                              .a_offset = (k + kb) * n + k,
                                              .b_offset = k * n + k + kb}));
            }
            // Drains only when measuring, so unmeasured runs never block on the queue here.
            return phases ? drain(device, work) : TarvokStatus{};
        }));
    }
    // Later panels' exchanges move the rows of earlier ones: the factor is
    // final only now.
    std::vector<float> host(n * n);
    SUPPORT_TRY_VOID(timed(transfer_time, [&] { return device.read_buffer(work, std::span<float>(host)); }));
    // The host factor carries the packed multipliers and U, the permutation and its sign; the
    // device keeps the working matrix in the same layout.
    return GpuLuDecomposition{{detail::square_factor(n, std::move(host)), std::move(permutation), sign}, std::move(work),
                              n};
}

}  // namespace

TarvokResult<GpuLuDecomposition> lu_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout) {
    // The unmeasured overload passes no phase sink.
    return lu_decompose_blocked(device, a, layout, nullptr);
}

TarvokResult<GpuLuDecomposition> lu_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout,
                                                      LuPhases* phases) {
    return detail::run_with_headroom(
        device, a,
        [&](const GpuBuffer<float>& operand, bool& past_range) {
            return run(device, operand, layout, phases, past_range);
        },
        [](const GpuLuDecomposition& d) {
            // The second callback rejects a result that has any non-finite packed entry.
            return detail::require_in_range(kFailure, "packed factor", d.host.packed.as_slice(), d.n);
        },
        [&](GpuLuDecomposition& d) -> TarvokStatus {
            // Pivots and multipliers do not change with the scale; U comes
            // back to the operand's, and the device holds the factor as the
            // host does.
            const std::size_t n = d.n;
            const std::span<float> packed = d.host.packed.as_mut_slice();
            // Only the diagonal and the entries above it, which make up U, are multiplied by
            // 2^kHeadroomExponent. For n = 2 this touches indices 0, 1 and 3 and leaves the
            // multiplier at index 2.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i; j < n; ++j)
                    packed[i * n + j] = std::ldexp(packed[i * n + j], detail::kHeadroomExponent);
            // Scaling up can overflow an entry that was finite, so the range check runs again
            // afterwards.
            SUPPORT_TRY_VOID(detail::require_in_range(kFailure, "packed factor", packed, n));
            // Keeps the device working matrix equal to the rescaled host factor.
            return device.write_sub_buffer(d.buffer, 0, std::span<const float>(packed));
        });
}

}  // namespace tarvok_gpu::application::decomposition
