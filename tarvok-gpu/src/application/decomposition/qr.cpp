/*
 * Computes a Householder QR factorization of a dense float matrix with at least as many rows as
 * columns, in blocked form with panels of up to 32 columns. For each panel, the columns from the
 * diagonal down are factored on the host into reflectors. Their vectors and coefficients are
 * uploaded, and the device applies them to the trailing columns. The host keeps the packed factor
 * plus reflector heads and coefficients for every column, while the device working matrix ends up
 * holding R. check_full_q separately tells whether an m×m Q fits in one device buffer.
 */
#include "tarvok_gpu/application/decomposition/qr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/decomposition/operand.hpp"
#include "tarvok_core/domain/decomposition/qr_panel.hpp"
#include "tarvok_gpu/application/decomposition/region.hpp"
#include "tarvok_gpu/application/decomposition/updates.hpp"
#include "float_range.hpp"
#include "working.hpp"

namespace tarvok_gpu::application::decomposition {

namespace core = tarvok_core::domain::decomposition;
using tarvok_core::domain::error::TarvokError;

namespace {

constexpr std::size_t kPanelWidth = 32;
constexpr std::string_view kFailure = "QR decomposition failed: {}";

// Refuses a wide shape first, then storage too short for the layout, then a non-dense layout, each
// with its own error.
TarvokStatus check_operand(const GpuBuffer<float>& a, const pellam::domain::layout::Layout<2>& layout) {
    const std::size_t m = layout.shape[0];
    const std::size_t n = layout.shape[1];
    if (m < n) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("QR requires m \u2265 n, got shape [{}, {}]", m, n)));
    }
    if (auto checked = layout.validate_storage(a.len); !checked) {
        return support::err(
            TarvokError::kernel_dispatch_failed(support::format("layout rejected: {}", checked.error().message())));
    }
    return core::require_dense_operand("QR", layout);
}

// The device's view of one panel's reflectors: vectors concatenated, records
// pointing into them.
struct PanelVectors {
    std::vector<float> values;
    std::vector<HhReflectorMeta> records;
};

// Reflector j of a rows×kb panel has rows-j entries. With rows = 5 and kb = 2, the vectors start
// at 0 and 5 and fill 9 values. Each start must fit the u32 record field.
TarvokStatus gather_vectors(std::span<const float> sub, std::size_t rows, std::size_t kb,
                            std::span<const float> heads, std::span<const float> betas, PanelVectors& out) {
    out.values.clear();
    out.records.clear();
    for (std::size_t j = 0; j < kb; ++j) {
        const std::size_t offset = out.values.size();
        if (offset > std::numeric_limits<std::uint32_t>::max()) {
            return support::err(
                TarvokError::kernel_dispatch_failed(support::format("HH vector offset {} exceeds u32", offset)));
        }
        out.records.push_back({static_cast<std::uint32_t>(offset), betas[j]});
        out.values.push_back(heads[j]);
        // The entries below row j come from the packed panel, where row i, column j sits at
        // i*kb+j.
        for (std::size_t i = j + 1; i < rows; ++i) out.values.push_back(sub[i * kb + j]);
    }
    return {};
}

// Finite input still yields factors past the float range when a column's
// norm is.
TarvokStatus require_in_range(const QrDecomposition& host) {
    SUPPORT_TRY_VOID(detail::require_in_range(kFailure, "packed factor", host.packed, host.cols));
    SUPPORT_TRY_VOID(detail::require_in_range(kFailure, "reflector heads", host.heads, 0));
    return detail::require_in_range(kFailure, "reflector coefficients", host.betas, 0);
}

}  // namespace

// Q has rows² floats of 4 bytes each: rows = 40000 needs 6,400,000,000 bytes, which is compared
// with maxBufferSize. A product that overflows 64 bits is reported as more than 2^64.
TarvokStatus check_full_q(const GpuDevice& device, std::size_t rows) {
    const std::optional<std::uint64_t> count = support::checked_mul<std::uint64_t>(rows, rows);
    const std::optional<std::uint64_t> bytes =
        count ? support::checked_mul<std::uint64_t>(*count, 4) : std::nullopt;
    const std::uint64_t limit = device.limits().maxBufferSize;
    if (bytes && *bytes <= limit) return {};
    return support::err(TarvokError::allocation_failed(support::format(
        "Q of shape [{}, {}] needs {} bytes; the device's largest buffer holds {} bytes", rows, rows,
        bytes ? support::display(*bytes) : std::string("more than 2^64"), limit)));
}

