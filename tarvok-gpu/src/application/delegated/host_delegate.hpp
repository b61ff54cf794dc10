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
#include "lumbrel/types/complex.hpp"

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

// One routine computed on the host. Its failure text ("... failed: {}")
// names it in every error: the host routine's, and that of a result past
// the float range.
class Delegation {
public:
    Delegation(const GpuDevice& device, std::string_view failure) : device_(device), failure_(failure) {}

    // Runs `routine(view)` on the read-back operand, the view carrying the
    // operand's layout; its PellamError is wrapped in the failure text.
    template <class Routine>
    auto on_host(const GpuBuffer<float>& operand, const Layout2& layout, Routine&& routine) const
        -> TarvokResult<typename decltype(routine(std::declval<const ArrayView<float>&>()))::value_type> {
        SUPPORT_TRY(const std::vector<float> host, read_operand(device_, operand));
        auto result = routine(ArrayView<float>(std::span<const float>(host), layout));
        if (!result) return support::err(decomposition::detail::host_failure(failure_, result.error()));
        return std::move(*result);
    }

    // The one way a result goes back to the device: refused when an entry
    // passes the float range, else uploaded, a matrix in row-major order.
    // `factor` names it in the refusal; a list has cols 0.
    TarvokResult<GpuBuffer<float>> upload(std::string_view factor, const HostMatrix& matrix) const;
    TarvokResult<GpuBuffer<float>> upload(std::string_view factor, std::span<const float> values,
                                          std::size_t cols = 0) const;
    TarvokResult<GpuBuffer<lumbrel::types::Complex>> upload(std::string_view factor,
                                                            std::span<const lumbrel::types::Complex> values) const;

private:
    const GpuDevice& device_;
    std::string_view failure_;
};

// The result of an empty operand: a buffer of no elements.
template <class T>
TarvokResult<GpuBuffer<T>> empty_buffer(const GpuDevice& device) {
    return device.alloc_zeroed<T>(0);
}

}  // namespace tarvok_gpu::application::host_delegate
