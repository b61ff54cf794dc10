/*
 * Computes element counts, reachable offset ranges, single-element offsets and a row-major test
 * over shape and stride spans. Strides are signed, so offsets are summed in int64_t: each size_t
 * input passes through checked_cast, and each product and sum goes through checked_mul or
 * checked_add. A failure becomes an Overflow error tagged with the step that failed. Shape and
 * strides of different lengths are an internal fault, not a returned error.
 */
#include "pellam/domain/layout/kernels.hpp"

#include <algorithm>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam::domain::layout::kernels {
namespace {

using error::Overflow;
using error::OverflowReason;
using error::StorageError;
using support::checked_add;
using support::checked_cast;
using support::checked_mul;

// Wraps a reason in the error form that the Result and Status return types below convert from.
support::Err<Overflow> overflow(OverflowReason reason) { return {Overflow{reason}}; }

// Strides paired with the wrong shape would silently drop or invent axes.
void require_same_rank(std::span<const std::size_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) {
        support::raise_fault(support::format("layout shape rank {} differs from strides rank {}",
                                             shape.size(), strides.size()));
    }
}

}  // namespace

Result<std::size_t> shape_size(std::span<const std::size_t> shape) {
    std::size_t product = 1;
    for (std::size_t extent : shape) {
        auto next = checked_mul(product, extent);
        if (!next) return overflow(OverflowReason::ShapeProduct);
        product = *next;
    }
    return product;
}

Status validate_storage(std::span<const std::size_t> shape, std::span<const std::int64_t> strides,
                        std::size_t offset, std::size_t len) {
    require_same_rank(shape, strides);
    // Tested before the product so that an empty layout passes even when its other extents would
    // overflow shape_size; it also keeps shape[d] - 1 below from wrapping.
    if (std::ranges::find(shape, std::size_t{0}) != shape.end()) return {};
    // The count itself is discarded; only an overflow matters here, and it rejects the layout.
    SUPPORT_TRY_VOID(shape_size(shape));

    auto base = checked_cast<std::int64_t>(offset);
    if (!base) return overflow(OverflowReason::BaseOffsetConversion);
    // Both bounds start at the offset of element (0, ..., 0), and each axis pushes one of them by
    // (extent - 1) * stride, in the direction of the stride's sign. For example, shape {2, 3},
    // strides {-3, 1} and offset 3 give reaches -3 and 2, so the range is 0..=5.
    std::int64_t lowest = *base;
    std::int64_t highest = *base;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        auto span = checked_cast<std::int64_t>(shape[d] - 1);
        if (!span) return overflow(OverflowReason::DimensionBoundConversion);
        auto reach = checked_mul(*span, strides[d]);
        if (!reach) return overflow(OverflowReason::DimensionBoundMultiplication);
        if (*reach < 0) {
            auto next = checked_add(lowest, *reach);
            if (!next) return overflow(OverflowReason::MinimumOffsetAccumulation);
            lowest = *next;
        } else if (*reach > 0) {
            auto next = checked_add(highest, *reach);
            if (!next) return overflow(OverflowReason::MaximumOffsetAccumulation);
            highest = *next;
        }
    }

    // Checked first so that a negative bound is never cast to size_t in the length test.
    if (lowest < 0) {
        return support::err(
            StorageError{support::format("layout accesses negative physical offset {}", lowest)});
    }
    // A zero reach leaves both bounds alone, so zero strides and extent-1 axes never widen the
    // range that must fit below len.
    if (!(static_cast<std::size_t>(lowest) < len && static_cast<std::size_t>(highest) < len)) {
        return support::err(StorageError{
            support::format("storage length {} does not cover layout physical offsets {}..={}", len,
                            lowest, highest)});
    }
    return {};
}

Result<std::size_t> physical_offset(std::span<const std::size_t> shape,
                                    std::span<const std::int64_t> strides, std::size_t offset,
                                    std::span<const std::size_t> index) {
    require_same_rank(shape, strides);
    auto out_of_bounds = [&] {
        return support::err(
            error::OutOfBounds{{index.begin(), index.end()}, {shape.begin(), shape.end()}});
    };
    // A wrong index length is reported as OutOfBounds carrying the given index and the shape.
    if (index.size() != shape.size()) return out_of_bounds();

    auto base = checked_cast<std::int64_t>(offset);
    if (!base) return overflow(OverflowReason::BaseOffsetConversion);
    std::int64_t acc = *base;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // Each coordinate is checked against its extent before use, so every term added comes from
        // an in-range index.
        if (index[d] >= shape[d]) return out_of_bounds();
        auto i = checked_cast<std::int64_t>(index[d]);
        if (!i) return overflow(OverflowReason::IndexConversion);
        auto term = checked_mul(*i, strides[d]);
        if (!term) return overflow(OverflowReason::OffsetMultiplication);
        auto next = checked_add(acc, *term);
        if (!next) return overflow(OverflowReason::OffsetAccumulation);
        acc = *next;
    }

    // Negative strides can take the sum below zero even for an in-range index: shape {2, 2},
    // strides {1, -5}, offset 0 and index (1, 1) give -4.
    if (acc < 0) {
        return support::err(StorageError{
            support::format("layout index accesses negative physical offset {}", acc)});
    }
    return static_cast<std::size_t>(acc);
}

bool is_row_major(std::span<const std::size_t> shape, std::span<const std::int64_t> strides) {
    require_same_rank(shape, strides);
    // run is the stride a row-major layout needs at axis d: 1 for the last axis, then the product
    // of the extents after it. Extent-1 axes neither test their stride nor grow run, so shape {1,
    // 3} with strides {7, 1} counts as row-major.
    std::int64_t run = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (shape[d] == 1) continue;
        auto extent = checked_cast<std::int64_t>(shape[d]);
        // An extent or running product that does not fit int64_t reports the layout as not
        // row-major instead of raising an error.
        if (!extent || strides[d] != run) return false;
        auto next = checked_mul(run, *extent);
        if (!next) return false;
        run = *next;
    }
    return true;
}

}  // namespace pellam::domain::layout::kernels
