/*
 * Helpers behind routines computed on the host: checking an operand's layout against its buffer
 * length, reading the operand back, and the Delegation uploads that refuse out-of-range results
 * before they reach the device. Every upload overload goes through require_in_range with the
 * delegation's failure text.
 */
#include "host_delegate.hpp"

#include "../decomposition/float_range.hpp"
#include "tarvok_core/domain/axis_plan.hpp"

namespace tarvok_gpu::application::host_delegate {

TarvokStatus check_storage(const Layout2& layout, std::size_t len) {
    auto valid = layout.validate_storage(len);
    // Layout errors are mapped into the Tarvok error type, so callers see one error family.
    if (!valid) return support::err(tarvok_core::domain::planning::map_layout_err(valid.error()));
    return {};
}

TarvokResult<std::vector<float>> read_operand(const GpuDevice& device, const GpuBuffer<float>& operand) {
    std::vector<float> host(operand.len, 0.0f);
    // An empty buffer skips the read and yields an empty vector.
    if (!host.empty()) SUPPORT_TRY_VOID(device.read_buffer(operand, std::span<float>(host)));
    return host;
}

TarvokResult<GpuBuffer<float>> Delegation::upload(std::string_view factor, const HostMatrix& matrix) const {
    const Layout2& layout = matrix.layout();
    const std::size_t cols = layout.shape[1];
    // A direct upload needs zero offset, row-major order and a storage size equal to the element
    // count. Anything else is first copied into a dense row-major array, so the device receives
    // the rows back to back.
    if (layout.offset == 0 && layout.is_row_major()) {
        const auto count = layout.size();
        if (count && *count == matrix.as_slice().size()) return upload(factor, matrix.as_slice(), cols);
    }
    const HostMatrix dense = ArrayView<float>(matrix).to_contiguous();
    return upload(factor, dense.as_slice(), cols);
}

TarvokResult<GpuBuffer<float>> Delegation::upload(std::string_view factor, std::span<const float> values,
                                                  std::size_t cols) const {
    // cols lets the range check name a matrix entry by row and column; 0 marks a plain list.
    SUPPORT_TRY_VOID(decomposition::detail::require_in_range(failure_, factor, values, cols));
    return device_.upload(values);
}

TarvokResult<GpuBuffer<lumbrel::types::Complex>> Delegation::upload(
    std::string_view factor, std::span<const lumbrel::types::Complex> values) const {
    SUPPORT_TRY_VOID(decomposition::detail::require_in_range(failure_, factor, values));
    return device_.upload(values);
}

}  // namespace tarvok_gpu::application::host_delegate
