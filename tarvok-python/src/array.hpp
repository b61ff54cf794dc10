#pragma once
// The value behind the Python class Array, and what the module's entries
// share to make and check arrays.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "binding/binding.hpp"

namespace tarvok_python {

// 32-bit floats in row-major order. Never modified after creation; several
// arrays may share one buffer (after reshape).
struct PyArray {
    backend::BackendDevice device;
    std::vector<std::uint64_t> shape;
    backend::BackendBuffer buffer;

    // n for an n by n array; ValueError otherwise, naming `operation`.
    std::uint64_t require_square(std::string_view operation) const;
};

// (rows, columns) of a matrix with an axis of 0 or 1; ValueError otherwise.
std::pair<std::uint64_t, std::uint64_t> require_axis_2d(const std::vector<std::uint64_t>& shape,
                                                        std::string_view operation, std::uint64_t axis);

// The argument as an Array, or its TypeError.
const PyArray& as_array(const binding::Arg& arg);
// The receiver of an Array method.
const PyArray& self_array(PyObject* self);
// A new Array object.
binding::Ref wrap_array(PyArray&& value);

// The result of a device operation run without the interpreter lock: a new
// Array of `like`'s device and shape holding the buffer `work(gpu)` returns.
template <class Work>
binding::Ref array_from_work(const PyArray& like, Work&& work) {
    backend::BackendDevice device = like.device;
    backend::BackendBuffer out =
        backend::value_or_raise(binding::without_gil([&] { return work(device.gpu); }));
    return wrap_array(PyArray{std::move(device), like.shape, std::move(out)});
}

}  // namespace tarvok_python
