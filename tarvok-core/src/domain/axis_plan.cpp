/*
 * Plans the rank-2 scan along one axis and the reduction along one axis. Each planner checks the
 * block width, the axis and the output shape, then runs the aliasing and storage checks they
 * share, and returns no parameters when there is nothing to compute. Otherwise `narrow_block`
 * packs shapes, strides, offsets, an axis word and a line count into `AxisMeta` in a fixed order,
 * and the planner then sets the workgroup count. `AxisParams` gives that block back as uniform
 * bytes, or as words whose last entry is the workgroup count. The two planners differ only in the
 * messages and labels held in an `AxisKernel`.
 */
#include "tarvok_core/domain/axis_plan.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_core::domain::planning {
namespace {

// Every refusal made while planning here is reported as a kernel dispatch failure.
TarvokError dispatch_error(std::string text) { return TarvokError::kernel_dispatch_failed(std::move(text)); }

// Renders a shape as a list for the shape-mismatch messages.
std::string shape_text(const Layout2& layout) { return support::display_list(std::span<const std::size_t>(layout.shape)); }

// What differs between the two planners: their messages, and the labels of
// the axis and line-count fields.
struct AxisKernel {
    std::string_view width_message;
    std::string_view alias_message;
    std::string_view zero_stride_message;
    std::string_view axis_word_label;
    std::string_view count_word_label;
};

// The scan's axis word also carries the direction, so its label names both.
constexpr AxisKernel kScan{
    "scan block width {} must be a power of two",
    "scan output buffer must not alias input buffer",
    "scan output layout must not contain zero-stride aliasing",
    "axis and direction",
    "scan line count",
};

constexpr AxisKernel kReduction{
    "reduction block width {} must be a power of two",
    "axis reduction output buffer must not alias input buffer",
    "axis reduction output layout must not contain zero-stride aliasing",
    "axis",
    "output length",
};

// The aliasing and storage checks shared by both planners, in their order.
TarvokStatus check_operands(const AxisKernel& kernel, const Layout2& input, std::size_t input_len,
                            const Layout2& output, std::size_t output_len, bool same_buffer) {
    // A shared buffer is refused before any layout is inspected, so such a call never reaches the
    // storage checks.
    if (same_buffer) return support::err(dispatch_error(std::string(kernel.alias_message)));
    // An output whose element count overflows cannot be tested for aliasing;
    // it is the storage check's own error, reported here instead of a fault.
    if (auto count = output.size(); !count) return support::err(map_layout_err(count.error()));
    if (pellam::domain::layout::has_zero_stride_aliasing(output)) {
        return support::err(dispatch_error(std::string(kernel.zero_stride_message)));
    }
    // Input storage is checked before output storage, so when both fail the input's error is the
    // one reported.
    if (auto s = input.validate_storage(input_len); !s) return support::err(map_layout_err(s.error()));
    if (auto s = output.validate_storage(output_len); !s) return support::err(map_layout_err(s.error()));
    return {};
}

// The uniform block in table order; the first value that does not fit ends it.
TarvokResult<AxisParams> narrow_block(const AxisKernel& kernel, const Layout2& input, const Layout2& output,
                                      std::uint64_t axis_word, std::uint64_t count_word) {
    // `workgroups` is left for the calling planner to set after narrowing succeeds.
    AxisParams p;
    AxisMeta& m = p.meta;
    // The output shape is never narrowed: it equals the input's, or differs only by a 1 on the
    // reduced axis, so it fits whenever the input's does. A 2^32-row input fails here as "input
    // rows" before any stride is examined.
    SUPPORT_TRY(m.input_shape[0], to_u32(input.shape[0], "input rows"));
    SUPPORT_TRY(m.input_shape[1], to_u32(input.shape[1], "input columns"));
    SUPPORT_TRY(m.input_strides[0], to_i32(input.strides[0], "input row stride"));
    SUPPORT_TRY(m.input_strides[1], to_i32(input.strides[1], "input column stride"));
    SUPPORT_TRY(m.output_strides[0], to_i32(output.strides[0], "output row stride"));
    SUPPORT_TRY(m.output_strides[1], to_i32(output.strides[1], "output column stride"));
    SUPPORT_TRY(m.input_offset, to_u32(input.offset, "input offset"));
    SUPPORT_TRY(m.output_offset, to_u32(output.offset, "output offset"));
    SUPPORT_TRY(m.axis, to_u32(axis_word, kernel.axis_word_label));
    SUPPORT_TRY(m.lines, to_u32(count_word, kernel.count_word_label));
    return p;
}

}  // namespace

// Wraps a layout error's message as "layout rejected: ..." in a dispatch failure.
TarvokError map_layout_err(const pellam::domain::error::PellamError& error) {
    return dispatch_error(support::format("layout rejected: {}", error.message()));
}