namespace {

// One blocked run over `a`; `past_range` is set when it failed by passing
// the float range.
TarvokResult<GpuQrDecomposition> run(const GpuDevice& device, const GpuBuffer<float>& a,
                                     const pellam::domain::layout::Layout<2>& layout, bool& past_range) {
    SUPPORT_TRY_VOID(check_operand(a, layout));
    const std::size_t m = layout.shape[0];
    const std::size_t n = layout.shape[1];
    // An empty shape returns an empty packed factor and keeps the shape.
    if (m == 0 || n == 0) {
        SUPPORT_TRY(GpuBuffer<float> empty, device.alloc_zeroed<float>(0));
        return GpuQrDecomposition{QrDecomposition{{}, {}, {}, m, n}, std::move(empty), m, n};
    }
    SUPPORT_TRY_VOID(detail::check_working_fits(device, "QR working matrix", m, n));
    // Zeroed rather than copied, because the operand is copied in only after the first panel has
    // been read from it.
    SUPPORT_TRY(GpuBuffer<float> work, device.alloc_zeroed<float>(m * n));
    const std::size_t w = std::min(n, kPanelWidth);
    // Sized for one panel's vectors: at most w reflectors of at most m entries each.
    SUPPORT_TRY(const GpuBuffer<float> vector_buffer, device.alloc_zeroed<float>(m * w));
    SUPPORT_TRY(const GpuBuffer<HhReflectorMeta> reflector_buffer, device.alloc_zeroed<HhReflectorMeta>(w));
    SUPPORT_TRY(const GpuBuffer<float> compact, device.alloc_zeroed<float>(m * w));

    QrDecomposition host{std::vector<float>(m * n, 0.0f), {}, {}, m, n};
    host.heads.reserve(n);
    host.betas.reserve(n);
    std::vector<float> panel;
    panel.reserve(m * w);
    PanelVectors vectors;
    for (std::size_t o = 0; o < n; o += w) {
        const std::size_t kb = std::min(w, n - o);
        const std::size_t t = n - o - kb;
        // The region covers all m rows of columns o to o+kb-1, so the rows above o, which hold R
        // entries from earlier panels, come along too. The first panel is read from a itself.
        SUPPORT_TRY_VOID(download_matrix_region_compact_into(device, o == 0 ? a : work, compact, {n, 0, o, m, kb},
                                                             panel));
        if (o == 0) SUPPORT_TRY_VOID(detail::copy_into(device, a, work, m * n, "tarvok-qr-copy"));

        // sub is the panel from row o onward, (m-o)×kb, and is the part that gets factored.
        const std::span<float> sub = std::span<float>(panel).subspan(o * kb);
        std::optional<core::PanelFailure> failure;
        // A failure is reported against the whole matrix at offset (o, o).
        auto factored = core::panel_qr_packed(sub, m - o, kb, &failure);
        if (!factored) {
            return support::err(
                detail::in_whole_matrix(device, kFailure, a, factored.error(), failure, o, o, n, &past_range));
        }
        const core::PanelReflectors reflectors = std::move(*factored);
        host.heads.insert(host.heads.end(), reflectors.heads.begin(), reflectors.heads.end());
        host.betas.insert(host.betas.end(), reflectors.betas.begin(), reflectors.betas.end());
        // All m rows of the panel go into the host's packed factor, including the R entries above
        // row o.
        for (std::size_t r = 0; r < m; ++r) std::copy_n(&panel[r * kb], kb, &host.packed[r * n + o]);

        // The vectors are gathered before the zeroing below, which erases their stored entries
        // from sub.
        SUPPORT_TRY_VOID(gather_vectors(sub, m - o, kb, reflectors.heads, reflectors.betas, vectors));
        // Clears sub below its diagonal so that the device gets R. With kb = 2, row 1 loses column
        // 0 and every row from 2 on loses both columns.
        for (std::size_t r = 1; r < m - o; ++r)
            std::fill_n(&sub[r * kb], std::min(r, kb), 0.0f);
        // Only rows o onward are written; this panel did not change the rows above.
        SUPPORT_TRY_VOID(write_matrix_region_compact_reusable(device, work, compact, sub, {n, o, o, m - o, kb}));
        // The last panel needs no reflector upload and no update.
        if (t == 0) break;
        SUPPORT_TRY_VOID(device.write_sub_buffer(vector_buffer, 0, std::span<const float>(vectors.values)));
        SUPPORT_TRY_VOID(
            device.write_sub_buffer(reflector_buffer, 0, std::span<const HhReflectorMeta>(vectors.records)));
        // Applies the kb reflectors, spanning m-o rows from row o, to the t columns after the
        // panel.
        SUPPORT_TRY_VOID(householder_update(
            device, vector_buffer, work, reflector_buffer,
            {.panel_rows = m - o, .reflector_count = kb, .trail_cols = t, .matrix_cols = n, .k = o}));
    }
    // The device working matrix holds R with zeros below the diagonal, and the host holds the
    // packed factor.
    return GpuQrDecomposition{std::move(host), std::move(work), m, n};
}

}  // namespace

TarvokResult<GpuQrDecomposition> qr_decompose_blocked(const GpuDevice& device, const GpuBuffer<float>& a,
                                                      const pellam::domain::layout::Layout<2>& layout) {
    return detail::run_with_headroom(
        device, a,
        [&](const GpuBuffer<float>& operand, bool& past_range) { return run(device, operand, layout, past_range); },
        [](const GpuQrDecomposition& d) { return require_in_range(d.host); },
        [&](GpuQrDecomposition& d) -> TarvokStatus {
            // The reflectors do not change with the scale; R comes back to
            // the operand's, and the device holds it as the host does.
            QrDecomposition& host = d.host;
            // Only R, meaning the diagonal and above in the first min(rows, cols) rows, is
            // multiplied by 2^kHeadroomExponent. A 3×2 factor touches indices 0, 1 and 3.
            for (std::size_t i = 0; i < std::min(host.rows, host.cols); ++i)
                for (std::size_t j = i; j < host.cols; ++j)
                    host.packed[i * host.cols + j] =
                        std::ldexp(host.packed[i * host.cols + j], detail::kHeadroomExponent);
            // Rechecked because scaling up can overflow an entry.
            SUPPORT_TRY_VOID(require_in_range(host));
            // The device buffer takes R from the rescaled host factor.
            return device.write_sub_buffer(d.buffer, 0, host.r().as_slice());
        });
}

}  // namespace tarvok_gpu::application::decomposition
