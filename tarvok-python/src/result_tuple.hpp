#pragma once
// The tuples the decomposition and spectral functions return: arrays and
// lists of integers, converted in order into one Python tuple.

#include <cstdint>
#include <variant>
#include <vector>

#include "array.hpp"
#include "binding/binding.hpp"

namespace tarvok_python {

using TupleElement = std::variant<PyArray, std::vector<std::uint64_t>>;

// A new tuple of the converted elements; the first failing conversion raises
// its Python error after releasing the objects already made.
binding::Ref result_tuple(std::vector<TupleElement> elements);

}  // namespace tarvok_python
