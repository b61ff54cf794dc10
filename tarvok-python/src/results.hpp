#pragma once
// The results of the decompositions as Python objects: each array becomes a
// new Array, each index list a list of ints, several of them one tuple.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "array.hpp"
#include "binding/values.hpp"

namespace tarvok_python {

inline binding::Ref to_python(PyArray&& array) { return wrap_array(std::move(array)); }

template <std::unsigned_integral I>
binding::Ref to_python(const std::vector<I>& indices) {
    return binding::list_of(std::span<const I>(indices));
}

// (Q, R), (L, U, perm), (L, U, row_perm, col_perm) and the like. Converted
// first to last; a failure drops what was made and what was not converted.
template <class... T>
binding::Ref result_tuple(T&&... elements) {
    // A braced list converts in order; call arguments would not.
    std::array<binding::Ref, sizeof...(T)> objects{to_python(std::forward<T>(elements))...};
    return binding::tuple_from(objects);
}

}  // namespace tarvok_python
