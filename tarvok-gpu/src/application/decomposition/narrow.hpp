#pragma once
// Narrowing of the decomposition kernels' parameters, each with its own text.

#include <cstdint>
#include <limits>
#include <string_view>

#include "support/format.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_gpu::application::decomposition::detail {

// `value` as 32 bits, or KernelDispatchFailed with `message` ("... {} ...") naming it.
inline tarvok_core::domain::error::TarvokResult<std::uint32_t> narrow(std::uint64_t value,
                                                                      std::string_view message) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return support::err(
            tarvok_core::domain::error::TarvokError::kernel_dispatch_failed(support::format(message, value)));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace tarvok_gpu::application::decomposition::detail
