#pragma once
// The full reduction of a float buffer to one element: a chain of block-wide
// tree passes planned once, then recorded into one encoder and submitted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"

namespace tarvok_gpu::application::reduction::prepared {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// Arguments of both: 0 element type, 1 width, 2 identity, 3 combine.
extern const std::string kPassTemplate;
extern const std::string kFinalTemplate;
inline constexpr std::string_view kPassLabel = "tarvok-reduction";
inline constexpr std::string_view kFinalLabel = "tarvok-reduction-final";
inline constexpr std::string_view kEncoderLabel = "tarvok-prepared-reduction";
inline constexpr std::string_view kComputePassLabel = "tarvok-prepared-reduction-pass";

using recording::PreparedPass;

// Passes in dispatch order and the output of each; the last buffer is the
// one-element result. A one-element input is copied instead of reduced.
struct PreparedReduction {
    std::vector<PreparedPass> passes;
    std::vector<GpuBuffer<float>> buffers;
    std::optional<GpuBuffer<float>> copy_source;

    // Records the planned work into `rec` (for callers that add passes of their own).
    void record(recording::Recording& rec) const;
    // Records and submits in an encoder of its own.
    TarvokStatus dispatch(const GpuDevice& device) const;
    // The one-element result; the rest of the record is released.
    GpuBuffer<float> into_output() &&;
    const GpuBuffer<float>& output() const;
};

struct FoldTexts {
    std::string_view name;
    std::string_view identity;
    std::string_view combine;
    float empty_value;
};

namespace detail {
TarvokResult<PreparedReduction> prepare(const GpuDevice& device, const GpuBuffer<float>& input, std::uint32_t width,
                                        const FoldTexts& op);
}

template <tarvok_core::domain::ops::ReductionOp Op>
constexpr FoldTexts fold_texts() {
    return {Op::name, Op::identity, Op::combine, Op::empty_value};
}

template <tarvok_core::domain::ops::ReductionOp Op>
TarvokResult<PreparedReduction> prepare_reduction_with_width(const GpuDevice& device, const GpuBuffer<float>& input,
                                                             std::uint32_t width) {
    return detail::prepare(device, input, width, fold_texts<Op>());
}

// Plans, submits and returns the one-element result buffer.
template <tarvok_core::domain::ops::ReductionOp Op>
TarvokResult<GpuBuffer<float>> reduction_with_width(const GpuDevice& device, const GpuBuffer<float>& input,
                                                   std::uint32_t width) {
    SUPPORT_TRY(PreparedReduction prepared, prepare_reduction_with_width<Op>(device, input, width));
    SUPPORT_TRY_VOID(prepared.dispatch(device));
    return std::move(prepared).into_output();
}

}  // namespace tarvok_gpu::application::reduction::prepared
