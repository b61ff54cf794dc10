#pragma once
// The value behind the Python class Array, and what the module's entries
// share to make and check arrays.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "binding/binding.hpp"
#include "pellam/domain/layout.hpp"

namespace tarvok_python {

// The block width of every reduction and scan the module runs.
inline constexpr std::uint32_t kBlockWidth = 256;

// 32-bit floats in row-major order. Never modified after creation; several
// arrays may share one buffer (after reshape).
struct PyArray {
    backend::BackendDevice device;
    std::vector<std::uint64_t> shape;
    backend::BackendBuffer buffer;

    // n for an n by n array; ValueError otherwise, naming `operation`.
    std::uint64_t require_square(std::string_view operation) const;
};

// The module functions' operand checks, one text for rank and squareness:
// (rows, columns), or ValueError "{function} requires a 2D matrix"; n, or
// ValueError "{function} requires a square 2D matrix".
std::pair<std::uint64_t, std::uint64_t> require_matrix(const PyArray& a, std::string_view function);
std::uint64_t require_square_matrix(const PyArray& a, std::string_view function);

// (rows, columns) of a matrix with an axis of 0 or 1; ValueError otherwise.
std::pair<std::uint64_t, std::uint64_t> require_axis_2d(const std::vector<std::uint64_t>& shape,
                                                        std::string_view operation, std::uint64_t axis);

// The kernels would bind a buffer of another device, which the WebGPU layer
// refuses: ValueError before any work.
void require_same_device(const backend::BackendDevice& a, const backend::BackendDevice& b);
inline void require_same_device(const PyArray& a, const PyArray& b) { require_same_device(a.device, b.device); }

// The row-major layout of an array of rank N at offset 0; an extent or size
// beyond the signed 64-bit range is the array model's ValueError.
template <std::size_t N>
pellam::domain::layout::Layout<N> layout_of(const PyArray& a) {
    std::array<std::size_t, N> shape{};
    std::copy_n(a.shape.begin(), N, shape.begin());
    auto layout = pellam::domain::layout::c_contiguous(shape);
    if (!layout) backend::array_error_to_py(layout.error());
    return *layout;
}

// The argument as an Array, or its TypeError.
const PyArray& as_array(const binding::Arg& arg);
// The receiver of an Array method.
const PyArray& self_array(PyObject* self);
// A new Array object.
binding::Ref wrap_array(PyArray&& value);

// Runs `work` without the interpreter lock and returns its value; its
// error is the RuntimeError.
template <class Work>
auto device_work(Work&& work) {
    return backend::value_or_raise(binding::without_gil(std::forward<Work>(work)));
}

// The result of a device operation run without the interpreter lock: a new
// Array of `like`'s device and the given shape holding the buffer
// `work(gpu)` returns.
template <class Work>
binding::Ref array_from_work(const PyArray& like, std::vector<std::uint64_t> shape, Work&& work) {
    backend::BackendDevice device = like.device;
    backend::BackendBuffer out = device_work([&] { return work(device.gpu()); });
    return wrap_array(PyArray{std::move(device), std::move(shape), std::move(out)});
}

// The same, shaped like `like`.
template <class Work>
binding::Ref array_from_work(const PyArray& like, Work&& work) {
    return array_from_work(like, like.shape, std::forward<Work>(work));
}

}  // namespace tarvok_python
