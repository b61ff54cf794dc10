#pragma once
// Layout checks over the parts of a layout given as spans of equal length (the
// rank), so that one compiled implementation serves every rank. All index and
// offset arithmetic is checked: a result that cannot be represented is an
// `Overflow` error, never a wrapped value.

#include <cstddef>
#include <cstdint>
#include <span>

#include "pellam/domain/error.hpp"

namespace pellam::domain::layout::kernels {

using error::Result;
using error::Status;

// Product of the extents; fails with "layout shape product" as soon as a
// partial product overflows (a later zero extent does not undo it).
Result<std::size_t> shape_size(std::span<const std::size_t> shape);

// Proves that every element the layout can reach lies in a storage of `len`
// elements. An empty layout touches nothing, so it passes whatever its strides,
// offset and `len`. Zero strides and overlaps pass.
Status validate_storage(std::span<const std::size_t> shape, std::span<const std::int64_t> strides,
                        std::size_t offset, std::size_t len);

// Physical offset of one multi-index. Not compared with any storage length;
// callers that index a slice add that comparison.
Result<std::size_t> physical_offset(std::span<const std::size_t> shape,
                                    std::span<const std::int64_t> strides, std::size_t offset,
                                    std::span<const std::size_t> index);

// True when the last axis varies fastest with unit stride and no gaps; axes of
// extent 1 are skipped whatever their stride, and the offset plays no part.
bool is_row_major(std::span<const std::size_t> shape, std::span<const std::int64_t> strides);

}  // namespace pellam::domain::layout::kernels
