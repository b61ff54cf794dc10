/*
 * Helpers shared by the blocked factorization drivers: a check that a rows-by-cols float matrix
 * fits one storage binding, creation of the working copy on the device, a power-of-two rescale for
 * the retry, and translation of a panel failure into whole-matrix coordinates. copy_into and
 * working_copy record a single buffer copy and submit it at once. in_whole_matrix reads the
 * operand back to the host to find a non-finite entry. host_matrix and empty_view build host-side
 * arrays for the host routines.
 */
#include "working.hpp"

#include "float_range.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "pellam/application/constructors.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/application/elementwise/scalar.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::decomposition::detail {

namespace core = tarvok_core::domain::decomposition;
using tarvok_core::domain::error::TarvokError;

namespace {

// Byte counts past this are refused as overflowing.
constexpr std::uint64_t kMaxElements = (std::uint64_t{1} << 62) - 1;

}  // namespace

TarvokStatus check_working_fits(const GpuDevice& device, std::string_view what, std::size_t rows,
                                std::size_t cols) {
    // A missing count means rows * cols overflowed 64 bits. The 2^62 - 1 cap keeps the later
    // times-four byte count from overflowing too. The message shows the product when there is one,
    // otherwise the raw rows x cols.
    const std::optional<std::uint64_t> count = support::checked_mul<std::uint64_t>(rows, cols);
    if (!count || *count > kMaxElements) {
        return support::err(TarvokError::allocation_failed(support::format(
            "Buffer byte size calculation overflows (elements: {}, element size: {})",
            count ? support::display(*count) : support::format("{} x {}", rows, cols), 4)));
    }
    const std::uint64_t bytes = *count * 4;
    // Both the binding limit and the buffer limit apply, so the smaller one wins; for example,
    // 1000 x 1000 floats need 4,000,000 bytes and pass only if both limits are at least that.
    const std::uint64_t limit =
        std::min<std::uint64_t>(device.limits().maxStorageBufferBindingSize, device.limits().maxBufferSize);
    if (bytes <= limit) return {};
    return support::err(TarvokError::allocation_failed(support::format(
        "{} of shape [{}, {}] needs {} bytes; the device binds at most {} bytes", what, rows, cols, bytes, limit)));
}

TarvokStatus copy_into(const GpuDevice& device, const GpuBuffer<float>& operand, const GpuBuffer<float>& target,
                       std::size_t count, std::string_view label) {
    // The byte count is checked before any encoder is made, so an oversized count fails with no
    // device work recorded.
    SUPPORT_TRY(const std::uint64_t bytes, GpuDevice::byte_size<float>(count));
    recording::Recording rec(device, label);
    rec.copy(operand.raw(), target.raw(), bytes);
    rec.submit();
    return {};
}

TarvokResult<GpuBuffer<float>> working_copy(const GpuDevice& device, const GpuBuffer<float>& operand,
                                            std::size_t count, std::string_view label) {
    // If the copy fails, the zeroed buffer is dropped and only the error is returned.
    SUPPORT_TRY(GpuBuffer<float> work, device.alloc_zeroed<float>(count));
    SUPPORT_TRY_VOID(copy_into(device, operand, work, count, label));
    return work;
}

TarvokResult<GpuBuffer<float>> with_headroom(const GpuDevice& device, const GpuBuffer<float>& operand) {
    // ldexp(1, -8) is 1/256. Scaling by a power of two changes only the exponent while the results
    // stay in the normal range.
    return elementwise::scalar::scalar_elementwise<tarvok_core::domain::ops::MulOp>(
        device, operand, std::ldexp(1.0f, -kHeadroomExponent));
}

pellam::application::view::ArrayView<float> empty_view() {
    return pellam::application::view::ArrayView<float>({}, {{0, 0}, {0, 1}, 0});
}

TarvokError host_failure(std::string_view message, const pellam::domain::error::PellamError& error) {
    // `message` is itself the format string; its one placeholder receives the host error's text.
    return TarvokError::kernel_dispatch_failed(support::format(message, error.message()));
}

TarvokError in_whole_matrix(const GpuDevice& device, std::string_view failure, const GpuBuffer<float>& operand,
                            const TarvokError& panel_error,
                            const std::optional<core::PanelFailure>& place, std::size_t row0, std::size_t col0,
                            std::size_t cols, bool* past_range) {
    // With no recorded position there is nothing to translate, so the panel's error passes through
    // unchanged.
    if (!place) return panel_error;
    core::PanelFailure whole = place->within(row0, col0, cols);
    // Only non-finite failures need the operand read back; every other kind is complete once
    // within() has shifted it.
    if (whole.kind != core::PanelFailure::Kind::NonFiniteEntry) return whole.error();
    std::vector<float> values(operand.len);
    // If the read-back fails, the shifted error is returned rather than being replaced.
    if (!device.read_buffer(operand, std::span<float>(values))) return whole.error();
    std::size_t at = whole.row * cols + whole.col;
    // The shifted position may lie outside the buffer or hold a finite value; in that case the
    // first non-finite entry in storage order is named instead.
    if (at >= values.size() || !core::non_finite(values[at])) {
        const std::optional<std::size_t> first = core::first_non_finite(values);
        if (!first) {
            *past_range = true;
            return past_float_range(failure, support::format("working matrix entry [{}, {}] is {}", whole.row,
                                                             whole.col, whole.value));
        }
        at = *first;
    }
    // The flat index becomes coordinates using the operand's row width: with cols 5, index 13 is
    // row 2, column 3.
    whole.row = at / cols;
    whole.col = at % cols;
    whole.value = values[at];
    return whole.error();
}

HostMatrix host_matrix(std::size_t rows, std::size_t cols, std::vector<float> values, std::string_view invariant) {
    auto made = pellam::application::constructors::from_vec<float, 2>({rows, cols}, std::move(values));
    // Any construction failure is raised as a fault carrying `invariant` and the error's debug
    // text, not returned.
    if (!made) support::raise_fault(invariant, made.error().debug());
    return std::move(*made);
}

}  // namespace tarvok_gpu::application::decomposition::detail
