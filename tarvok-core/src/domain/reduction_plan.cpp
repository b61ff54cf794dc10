/*
 * Plans reductions on the device. Width validation covers the power-of-two rule and the device's
 * per-workgroup invocation limit. plan_reduction_passes splits a full reduction into passes that
 * shrink the element count. plan_map_pass builds the uniform Meta for an element-wise pass over
 * two operands, with the second broadcast to the first's shape. diagonal_view turns a square
 * matrix layout into a rank-1 view of its diagonal.
 */
#include "tarvok_core/domain/reduction_plan.hpp"

#include <bit>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_core::domain::planning {

using pellam::domain::layout::Layout;

TarvokStatus validate_kernel_width(std::uint32_t block_width, std::uint32_t max_invocations) {
    SUPPORT_TRY_VOID(validate_reduction_width(block_width));
    if (block_width > max_invocations) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("block width {} exceeds the device limit of {} invocations per workgroup", block_width,
                            max_invocations)));
    }
    return {};
}

namespace {
// A width of 1 would leave the element count unchanged on every pass, so the loop in
// plan_reduction_passes would never end.
TarvokStatus require_shrinking_width(std::uint32_t block_width) {
    if (block_width < 2) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("reduction block width {} must be at least 2", block_width)));
    }
    return {};
}
}  // namespace

TarvokStatus validate_full_reduction_width(std::uint32_t block_width, std::uint32_t max_invocations) {
    SUPPORT_TRY_VOID(validate_kernel_width(block_width, max_invocations));
    return require_shrinking_width(block_width);
}

// Each non-final pass divides the count by the width, rounding up, until at most width squared
// elements remain; one final pass then finishes them. At width 256, 100000 elements give a pass of
// 391 workgroups that leaves 391, then the final pass. 1000 elements need only the final pass, and
// 0 or 1 elements need none.
TarvokResult<std::vector<ReductionPass>> plan_reduction_passes(std::uint64_t n, std::uint32_t block_width) {
    SUPPORT_TRY_VOID(require_shrinking_width(block_width));
    std::vector<ReductionPass> passes;
    const std::uint64_t width = block_width;
    // Computed in 64 bits, so a width up to 2^31 cannot overflow the square.
    const std::uint64_t final_capacity = width * width;
    std::uint64_t remaining = n;
    while (remaining > 1) {
        if (remaining > final_capacity) {
            SUPPORT_TRY(const std::uint32_t groups, workgroup_count(remaining, block_width));
            remaining = support::ceil_div(remaining, width);
            passes.push_back({groups, remaining, false});
        } else {
            passes.push_back({1, 1, true});
            remaining = 1;
        }
    }
    return passes;
}

template <std::size_t N>
TarvokResult<std::optional<Meta>> plan_map_pass(const Layout<N>& lhs, std::size_t lhs_len, const Layout<N>& rhs,
                                                std::size_t rhs_len) {
    // size() fails when the shape product overflows. An empty lhs returns before broadcasting, so
    // rhs is never checked against an empty shape.
    auto count = lhs.size();
    if (!count) return support::err(map_layout_err(count.error()));
    if (*count == 0) return std::optional<Meta>{};
    auto view = pellam::domain::layout::broadcast(rhs, lhs.shape);
    if (!view) return support::err(map_layout_err(view.error()));
    if (auto s = lhs.validate_storage(lhs_len); !s) return support::err(map_layout_err(s.error()));
    if (auto s = view->validate_storage(rhs_len); !s) return support::err(map_layout_err(s.error()));
    // Only the range check is wanted here; the workgroup count itself is discarded.
    SUPPORT_TRY_VOID(workgroup_count(*count, kMapReductionWidth));

    Meta meta;
    SUPPORT_TRY(meta.shape, pad_shape(lhs.shape));
    SUPPORT_TRY(meta.a_strides, pad_strides(lhs.strides));
    SUPPORT_TRY(meta.b_strides, pad_strides(view->strides));
    // The output is written contiguously, so all its strides are 1. offsets[1] holds the broadcast
    // rhs offset and offsets[3] the element count; offsets[2] is not set here.
    meta.out_strides = {1, 1, 1, 1};
    SUPPORT_TRY(meta.offsets[0], to_u32(lhs.offset, "input offset"));
    SUPPORT_TRY(meta.offsets[1], to_u32(view->offset, "input offset"));
    SUPPORT_TRY(meta.offsets[3], to_u32(*count, "dispatch size"));
    return std::optional<Meta>{meta};
}

template TarvokResult<std::optional<Meta>> plan_map_pass<1>(const Layout<1>&, std::size_t, const Layout<1>&,
                                                            std::size_t);
template TarvokResult<std::optional<Meta>> plan_map_pass<2>(const Layout<2>&, std::size_t, const Layout<2>&,
                                                            std::size_t);

TarvokResult<Layout<1>> diagonal_view(const Layout<2>& square) {
    // Stepping one row and one column at once walks the diagonal: a row-major 3 by 3 with strides
    // [3, 1] gives shape [3], stride 4 and the same offset.
    auto stride = support::checked_add(square.strides[0], square.strides[1]);
    if (!stride) {
        return support::err(map_layout_err(
            pellam::domain::error::Overflow{pellam::domain::error::OverflowReason::OffsetAccumulation}));
    }
    return Layout<1>{{square.shape[0]}, {*stride}, square.offset};
}

}  // namespace tarvok_core::domain::planning
