#pragma once
// What the three blocked drivers share: the size check of the working
// matrix, its creation from the operand, the empty result buffer, the
// restatement of a panel's failure.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <vector>

#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "tarvok_core/domain/decomposition/panel_failure.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/application/decomposition/results.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition::detail {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// rows x cols floats must fit one storage binding: every update binds the
// whole working matrix. AllocationFailed naming the sizes otherwise.
TarvokStatus check_working_fits(const GpuDevice& device, std::string_view what, std::size_t rows,
                                std::size_t cols);

// A fresh buffer of `count` floats holding the first `count` of `operand`,
// copied on the device by an encoder labelled `label`.
TarvokResult<GpuBuffer<float>> working_copy(const GpuDevice& device, const GpuBuffer<float>& operand,
                                            std::size_t count, std::string_view label);

// The copy alone, into an existing buffer.
TarvokStatus copy_into(const GpuDevice& device, const GpuBuffer<float>& operand, const GpuBuffer<float>& target,
                       std::size_t count, std::string_view label);

// The empty square operand the host routines factor for an empty matrix.
pellam::application::view::ArrayView<float> empty_view();
// KernelDispatchFailed with `message` ("... {}") around a host routine's error.
tarvok_core::domain::error::TarvokError host_failure(std::string_view message,
                                                     const pellam::domain::error::PellamError& error);

// A run's sums of up to a panel's width of products, each no larger than
// the factors, may pass the float range where the factors do not. A run
// that passed it on a finite operand is repeated on the operand times
// 2^-kHeadroomExponent (exact; even, so that a square root is too), and its
// factors are brought back.
inline constexpr int kHeadroomExponent = 8;
TarvokResult<GpuBuffer<float>> with_headroom(const GpuDevice& device, const GpuBuffer<float>& operand);

// The one retry of every blocked driver: `run(operand, past_range)` is one
// blocked run, `in_range(result)` checks its factors, and `restore(result)`
// brings the rerun's factors back to the operand's scale, checks them and
// writes them to the device.
template <class Run, class InRange, class Restore>
auto run_with_headroom(const GpuDevice& device, const GpuBuffer<float>& a, Run run, InRange in_range,
                       Restore restore) -> decltype(run(a, std::declval<bool&>())) {
    bool past_range = false;
    auto first = run(a, past_range);
    if (first && in_range(*first)) return first;
    if (!first && !past_range) return first;
    SUPPORT_TRY(const GpuBuffer<float> scaled, with_headroom(device, a));
    SUPPORT_TRY(auto again, run(scaled, past_range));
    SUPPORT_TRY_VOID(restore(again));
    return again;
}

// A panel step's error in the terms of the operand, whose `cols` columns
// hold the step's block from (row0, col0) on: the panel routines count
// within the block, the user counts within the matrix. A non-finite value
// that a later panel meets may have spread there through the updates; the
// entry named is then the operand's first non-finite one, as the operand
// holds it. When the operand holds none, the elimination itself passed the
// float range: the routine's `failure` text ("... failed: {}") says so, and
// `*past_range` is set.
tarvok_core::domain::error::TarvokError in_whole_matrix(
    const GpuDevice& device, std::string_view failure, const GpuBuffer<float>& operand,
    const tarvok_core::domain::error::TarvokError& panel_error,
    const std::optional<tarvok_core::domain::decomposition::PanelFailure>& place, std::size_t row0,
    std::size_t col0, std::size_t cols, bool* past_range);

// A row-major host matrix over `values`, which must hold rows x cols
// elements: a broken `invariant` otherwise.
HostMatrix host_matrix(std::size_t rows, std::size_t cols, std::vector<float> values, std::string_view invariant);
inline HostMatrix square_factor(std::size_t n, std::vector<float> values) {
    return host_matrix(n, n, std::move(values), "valid square factor");
}

}  // namespace tarvok_gpu::application::decomposition::detail
