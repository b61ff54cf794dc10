#pragma once
// Finite input can still give a result past the float range: a norm, an
// elimination's growth, an inverse of a tiny value, an exponential. Such a
// result describes nothing and is refused, never handed back as inf or NaN.
// Every factor and value a decomposition, spectral routine or matrix
// function returns passes through here: the host-delegated routines as they
// upload, the blocked drivers as they finish.

#include <cstddef>
#include <span>
#include <string_view>

#include "lumbrel/types/complex.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_gpu::application::decomposition::detail {

using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokStatus;

// KernelDispatchFailed: the routine's `failure` text ("... failed: {}")
// around "result passes the float range: {place}".
TarvokError past_float_range(std::string_view failure, std::string_view place);

// Success when every entry of `factor` is finite; otherwise the error above
// naming its first entry that is not ("T entry [1, 0] is inf"). A matrix has
// `cols` columns; a list is given with cols 0 and named by index alone.
TarvokStatus require_in_range(std::string_view failure, std::string_view factor, std::span<const float> values,
                              std::size_t cols);
TarvokStatus require_in_range(std::string_view failure, std::string_view factor,
                              std::span<const lumbrel::types::Complex> values);

}  // namespace tarvok_gpu::application::decomposition::detail
