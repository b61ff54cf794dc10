#pragma once
// Layout: shape, signed strides in elements and the offset of element
// (0, ..., 0) in some backing storage. A plain value: it never owns or points
// at storage, and is checked against a storage length by validate_storage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellam/domain/error.hpp"
#include "pellam/domain/layout/kernels.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"

namespace pellam::domain::layout {

static_assert(sizeof(std::size_t) == 8, "extents and offsets are unsigned 64-bit");

using error::Result;
using error::Status;

template <std::size_t N>
    requires(N >= 1)
struct Layout {
    static constexpr std::size_t rank = N;

    std::array<std::size_t, N> shape{};
    std::array<std::int64_t, N> strides{};
    std::size_t offset = 0;

    bool operator==(const Layout&) const = default;

    bool is_empty() const noexcept {
        for (std::size_t extent : shape)
            if (extent == 0) return true;
        return false;
    }
    // Element count.
    Result<std::size_t> size() const { return kernels::shape_size(shape); }
    Status validate_storage(std::size_t len) const {
        return kernels::validate_storage(shape, strides, offset, len);
    }
    // Takes an index of any length: a wrong length is an OutOfBounds error,
    // not a compile error, because indices often arrive from the Python side.
    Result<std::size_t> physical_offset(std::span<const std::size_t> index) const {
        return kernels::physical_offset(shape, strides, offset, index);
    }
    bool is_row_major() const { return kernels::is_row_major(shape, strides); }
};

// The row-major layout of `shape` at offset 0. The final multiplication, by
// shape[0], is checked too, so a shape of more than 2^63 - 1 elements fails.
template <std::size_t N>
Result<Layout<N>> c_contiguous(const std::array<std::size_t, N>& shape) {
    Layout<N> layout{shape, {}, 0};
    std::int64_t run = 1;
    for (std::size_t d = N; d-- > 0;) {
        layout.strides[d] = run;
        auto extent = support::checked_cast<std::int64_t>(shape[d]);
        if (!extent) {
            return support::err(error::Overflow{error::OverflowReason::ContiguousDimensionConversion});
        }
        auto next = support::checked_mul(run, *extent);
        if (!next) {
            return support::err(
                error::Overflow{error::OverflowReason::ContiguousStrideMultiplication});
        }
        run = *next;
    }
    return layout;
}

// Lets `c_contiguous({2, 3})` deduce the rank from a braced list.
template <std::size_t N>
Result<Layout<N>> c_contiguous(const std::size_t (&shape)[N]) {
    return c_contiguous(std::to_array(shape));
}

// Extent-1 axes stretch to the target extent (0 included) with stride 0; other
// axes must already match.
template <std::size_t N>
Result<Layout<N>> broadcast(const Layout<N>& layout, const std::array<std::size_t, N>& target) {
    Layout<N> out{target, layout.strides, layout.offset};
    for (std::size_t d = 0; d < N; ++d) {
        if (target[d] == layout.shape[d]) continue;
        if (layout.shape[d] != 1) {
            return support::err(error::IncompatibleBroadcast{
                {layout.shape.begin(), layout.shape.end()}, {target.begin(), target.end()}});
        }
        out.strides[d] = 0;
    }
    return out;
}

// Permutes the two axes: [0, 1] keeps the layout, [1, 0] swaps it.
Result<Layout<2>> transpose(const Layout<2>& layout, std::array<std::size_t, 2> axes);

// True when two multi-indices reach one element through a zero stride. Output
// layouts must not alias, or two results would land in one element.
template <std::size_t N>
bool has_zero_stride_aliasing(const Layout<N>& layout) {
    auto count = layout.size();
    if (!count) support::raise_fault("layout shape product must fit in usize", count.error().debug());
    if (*count == 0) return false;
    for (std::size_t d = 0; d < N; ++d)
        if (layout.shape[d] != 1 && layout.strides[d] == 0) return true;
    return false;
}

}  // namespace pellam::domain::layout
