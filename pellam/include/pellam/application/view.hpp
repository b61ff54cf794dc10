#pragma once
// ArrayView: a borrowed two-dimensional view, a slice and a layout into it.
// It is built without a check; it is valid when its layout passes
// validate_storage against the slice length, which its makers ensure (either
// checked directly or covering an Array). The slice must outlive the view and
// stay unchanged meanwhile.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/constructors.hpp"
#include "pellam/domain/error.hpp"
#include "pellam/domain/layout.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam::application::iter::element {
template <class T>
class ElementIter;
}

namespace pellam::application::view {

using array::Array;
using domain::error::Result;
using domain::layout::Layout;

template <class T>
struct ArrayView {
    std::span<const T> data;
    Layout<2> layout;

    ArrayView(std::span<const T> data, const Layout<2>& layout) noexcept
        : data(data), layout(layout) {}
    // The whole of an array, whose constructor has checked the layout.
    explicit ArrayView(const Array<T, 2>& array) noexcept
        : data(array.as_slice()), layout(array.layout()) {}

    const std::array<std::size_t, 2>& shape() const noexcept { return layout.shape; }

    // Element (i, j). Unlike the layout's own physical_offset, this also
    // checks the offset against the slice. The pointer is never null.
    Result<const T*> get(std::size_t i, std::size_t j) const {
        const std::array<std::size_t, 2> index{i, j};
        SUPPORT_TRY(std::size_t at, layout.physical_offset(index));
        if (at >= data.size()) {
            return support::err(domain::error::StorageError{support::format(
                "physical offset {} exceeds backing slice length {}", at, data.size())});
        }
        return &data[at];
    }

    // A row-major copy of the viewed elements (a transposed view comes back
    // as the transposed matrix). Contiguous views are copied in one block.
    Array<T, 2> to_contiguous() const;
};

template <class T>
Array<T, 2> ArrayView<T>::to_contiguous() const {
    std::vector<T> elements;
    auto count = layout.size();
    auto end = count ? support::checked_add(layout.offset, *count) : std::nullopt;
    if (count && end && *end <= data.size() && layout.is_row_major()) {
        elements.assign(data.begin() + layout.offset, data.begin() + *end);
    } else {
        if (!count) {
            support::raise_fault("layout shape product must fit in usize", count.error().debug());
        }
        elements.reserve(*count);
        for (const T& x : iter::element::ElementIter<T>(*this)) elements.push_back(x);
    }
    auto array = constructors::from_vec<T, 2>(layout.shape, std::move(elements));
    if (!array) {
        support::raise_fault("logical row-major materialization has matching shape and storage",
                             array.error().debug());
    }
    return std::move(array).value();
}

}  // namespace pellam::application::view

#include "pellam/application/iter/element.hpp"
