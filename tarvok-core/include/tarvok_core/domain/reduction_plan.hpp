#pragma once
// Planning of the full reductions and of the map-reductions that feed them:
// the chain of passes of a block-wide tree reduction, the block-width checks,
// and the `Meta` block of a map pass over one or two strided operands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_core/domain/strided_plan.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokResult;
using error::TarvokStatus;

// Workgroup size of the map pass and of the map-reductions' second stage.
inline constexpr std::uint32_t kMapReductionWidth = 256;

// A block width the device can run: a power of two no wider than its
// invocation limit. Full reductions also need at least 2, or no pass would
// shrink its input.
TarvokStatus validate_kernel_width(std::uint32_t block_width, std::uint32_t max_invocations);
TarvokStatus validate_full_reduction_width(std::uint32_t block_width, std::uint32_t max_invocations);

struct ReductionPass {
    std::uint32_t workgroups = 0;
    std::uint64_t outputs = 0;
    bool final = false;
    friend bool operator==(const ReductionPass&, const ReductionPass&) = default;
};

// Tree passes while more than width^2 values remain, then one final pass of a
// single workgroup. For n of 2 or more, after the width has been validated.
TarvokResult<std::vector<ReductionPass>> plan_reduction_passes(std::uint64_t n, std::uint32_t block_width);

// The map pass of a map-reduction over `lhs` and `rhs` (broadcast to lhs's
// shape): its Meta block, whose count is the element count. No block when the
// operand is empty; nothing else is checked then.
template <std::size_t N>
TarvokResult<std::optional<Meta>> plan_map_pass(const pellam::domain::layout::Layout<N>& lhs, std::size_t lhs_len,
                                                const pellam::domain::layout::Layout<N>& rhs, std::size_t rhs_len);

extern template TarvokResult<std::optional<Meta>> plan_map_pass<1>(const pellam::domain::layout::Layout<1>&,
                                                                   std::size_t,
                                                                   const pellam::domain::layout::Layout<1>&,
                                                                   std::size_t);
extern template TarvokResult<std::optional<Meta>> plan_map_pass<2>(const pellam::domain::layout::Layout<2>&,
                                                                   std::size_t,
                                                                   const pellam::domain::layout::Layout<2>&,
                                                                   std::size_t);

// The diagonal of a square matrix as a vector: stride row + column stride.
TarvokResult<pellam::domain::layout::Layout<1>> diagonal_view(const pellam::domain::layout::Layout<2>& square);

}  // namespace tarvok_core::domain::planning
