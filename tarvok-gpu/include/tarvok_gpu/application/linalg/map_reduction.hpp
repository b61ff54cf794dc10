#pragma once
// Reductions of one or two strided operands to a single float after an
// element-wise map: dot products, traces and the L1, maximum and L2 norms.
// A map pass folds each block of 256 mapped values into a partial; the
// partials go through the prepared full reduction; one encoder, one submission.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <string_view>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_core/domain/strided_plan.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/recording.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"

namespace tarvok_gpu::application::linalg::map_reduction {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using pellam::domain::layout::Layout;
using reduction::prepared::FoldTexts;
using reduction::prepared::PreparedReduction;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// Map markers: the map expression over the two operands' elements (lhs, rhs),
// the fold of the partials and the reduction of the second stage.
struct DotOp {
    static constexpr std::string_view name = "DotOp";
    static constexpr std::string_view map = "lhs * rhs";
    static constexpr std::string_view identity = "0.0";
    static constexpr std::string_view combine = "lhs + rhs";
    using SecondStage = tarvok_core::domain::ops::SumOp;
};
struct TraceOp {
    static constexpr std::string_view name = "TraceOp";
    static constexpr std::string_view map = "lhs";
    static constexpr std::string_view identity = "0.0";
    static constexpr std::string_view combine = "lhs + rhs";
    using SecondStage = tarvok_core::domain::ops::SumOp;
};
struct NormL1Op {
    static constexpr std::string_view name = "NormL1Op";
    static constexpr std::string_view map = "abs(lhs)";
    static constexpr std::string_view identity = "0.0";
    static constexpr std::string_view combine = "lhs + rhs";
    using SecondStage = tarvok_core::domain::ops::SumOp;
};
struct NormMaxOp {
    static constexpr std::string_view name = "NormMaxOp";
    static constexpr std::string_view map = "abs(lhs)";
    static constexpr std::string_view identity = "-3.402823466e+38";
    static constexpr std::string_view combine = "max(lhs, rhs)";
    using SecondStage = tarvok_core::domain::ops::MaxOp;
};

template <class Op>
concept MapOp = tarvok_core::domain::ops::OneOf<Op, DotOp, TraceOp, NormL1Op, NormMaxOp>;

// Arguments: 0 Meta struct, 1 index text, 2 element type, 3 workgroup size,
// 4 map expression, 5 identity, 6 combine.
extern const std::string kTemplate;
inline constexpr std::string_view kLabel = "tarvok-map-reduction";
inline constexpr std::string_view kMapPassLabel = "tarvok-prepared-map-reduction";
inline constexpr std::string_view kDotLabel = "tarvok-prepared-dot";
inline constexpr std::string_view kL2Label = "tarvok-prepared-l2-norm";
inline constexpr std::string_view kSqrtLabel = "tarvok-prepared-l2-norm-sqrt";

struct MapTexts {
    std::string_view name;
    std::string_view map;
    std::string_view identity;
    std::string_view combine;
    FoldTexts second_stage;
};

template <MapOp Op>
constexpr MapTexts map_texts() {
    return {Op::name, Op::map, Op::identity, Op::combine,
            reduction::prepared::fold_texts<typename Op::SecondStage>()};
}

// Planned work: the map pass (absent for an empty operand, whose result is
// uploaded as partials) and the second stage over its partials.
class PreparedMapReduction {
public:
    explicit PreparedMapReduction(const GpuDevice& device) : uniforms_(device) {}

    // Records the map pass and the second stage into `rec`.
    void record(recording::Recording& rec) const;
    TarvokStatus dispatch(const GpuDevice& device, std::string_view label) const;
    // The buffer holding the result once the recorded work has run.
    const GpuBuffer<float>& result() const;
    GpuBuffer<float> into_output() &&;

    template <std::size_t N>
    static TarvokResult<PreparedMapReduction> plan(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                                   const Layout<N>& lhs_layout, const GpuBuffer<float>& rhs,
                                                   const Layout<N>& rhs_layout, const MapTexts& op);

private:
    recording::Uniforms uniforms_;
    std::optional<PreparedReduction> reduction_;
    GpuBuffer<float> partials_;
    // The map pass, or passes over windows of operands above one binding.
    std::vector<recording::PreparedPass> passes_;
};

template <MapOp Op, std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<PreparedMapReduction> prepare_map_reduction(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                                         const Layout<N>& lhs_layout, const GpuBuffer<float>& rhs,
                                                         const Layout<N>& rhs_layout) {
    return PreparedMapReduction::plan<N>(device, lhs, lhs_layout, rhs, rhs_layout, map_texts<Op>());
}

// sum of lhs[i] * rhs[i] over two vectors of one shape.
TarvokResult<GpuBuffer<float>> dot(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<1>& lhs_layout,
                                   const GpuBuffer<float>& rhs, const Layout<1>& rhs_layout);
// The sum of the diagonal of a square matrix, read in place.
TarvokResult<GpuBuffer<float>> trace(const GpuDevice& device, const GpuBuffer<float>& input, const Layout<2>& layout);

namespace detail {
template <std::size_t N>
TarvokResult<GpuBuffer<float>> run(const GpuDevice& device, const GpuBuffer<float>& lhs, const Layout<N>& lhs_layout,
                                   const GpuBuffer<float>& rhs, const Layout<N>& rhs_layout, const MapTexts& op);
template <std::size_t N>
TarvokResult<GpuBuffer<float>> norm_l2(const GpuDevice& device, const GpuBuffer<float>& input,
                                       const Layout<N>& layout);
}  // namespace detail

// Sum of absolute values (NormL1Op) or largest absolute value (NormMaxOp).
template <MapOp Op, std::size_t N>
    requires((std::same_as<Op, NormL1Op> || std::same_as<Op, NormMaxOp>) && (N == 1 || N == 2))
TarvokResult<GpuBuffer<float>> map_reduction(const GpuDevice& device, const GpuBuffer<float>& lhs,
                                             const Layout<N>& lhs_layout, const GpuBuffer<float>& rhs,
                                             const Layout<N>& rhs_layout) {
    return detail::run<N>(device, lhs, lhs_layout, rhs, rhs_layout, map_texts<Op>());
}

// The square root of the sum of squares.
template <std::size_t N>
    requires(N == 1 || N == 2)
TarvokResult<GpuBuffer<float>> norm_l2(const GpuDevice& device, const GpuBuffer<float>& input,
                                       const Layout<N>& layout) {
    return detail::norm_l2<N>(device, input, layout);
}

}  // namespace tarvok_gpu::application::linalg::map_reduction
