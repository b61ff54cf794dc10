#pragma once
// Converters from Python arguments to C++ values; their errors name the
// argument.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/arguments.hpp"

namespace binding {

std::uint64_t to_u64(const Arg& arg);
std::uint32_t to_u32(const Arg& arg);
// Any object the interpreter's float conversion takes, rounded to 32 bits.
float to_f32(const Arg& arg);
std::optional<float> try_f32(PyObject* object);
std::optional<std::string> to_optional_str(const Arg& arg);
// A sequence other than a text, item by item.
std::vector<float> to_f32_vector(const Arg& arg);
std::vector<std::uint64_t> to_u64_vector(const Arg& arg);

}  // namespace binding
