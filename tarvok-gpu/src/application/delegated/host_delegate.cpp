#include "host_delegate.hpp"

#include <algorithm>
#include <optional>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"

namespace tarvok_gpu::application::host_delegate {

TarvokStatus check_storage(const Layout2& layout, std::size_t len) {
    auto valid = layout.validate_storage(len);
    if (!valid) return support::err(tarvok_core::domain::planning::map_layout_err(valid.error()));
    return {};
}

TarvokStatus check_factor_fits(const GpuDevice& device, std::string_view what, std::size_t rows,
                               std::size_t cols) {
    const std::optional<std::uint64_t> count = support::checked_mul<std::uint64_t>(rows, cols);
    const std::optional<std::uint64_t> bytes =
        count ? support::checked_mul<std::uint64_t>(*count, sizeof(float)) : std::nullopt;
    if (!bytes) {
        return support::err(TarvokError::allocation_failed(
            support::format("{} of shape [{}, {}] overflows its byte size", what, rows, cols)));
    }
    const std::uint64_t limit =
        std::min<std::uint64_t>(device.limits().maxStorageBufferBindingSize, device.limits().maxBufferSize);
    if (*bytes <= limit) return {};
    return support::err(TarvokError::allocation_failed(support::format(
        "{} of shape [{}, {}] needs {} bytes; the device binds at most {} bytes", what, rows, cols, *bytes, limit)));
}

TarvokResult<std::vector<float>> read_operand(const GpuDevice& device, const GpuBuffer<float>& operand) {
    std::vector<float> host(operand.len, 0.0f);
    if (!host.empty()) SUPPORT_TRY_VOID(device.read_buffer(operand, std::span<float>(host)));
    return host;
}

TarvokError host_failure(std::string_view message, const pellam::domain::error::PellamError& error) {
    return TarvokError::kernel_dispatch_failed(support::format(message, error.message()));
}

TarvokResult<GpuBuffer<float>> upload_matrix(const GpuDevice& device, const HostMatrix& matrix) {
    const Layout2& layout = matrix.layout();
    if (layout.offset == 0 && layout.is_row_major()) {
        const auto count = layout.size();
        if (count && *count == matrix.as_slice().size()) return device.upload(matrix.as_slice());
    }
    const HostMatrix dense = ArrayView<float>(matrix).to_contiguous();
    return device.upload(dense.as_slice());
}

}  // namespace tarvok_gpu::application::host_delegate