std::array<std::byte, AxisParams::kUniformBytes> AxisParams::uniform_bytes() const noexcept {
    // `bit_cast` copies meta's bytes in host order, so the assert pins them to the little-endian
    // order of the uniform block; it also requires `kUniformBytes` to equal the size of
    // `AxisMeta`.
    static_assert(std::endian::native == std::endian::little, "the uniform block is little-endian");
    return std::bit_cast<std::array<std::byte, kUniformBytes>>(meta);
}

std::array<std::uint32_t, AxisParams::kWords> AxisParams::words() const noexcept {
    std::array<std::uint32_t, kWords> out{};
    std::memcpy(out.data(), &meta, kUniformBytes);
    // The workgroup count always takes the last word, whatever the meta bytes left there.
    out[kWords - 1] = workgroups;
    return out;
}

TarvokStatus validate_reduction_width(std::uint32_t block_width) {
    // `has_single_bit` is false for 0, so a zero width is refused as well; 256 passes and 384
    // fails.
    if (!std::has_single_bit(block_width)) {
        return support::err(dispatch_error(support::format(kReduction.width_message, block_width)));
    }
    return {};
}

AxisPlan plan_axis_scan(const Layout2& input, std::size_t input_len, const Layout2& output, std::size_t output_len,
                        std::size_t axis, bool reverse, std::uint32_t block_width, bool same_buffer) {
    // The width is checked before the axis, so a call with both wrong reports the width.
    if (!std::has_single_bit(block_width)) {
        return support::err(dispatch_error(support::format(kScan.width_message, block_width)));
    }
    // Only axes 0 and 1 exist; `axis` is unsigned, so there is no negative case.
    if (axis > 1) {
        return support::err(dispatch_error(support::format("scan axis {} is out of bounds for rank-2 scan", axis)));
    }
    if (input.shape != output.shape) {
        return support::err(dispatch_error(
            support::format("scan output shape mismatch: input {}, out {}", shape_text(input), shape_text(output))));
    }
    SUPPORT_TRY_VOID(check_operands(kScan, input, input_len, output, output_len, same_buffer));
    auto count = input.size();
    if (!count) return support::err(map_layout_err(count.error()));
    // An empty input succeeds with no parameters, but only after the checks above, so an aliasing
    // or storage error is still reported.
    if (*count == 0) return std::optional<AxisParams>{};

    // The lines are the extent of the other axis: a scan along axis 0 of a 3x5 input runs 5 lines
    // of 3 elements.
    const std::uint64_t lines = input.shape[1 - axis];
    // The axis word is the axis plus 2 when reversed: 0 and 1 run forward, and 2 and 3 run
    // backward; for example, a reversed scan along axis 1 writes 3.
    SUPPORT_TRY(AxisParams p, narrow_block(kScan, input, output, axis + (reverse ? 2 : 0), lines));
    // One workgroup per line; the narrowed value already fits u32. The block width does not shape
    // the scan's grid.
    p.workgroups = p.meta.lines;
    return std::optional<AxisParams>{p};
}

AxisPlan plan_axis_reduction(const Layout2& input, std::size_t input_len, const Layout2& output,
                             std::size_t output_len, std::size_t axis, std::uint32_t block_width, bool same_buffer) {
    SUPPORT_TRY_VOID(validate_reduction_width(block_width));
    if (axis > 1) {
        return support::err(
            dispatch_error(support::format("axis {} is out of bounds for rank-2 reduction", axis)));
    }
    // The expected output is the input shape with the reduced extent set to 1, e.g. [4, 6] along
    // axis 0 expects [1, 6].
    auto expected = input.shape;
    expected[axis] = 1;
    if (output.shape != expected) {
        return support::err(dispatch_error(support::format("axis reduction output shape mismatch: input {}, axis {}, out {}",
                                                           shape_text(input), axis, shape_text(output))));
    }
    SUPPORT_TRY_VOID(check_operands(kReduction, input, input_len, output, output_len, same_buffer));
    auto out_len = output.size();
    if (!out_len) return support::err(map_layout_err(out_len.error()));
    // An input with a zero extent on the other axis gives an empty output and nothing to do. A
    // zero extent on the reduced axis still dispatches.
    if (*out_len == 0) return std::optional<AxisParams>{};

    const std::uint64_t length = *out_len;
    // One workgroup per `block_width` outputs, rounded up: 1000 outputs at width 256 give 4.
    const std::uint64_t groups = support::ceil_div(length, block_width);
    // The text names the output length, not the count.
    const auto refusal = [length](std::uint64_t) {
        return dispatch_error(support::format("output length {} exceeds u32 workgroup range", length));
    };
    // The grid is narrowed before the block, so an oversized grid is reported ahead of any field
    // error.
    SUPPORT_TRY(const std::uint32_t workgroups, narrow_u32(groups, refusal));
    SUPPORT_TRY(AxisParams p, narrow_block(kReduction, input, output, axis, length));
    p.workgroups = workgroups;
    return std::optional<AxisParams>{p};
}

}  // namespace tarvok_core::domain::planning
