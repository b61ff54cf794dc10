#pragma once
// ArrayViewMut: the writable counterpart of ArrayView, a mutable slice and a
// two-dimensional layout into it. Built without a check, like ArrayView; a
// writer validates the layout against the slice before it stores anything.

#include <array>
#include <cstddef>
#include <span>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/layout.hpp"

namespace pellam::application::view {

template <class T>
struct ArrayViewMut {
    std::span<T> data;
    Layout<2> layout;

    ArrayViewMut(std::span<T> data, const Layout<2>& layout) noexcept : data(data), layout(layout) {}
    // The whole of an array, whose constructor has checked the layout.
    explicit ArrayViewMut(Array<T, 2>& array) noexcept : data(array.as_mut_slice()), layout(array.layout()) {}

    const std::array<std::size_t, 2>& shape() const noexcept { return layout.shape; }
    ArrayView<T> as_view() const noexcept { return ArrayView<T>(std::span<const T>(data), layout); }
};

}  // namespace pellam::application::view
