/*
 * Fills a caller-owned array of Arg, one slot per declared parameter, from either vectorcall
 * arguments or a tuple and dict. It raises TypeError in CPython's wording for arity, unknown,
 * duplicate and missing arguments. Both entry points take the same steps: start_args checks the
 * positional count and resets every slot, positional values fill the first slots, keywords are
 * matched by name, and check_required rejects any non-optional slot that is still null. Every
 * stored object is borrowed from the caller.
 */
#include "binding/arguments.hpp"

#include <algorithm>

#include "support/format.hpp"

namespace binding {

namespace {

std::string plural(std::size_t n, std::string_view word) {
    return support::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// With three parameters, two of them required, and four given, the message is 'f() takes from 2 to
// 3 positional arguments but 4 were given'.
[[noreturn]] void arity_error(std::string_view function, std::span<const Param> params, std::size_t given) {
    const std::size_t required =
        std::count_if(params.begin(), params.end(), [](const Param& p) { return !p.optional; });
    const std::string takes = required == params.size()
                                  ? plural(params.size(), "positional argument")
                                  : support::format("from {} to {}", required,
                                                    plural(params.size(), "positional argument"));
    raise(PyExc_TypeError, support::format("{}() takes {} but {} given", function, takes,
                                           given == 1 ? std::string("1 was") : support::format("{} were", given)));
}

// A keyword's name; one that UTF-8 cannot encode names no parameter.
std::string_view keyword_name(std::string_view function, PyObject* key) {
    Py_ssize_t size = 0;
    // A key that fails UTF-8 encoding has that error cleared and is shown in its ascii() form in
    // the TypeError instead.
    if (const char* data = PyUnicode_AsUTF8AndSize(key, &size)) return {data, static_cast<std::size_t>(size)};
    PyErr_Clear();
    Ref shown = check(PyObject_ASCII(key));
    raise(PyExc_TypeError, support::format("{}() got an unexpected keyword argument {}", function,
                                           PyUnicode_AsUTF8(shown.get())));
}

void place_keyword(std::string_view function, std::span<const Param> params, PyObject* key_object,
                   PyObject* value, Arg* out) {
    const std::string_view key = keyword_name(function, key_object);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name != key) continue;
        // A slot already set by a positional or by an earlier keyword makes this a duplicate.
        if (out[i].object != nullptr)
            raise(PyExc_TypeError,
                  support::format("{}() got multiple values for argument '{}'", function, key));
        out[i].object = value;
        return;
    }
    raise(PyExc_TypeError, support::format("{}() got an unexpected keyword argument '{}'", function, key));
}

void check_required(std::string_view function, std::span<const Param> params, const Arg* out) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (out[i].object == nullptr && !params[i].optional)
            raise(PyExc_TypeError, support::format("{}() missing required argument '{}' (pos {})", function,
                                                   params[i].name, i + 1));
    }
}

void start_args(std::string_view function, std::span<const Param> params, std::size_t positional,
                Arg* out) {
    if (positional > params.size()) arity_error(function, params, positional);
    // Every slot starts null and carries its parameter name, so an optional parameter that was not
    // given stays null and argument_error can name any parameter.
    for (std::size_t i = 0; i < params.size(); ++i) out[i] = Arg{nullptr, params[i].name};
}

}  // namespace

void parse_fastcall(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arg* out) {
    // PyVectorcall_NARGS strips the offset flag bit from nargs before it is used as a count.
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    start_args(function, params, positional, out);
    for (std::size_t i = 0; i < positional; ++i) out[i].object = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k)
            place_keyword(function, params, PyTuple_GET_ITEM(kwnames, k), args[positional + k], out);
    }
    check_required(function, params, out);
}

void parse_tuple(std::string_view function, std::span<const Param> params, PyObject* args,
                 PyObject* kwargs, Arg* out) {
    const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    start_args(function, params, positional, out);
    for (std::size_t i = 0; i < positional; ++i) out[i].object = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, params, key, value, out);
    }
    check_required(function, params, out);
}

void argument_error(PyObject* type, const Arg& arg, std::string_view detail) {
    // The detail is prefixed with the parameter, as in "argument 'size': ...".
    raise(type, support::format("argument '{}': {}", arg.name, detail));
}

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace binding
