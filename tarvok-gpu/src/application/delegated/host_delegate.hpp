#pragma once
// The pattern of every routine computed on the host: read the whole operand
// buffer back, run the host routine over a view with the operand's own
// layout, and upload what it produced.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "../decomposition/working.hpp"

namespace tarvok_gpu::application::host_delegate {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::application::view::ArrayView;
using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;
using HostMatrix = pellam::application::array::Array<float, 2>;
using Layout2 = pellam::domain::layout::Layout<2>;

// The storage check of an operand: KernelDispatchFailed "layout rejected: {}".
TarvokStatus check_storage(const Layout2& layout, std::size_t len);

// The operand's whole buffer on the host; nothing is read for an empty one.
TarvokResult<std::vector<float>> read_operand(const GpuDevice& device, const GpuBuffer<float>& operand);

// Runs `routine(view)` on the read-back operand, the view carrying the
// operand's layout; its PellamError is wrapped in `message` ("... {}").
template <class Routine>
auto on_host(const GpuDevice& device, const GpuBuffer<float>& operand, const Layout2& layout,
             std::string_view message, Routine&& routine)
    -> TarvokResult<typename decltype(routine(std::declval<const ArrayView<float>&>()))::value_type> {
    SUPPORT_TRY(const std::vector<float> host, read_operand(device, operand));
    auto result = routine(ArrayView<float>(std::span<const float>(host), layout));
    if (!result) return support::err(decomposition::detail::host_failure(message, result.error()));
    return std::move(*result);
}

// A host matrix's elements in row-major order, uploaded.
TarvokResult<GpuBuffer<float>> upload_matrix(const GpuDevice& device, const HostMatrix& matrix);

// The result of an empty operand: a buffer of no elements.
template <class T>
TarvokResult<GpuBuffer<T>> empty_buffer(const GpuDevice& device) {
    return device.alloc_zeroed<T>(0);
}

}  // namespace tarvok_gpu::application::host_delegate
