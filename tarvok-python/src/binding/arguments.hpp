#pragma once
// Argument parsing by parameter name, and the argument errors that name the
// parameter.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "binding/errors.hpp"
#include "binding/signature.hpp"

namespace binding {

// A borrowed argument and the parameter it was given for; `object` is null
// for an optional parameter that was not given.
struct Arg {
    PyObject* object;
    std::string_view name;
};

template <std::size_t N>
using Args = std::array<Arg, N>;

void parse_fastcall(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arg* out);
void parse_tuple(std::string_view function, std::span<const Param> params, PyObject* args,
                 PyObject* kwargs, Arg* out);

// The argument's TypeError or OverflowError: "argument 'name': detail".
[[noreturn]] void argument_error(PyObject* type, const Arg& arg, std::string_view detail);

std::string type_name(PyObject* object);

}  // namespace binding
