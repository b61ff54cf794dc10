#include "binding/convert.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "binding/values.hpp"
#include "support/format.hpp"

namespace binding {

namespace {

// A conversion step that may run the argument's own Python code (its
// __index__, __float__, __len__, __iter__ or __getitem__) has failed. The
// error is the conversion's refusal (a wrong type, a value out of range) only
// if the interpreter's C code raised it as one: a TypeError, ValueError or
// OverflowError that passed through no Python frame. The refusal's kind and
// text are returned and the error cleared. Anything else the call raised, in
// the argument's code or around it (KeyboardInterrupt, SystemExit,
// MemoryError, RecursionError, any exception of the caller's own), propagates
// as it is.
struct Refusal {
    PyObject* kind;
    std::string reason;
};

Refusal refusal() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    const bool refused =
        trace == nullptr && (type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_OverflowError);
    PyErr_Restore(type, value, trace);
    if (!refused) propagate();
    return Refusal{type, take_error_message()};
}

float narrow_to_f32(double v) {
    // Round to nearest, ties to even, also beyond the float range (where a
    // plain conversion is undefined): up to half an ulp above the largest
    // float still rounds down to it.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        const double limit = 0x1.ffffffp127;
        const float big = std::fabs(v) >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return std::signbit(v) ? -big : big;
    }
    return static_cast<float>(v);
}

// What an error about item `item` of the argument starts with; a negative
// item is the argument itself. Formatted only once there is an error.
std::string item_prefix(Py_ssize_t item) { return item < 0 ? std::string() : support::format("item {}: ", item); }

// An integer that fits `bits` unsigned bits (at most 64).
std::uint64_t unsigned_from(PyObject* object, const Arg& arg, Py_ssize_t item = -1, int bits = 64) {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) {
        const Refusal r = refusal();
        argument_error(r.kind, arg, item_prefix(item) + r.reason);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    const bool too_big = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (too_big) {
        PyErr_Clear();
        Ref zero = check(PyLong_FromLong(0));
        const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
        if (negative < 0) propagate();
        if (negative)
            argument_error(PyExc_OverflowError, arg, item_prefix(item) + "can't convert negative int to unsigned");
    }
    if (too_big || (bits < 64 && v >> bits != 0))
        argument_error(PyExc_OverflowError, arg,
                       support::format("{}int too big to convert to a {}-bit unsigned integer", item_prefix(item), bits));
    return v;
}

// The interpreter's float value of an object; none, with the error pending,
// when that fails.
std::optional<double> float_value(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    return v;
}

float f32_from(PyObject* object, const Arg& arg, Py_ssize_t item = -1) {
    const std::optional<double> v = float_value(object);
    if (!v) {
        const Refusal r = refusal();
        argument_error(r.kind, arg, item_prefix(item) + r.reason);
    }
    return narrow_to_f32(*v);
}

// The items of a sequence that is not a text, held by a tuple of strong
// references: converting an item runs Python code, which may change or free
// the sequence itself.
Ref sequence_items(const Arg& arg, std::string_view expected) {
    PyObject* object = arg.object;
    if (PyUnicode_Check(object))
        argument_error(PyExc_TypeError, arg, support::format("expected {}, got a str", expected));
    if (!PySequence_Check(object))
        argument_error(PyExc_TypeError, arg, support::format("expected {}, got '{}'", expected, type_name(object)));
    if (PyTuple_CheckExact(object)) return Ref::borrow(object);
    if (PyList_CheckExact(object)) return check(PyList_AsTuple(object));

    // Anything else by iteration. Its length is only a claim: it sizes
    // nothing, and must match what the iteration yields. A refusal as
    // TypeError only means that it has no length.
    const Py_ssize_t claimed = PyObject_Size(object);
    if (claimed < 0) {
        const Refusal r = refusal();
        if (r.kind != PyExc_TypeError) argument_error(r.kind, arg, "length of the sequence: " + r.reason);
    }
    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) {
        const Refusal r = refusal();
        argument_error(r.kind, arg, support::format("expected {}: {}", expected, r.reason));
    }
    std::vector<Ref> items;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) items.push_back(std::move(item));
    if (PyErr_Occurred()) {
        const Refusal r = refusal();
        argument_error(r.kind, arg, support::format("item {}: {}", items.size(), r.reason));
    }
    if (claimed >= 0 && static_cast<std::size_t>(claimed) != items.size())
        argument_error(PyExc_TypeError, arg,
                       support::format("the sequence reports {} items but yields {}", claimed, items.size()));
    return tuple_from(items);
}

}  // namespace

std::uint64_t to_u64(const Arg& arg) { return unsigned_from(arg.object, arg); }

std::uint32_t to_u32(const Arg& arg) { return static_cast<std::uint32_t>(unsigned_from(arg.object, arg, -1, 32)); }

std::optional<float> try_f32(PyObject* object) {
    const std::optional<double> v = float_value(object);
    if (!v) {
        refusal();
        return std::nullopt;
    }
    return narrow_to_f32(*v);
}

float to_f32(const Arg& arg) { return f32_from(arg.object, arg); }

std::optional<std::string> to_optional_str(const Arg& arg) {
    if (arg.object == nullptr || arg.object == Py_None) return std::nullopt;
    if (!PyUnicode_Check(arg.object))
        argument_error(PyExc_TypeError, arg, support::format("expected str, got '{}'", type_name(arg.object)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(arg.object, &size);
    if (data == nullptr) argument_error(PyExc_TypeError, arg, take_error_message());
    return std::string(data, static_cast<std::size_t>(size));
}

std::vector<float> to_f32_vector(const Arg& arg) {
    Ref items = sequence_items(arg, "a sequence of numbers");
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(f32_from(PyTuple_GET_ITEM(items.get(), i), arg, i));
    return out;
}

std::vector<std::uint64_t> to_u64_vector(const Arg& arg) {
    Ref items = sequence_items(arg, "a sequence of integers");
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(unsigned_from(PyTuple_GET_ITEM(items.get(), i), arg, i));
    return out;
}

}  // namespace binding
