#pragma once
// Row-major constructors of host arrays.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "pellam/application/array.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam::application::constructors {

using array::Array;
using domain::error::Result;

// The row-major array of `shape` over `elements`, whose length must equal the
// element count. Takes ownership: on failure the vector is freed.
template <class T, std::size_t N>
Result<Array<T, N>> from_vec(const std::array<std::size_t, N>& shape, std::vector<T> elements) {
    SUPPORT_TRY(auto layout, domain::layout::c_contiguous(shape));
    auto size = layout.size();
    if (!size) support::raise_fault("layout shape product must fit in usize", size.error().debug());
    if (elements.size() != *size) {
        return support::err(domain::error::StorageError{support::format(
            "Vector length {} does not match layout size {}", elements.size(), *size)});
    }
    return Array<T, N>::create(layout, array::VecStorage<T>(std::move(elements)));
}

// A row-major array with every element equal to `value` (-0.0 keeps its sign).
// Has no failure result: a shape it cannot serve is an internal fault.
template <class T, std::size_t N>
Array<T, N> from_elem(const std::array<std::size_t, N>& shape, const T& value) {
    auto layout = domain::layout::c_contiguous(shape);
    if (!layout) support::raise_fault("C-contiguous layout must construct", layout.error().debug());
    auto size = layout->size();
    if (!size) support::raise_fault("layout shape product must fit in usize", size.error().debug());
    auto array = Array<T, N>::create(*layout, array::VecStorage<T>::filled(*size, value));
    if (!array) support::raise_fault("Valid layout bounds", array.error().debug());
    return std::move(array).value();
}

}  // namespace pellam::application::constructors
