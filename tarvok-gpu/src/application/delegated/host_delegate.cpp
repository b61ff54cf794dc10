#include "host_delegate.hpp"

#include "tarvok_core/domain/axis_plan.hpp"

namespace tarvok_gpu::application::host_delegate {

TarvokStatus check_storage(const Layout2& layout, std::size_t len) {
    auto valid = layout.validate_storage(len);
    if (!valid) return support::err(tarvok_core::domain::planning::map_layout_err(valid.error()));
    return {};
}

TarvokResult<std::vector<float>> read_operand(const GpuDevice& device, const GpuBuffer<float>& operand) {
    std::vector<float> host(operand.len, 0.0f);
    if (!host.empty()) SUPPORT_TRY_VOID(device.read_buffer(operand, std::span<float>(host)));
    return host;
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
