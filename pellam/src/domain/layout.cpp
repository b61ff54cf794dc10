/*
 * Builds a transposed 2-D layout by checking that the axes form a permutation of {0, 1} and then
 * reordering shape and strides together while keeping the offset, so the result reaches exactly
 * the elements the input did.
 */
#include "pellam/domain/layout.hpp"

#include "support/format.hpp"

namespace pellam::domain::layout {

Result<Layout<2>> transpose(const Layout<2>& layout, std::array<std::size_t, 2> axes) {
    std::array<bool, 2> seen{};
    for (std::size_t axis : axes) {
        if (axis >= 2) {
            return support::err(error::StorageError{
                support::format("Axis {} out of range for transposition", axis)});
        }
        if (seen[axis]) {
            return support::err(
                error::StorageError{support::format("Duplicate axis {} in transposition", axis)});
        }
        seen[axis] = true;
    }
    return Layout<2>{{layout.shape[axes[0]], layout.shape[axes[1]]},
                     {layout.strides[axes[0]], layout.strides[axes[1]]},
                     layout.offset};
}

}  // namespace pellam::domain::layout
