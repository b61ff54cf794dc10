#pragma once
// Python objects made from C++ values: lists of numbers and tuples of
// objects already made.

#include <concepts>
#include <cstdint>
#include <span>

#include "binding/errors.hpp"

namespace binding {

Ref list_of(std::span<const float> values);

template <std::unsigned_integral I>
Ref list_of(std::span<const I> values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        check(PyLong_FromUnsignedLongLong(values[i])).release());
    return list;
}

// A tuple that takes the objects over, in order.
Ref tuple_from(std::span<Ref> objects);

}  // namespace binding
