/*
 * Holds what the extension's sources share: conversion of C++ exceptions into Python errors,
 * argument parsing and value conversion, and the registries that classes and functions join at
 * load time. Static Submit objects link MethodTables and ClassDefs into process-wide lists before
 * the module runs. exec_module then calls register_all, which builds each heap type once from its
 * tables, creates the module functions, and adds every name in the given order to the module and
 * to __all__. Failures are thrown as C++ exceptions, and set_error_from_current_exception maps a
 * caught one to a pending Python error.
 */
#include "binding/binding.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <source_location>

#include "support/format.hpp"

namespace binding {

namespace {

// Constant-initialised, so load-time submissions from any source file find
// them ready.
constinit ClassDef* g_classes = nullptr;
// The heads of singly linked lists. Function tables are pushed at the front, so this list runs in
// reverse submission order.
constinit MethodTable* g_functions = nullptr;
// Set by ensure_internal_fault; until then, set_internal_fault falls back to SystemError.
constinit PyObject* g_internal_fault = nullptr;

std::string plural(std::size_t n, std::string_view word) {
    return support::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// The message of the pending Python error; clears it.
std::string take_error_message() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Fetching removes the pending error, so its text can be reused in a new exception of another
    // type. If str() fails, the text stays empty.
    PyErr_Fetch(&type, &value, &trace);
    std::string text;
    if (value != nullptr) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
            Py_DECREF(s);
        }
    }
    // Clears any error raised while converting the value to text.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

bool pending_is(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

std::string_view utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // A str that UTF-8 cannot encode leaves its error pending, and propagate throws it.
    if (data == nullptr) propagate();
    return {data, static_cast<std::size_t>(size)};
}

void set_internal_fault(const std::string& message) {
    PyErr_SetString(g_internal_fault != nullptr ? g_internal_fault : PyExc_SystemError, message.c_str());
}

[[noreturn]] void arity_error(std::string_view function, std::span<const Param> params, std::size_t given) {
    const std::size_t required =
        std::count_if(params.begin(), params.end(), [](const Param& p) { return !p.optional; });
    const std::string takes = required == params.size()
                                  ? plural(params.size(), "positional argument")
                                  : support::format("from {} to {}", required,
                                                    plural(params.size(), "positional argument"));
    // With both of two parameters required and one given, the message is 'f() takes 2 positional
    // arguments but 1 was given'.
    raise(PyExc_TypeError, support::format("{}() takes {} but {} given", function, takes,
                                           given == 1 ? std::string("1 was") : support::format("{} were", given)));
}

void place_keyword(std::string_view function, std::span<const Param> params, std::string_view key,
                   PyObject* value, Arg* out) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name != key) continue;
        // A slot already set by a positional or by an earlier keyword is a duplicate.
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
    // Too many positionals fail before any slot is written.
    if (positional > params.size()) arity_error(function, params, positional);
    for (std::size_t i = 0; i < params.size(); ++i) out[i] = Arg{nullptr, params[i].name};
}

float narrow_to_f32(double v) {
    // Round to nearest, ties to even, also beyond the float range (where a
    // plain conversion is undefined): up to half an ulp above the largest
    // float still rounds down to it.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        // limit is the midpoint between FLT_MAX and 2^128. FLT_MAX has an odd last mantissa bit,
        // so a value exactly at the midpoint rounds to even, which is infinity; hence the >= test.
        const double limit = 0x1.ffffffp127;
        const float big = std::fabs(v) >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return std::signbit(v) ? -big : big;
    }
    // Values in range, NaN and infinity convert directly.
    return static_cast<float>(v);
}

// An integer that fits `bits` unsigned bits (at most 64); `what` prefixes
// the errors.
std::uint64_t unsigned_from(PyObject* object, const Arg& arg, std::string_view what, int bits = 64) {
    // PyNumber_Index accepts ints and objects with __index__ and rejects floats; its message
    // becomes the TypeError detail.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) argument_error(PyExc_TypeError, arg, support::format("{}{}", what, take_error_message()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 is both the error return and a possible result, so PyErr_Occurred tells the two apart.
    const bool too_big = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (too_big) {
        PyErr_Clear();
        Ref zero = check(PyLong_FromLong(0));
        // An overflow is split into negative or too big by comparing with zero; a failed
        // comparison propagates.
        const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
        if (negative < 0) propagate();
        if (negative)
            argument_error(PyExc_OverflowError, arg,
                           support::format("{}can't convert negative int to unsigned", what));
    }
    // With bits 32, a value of 2^32 gives v >> 32 == 1 and an OverflowError, while 2^32 - 1
    // passes.
    if (too_big || (bits < 64 && v >> bits != 0))
        argument_error(PyExc_OverflowError, arg,
                       support::format("{}int too big to convert to a {}-bit unsigned integer", what, bits));
    return v;
}

// The items of a sequence that is not a text, as a list or tuple.
Ref sequence_items(const Arg& arg, std::string_view expected) {
    // A str is itself a sequence of characters, so it is rejected before PySequence_Check would
    // accept it.
    if (PyUnicode_Check(arg.object))
        argument_error(PyExc_TypeError, arg, support::format("expected {}, got a str", expected));
    if (!PySequence_Check(arg.object))
        argument_error(PyExc_TypeError, arg,
                       support::format("expected {}, got '{}'", expected, type_name(arg.object)));
    // PySequence_Fast yields a list or tuple, so its items can be read by index without further
    // calls.
    Ref fast = Ref::steal(PySequence_Fast(arg.object, ""));
    if (!fast) argument_error(PyExc_TypeError, arg, take_error_message());
    return fast;
}

}  // namespace

// ------------------------------------------------------------------ errors

void propagate() {
    // ErrorSet promises a pending Python error; without one, the caller would return failure with
    // no exception, so this case is an internal fault.
    if (!PyErr_Occurred()) support::raise_fault("Python call failed without setting an error");
    throw ErrorSet{};
}

PyObject* internal_fault_type() { return g_internal_fault; }

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the active exception to sort it by type, so this may only be called inside a
        // handler.
        throw;
    } catch (const Error& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const ErrorSet&) {
        // ErrorSet means a Python error should already be pending; if none is, an InternalFault
        // takes its place.
        if (!PyErr_Occurred()) set_internal_fault("error flagged without a Python exception");
    } catch (const support::InternalFault& fault) {
        // Its report is already on standard error.
        set_internal_fault(fault.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Other standard exceptions are written to standard error here, because unlike
        // InternalFault they were not reported when thrown.
        support::report_fault(e.what(), std::source_location::current());
        set_internal_fault(e.what());
    } catch (...) {
        support::report_fault("unknown C++ exception", std::source_location::current());
        set_internal_fault("unknown C++ exception");
    }
}

// --------------------------------------------------------------- arguments

void parse_fastcall(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arg* out) {
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    start_args(function, params, positional, out);
    for (std::size_t i = 0; i < positional; ++i) out[i].object = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k)
            place_keyword(function, params, utf8_view(PyTuple_GET_ITEM(kwnames, k)), args[positional + k], out);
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
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, params, utf8_view(key), value, out);
    }
    check_required(function, params, out);
}

void argument_error(PyObject* type, const Arg& arg, std::string_view detail) {
    raise(type, support::format("argument '{}': {}", arg.name, detail));
}

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

void instance_error(const Arg& arg, const ClassDef& cls) {
    argument_error(PyExc_TypeError, arg,
                   support::format("'{}' object is not an instance of '{}'", type_name(arg.object), cls.name));
}

std::uint64_t to_u64(const Arg& arg) { return unsigned_from(arg.object, arg, ""); }

// unsigned_from has already checked the 32-bit range, so the cast loses nothing.
std::uint32_t to_u32(const Arg& arg) { return static_cast<std::uint32_t>(unsigned_from(arg.object, arg, "", 32)); }

std::optional<float> try_f32(PyObject* object) {
    // Exact floats are read directly; other objects go through PyFloat_AsDouble, which also
    // converts ints and objects with __float__.
    const double v = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    // -1.0 can be a real value. Only with a pending error is it a failure, which here gives
    // nullopt instead of raising.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return narrow_to_f32(v);
}

float to_f32(const Arg& arg) {
    if (PyFloat_CheckExact(arg.object)) return narrow_to_f32(PyFloat_AS_DOUBLE(arg.object));
    const double v = PyFloat_AsDouble(arg.object);
    if (v == -1.0 && PyErr_Occurred()) {
        // An int too large for a double keeps its OverflowError; any other failure becomes a
        // TypeError.
        PyObject* type = pending_is(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError;
        argument_error(type, arg, take_error_message());
    }
    return narrow_to_f32(v);
}

std::optional<std::string> to_optional_str(const Arg& arg) {
    // A missing argument and None both give nullopt.
    if (arg.object == nullptr || arg.object == Py_None) return std::nullopt;
    if (!PyUnicode_Check(arg.object))
        argument_error(PyExc_TypeError, arg, support::format("expected str, got '{}'", type_name(arg.object)));
    // Copies the UTF-8 bytes; a str with lone surrogates cannot be encoded, and its error
    // propagates.
    return std::string(utf8_view(arg.object));
}

std::vector<float> to_f32_vector(const Arg& arg) {
    Ref fast = sequence_items(arg, "a sequence of numbers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            out.push_back(narrow_to_f32(PyFloat_AS_DOUBLE(item)));
            continue;
        }
        const double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {
            PyObject* type = pending_is(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError;
            // The detail names the failing index, as in "argument 'values': item 2: ...".
            argument_error(type, arg, support::format("item {}: {}", i, take_error_message()));
        }
        out.push_back(narrow_to_f32(v));
    }
    return out;
}

std::vector<std::uint64_t> to_u64_vector(const Arg& arg) {
    Ref fast = sequence_items(arg, "a sequence of integers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    // Each item's errors carry "item i: " as their prefix, passed through what.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(unsigned_from(items[i], arg, support::format("item {}: ", i)));
    return out;
}

// ------------------------------------------------------------ submission

Submit::Submit(MethodTable& table) noexcept {
    // Module functions have no class and go on the global list. Order there does not matter,
    // because find_function looks them up by name.
    if (table.cls == nullptr) {
        table.next = g_functions;
        g_functions = &table;
        return;
    }
    // Kept in ordinal order: the loader runs these in no fixed order.
    MethodTable** slot = &table.cls->tables;
    while (*slot != nullptr && (*slot)->ordinal <= table.ordinal) slot = &(*slot)->next;
    table.next = *slot;
    *slot = &table;
}

Submit::Submit(ClassDef& cls) noexcept {
    // register_all finds classes by name, so their list order does not matter.
    cls.next = g_classes;
    g_classes = &cls;
}

// ------------------------------------------------------------ heap types

namespace {

PyMethodDef method_def(const Entry& e) {
    // Casting through void (*)() gives the fast entry the PyCFunction type the slot needs; the
    // METH_FASTCALL flag tells CPython which signature to call it with.
    const auto fast = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(e.fast));
    switch (e.kind) {
        case Kind::Method:
        case Kind::Function: return PyMethodDef{e.name, fast, METH_FASTCALL | METH_KEYWORDS, e.doc};
        case Kind::Static: return PyMethodDef{e.name, fast, METH_FASTCALL | METH_KEYWORDS | METH_STATIC, e.doc};
        case Kind::NoArgs: return PyMethodDef{e.name, e.plain, METH_NOARGS, e.doc};
        case Kind::Property: break;
    }
    // Properties become getsets in TypeParts::take, so reaching this line means an invariant
    // broke.
    support::raise_fault("a property is not a method");
}

// Collects a class's entries across all its tables, refusing a repeated name or type slot, and
// notes whether a tp_new slot was given.
struct TypeParts {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
    std::vector<std::string_view> names;
    bool has_new = false;

    void take(const MethodTable& table) {
        for (const Entry& e : table.entries) {
            support::fault_unless(e.kind != Kind::Function, "module function submitted to a class");
            support::fault_unless(std::find(names.begin(), names.end(), e.name) == names.end(),
                                  "name submitted twice for one class");
            names.emplace_back(e.name);
            if (e.kind == Kind::Property)
                getsets.push_back(PyGetSetDef{e.name, e.get, nullptr, e.doc, nullptr});
            else
                methods.push_back(method_def(e));
        }
        for (const PyType_Slot& s : table.slots) {
            support::fault_unless(std::none_of(slots.begin(), slots.end(),
                                               [&](const PyType_Slot& t) { return t.slot == s.slot; }),
                                  "type slot submitted twice for one class");
            has_new = has_new || s.slot == Py_tp_new;
            slots.push_back(s);
        }
    }
};

const PyMethodDef* find_function(std::string_view name) {
    // Built once and kept: function objects point into it.
    static std::vector<PyMethodDef>* defs = [] {
        auto* out = new std::vector<PyMethodDef>;
        for (const MethodTable* t = g_functions; t != nullptr; t = t->next)
            for (const Entry& e : t->entries) {
                support::fault_unless(e.kind == Kind::Function, "class entry submitted as a module function");
                out->push_back(method_def(e));
            }
        return out;
    }();
    const PyMethodDef* found = nullptr;
    for (const PyMethodDef& d : *defs) {
        if (d.ml_name != name) continue;
        // The scan does not stop at the first match, so a name submitted twice is caught.
        support::fault_unless(found == nullptr, "module function submitted twice");
        found = &d;
    }
    return found;
}

ClassDef* find_class(std::string_view name) {
    for (ClassDef* c = g_classes; c != nullptr; c = c->next)
        if (c->name == name) return c;
    return nullptr;
}

void ensure_internal_fault(PyObject* module) {
    // Created once per process; a second module exec reuses the first exception class and its
    // name.
    if (g_internal_fault != nullptr) return;
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) propagate();
    // The class object keeps its name; the text must outlive it.
    static const std::string qualified = std::string(module_name) + ".InternalFault";
    // With BaseException as its base, an ordinary 'except Exception' does not catch it.
    g_internal_fault = check(PyErr_NewExceptionWithDoc(
                                 qualified.c_str(),
                                 "A broken internal invariant; its report was written to standard error.",
                                 PyExc_BaseException, nullptr))
                           .release();
}

}  // namespace

PyTypeObject* class_type(ClassDef& cls) {
    // Cached, so later calls, including those from a repeated register_all, return the same type.
    if (cls.type != nullptr) return cls.type;
    // Owned by the type for the life of the process.
    auto* parts = new TypeParts;
    // The class's own table is taken first, then the submitted tables in ordinal order.
    if (cls.own != nullptr) parts->take(*cls.own);
    for (const MethodTable* t = cls.tables; t != nullptr; t = t->next) parts->take(*t);
    // Zeroed entries end the method and getset arrays, as CPython requires.
    parts->methods.push_back(PyMethodDef{});
    parts->getsets.push_back(PyGetSetDef{});

    // A copy, so the fixed slots and the terminator can be appended without changing parts.
    std::vector<PyType_Slot> slots = parts->slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
    slots.push_back({Py_tp_methods, parts->methods.data()});
    slots.push_back({Py_tp_getset, parts->getsets.data()});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without a constructor of its own a class would inherit object's, which
    // would hand out an instance whose value was never constructed.
    if (!parts->has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{cls.qualified, cls.basicsize, 0, flags, slots.data()};
    // The new reference moves into cls.type and is never dropped, so the type lives as long as the
    // process.
    cls.type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
    return cls.type;
}

void register_all(PyObject* module, std::span<const std::string_view> order) {
    if (!PyModule_Check(module))
        raise(PyExc_TypeError, support::format("expected a module, got '{}'", type_name(module)));
    ensure_internal_fault(module);

    // Every submitted class and function must appear in order; names in order that match neither
    // are skipped in the loop below.
    for (ClassDef* c = g_classes; c != nullptr; c = c->next)
        support::fault_unless(std::find(order.begin(), order.end(), c->name) != order.end(),
                              "class missing from the registration order");
    for (const MethodTable* t = g_functions; t != nullptr; t = t->next)
        for (const Entry& e : t->entries)
            support::fault_unless(std::find(order.begin(), order.end(), e.name) != order.end(),
                                  "module function missing from the registration order");

    Ref module_name = check(PyModule_GetNameObject(module));
    Ref all;
    for (std::string_view name : order) {
        Ref value;
        if (ClassDef* cls = find_class(name)) {
            // One name cannot be both a class and a function.
            support::fault_unless(find_function(name) == nullptr, "name submitted as class and function");
            // Borrowed because cls.type keeps its own reference; PyModule_AddObjectRef adds the
            // module's reference.
            value = Ref::borrow(reinterpret_cast<PyObject*>(class_type(*cls)));
        } else if (const PyMethodDef* def = find_function(name)) {
            // The module becomes the function's self, and module_name becomes its __module__.
            value = check(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, module_name.get()));
        } else {
            continue;
        }
        const std::string key(name);
        if (PyModule_AddObjectRef(module, key.c_str(), value.get()) < 0) propagate();
        // __all__ is created only when the first name is added, so a module with no names gets
        // none.
        if (!all) {
            all = check(PyList_New(0));
            if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) propagate();
        }
        Ref text = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (PyList_Append(all.get(), text.get()) < 0) propagate();
    }
    // InternalFault goes on the module but is left out of __all__.
    if (PyModule_AddObjectRef(module, "InternalFault", g_internal_fault) < 0) propagate();
}

int exec_module(PyObject* module, std::span<const std::string_view> order) noexcept {
    // A module exec slot returns an int status and must not throw, so registration runs inside
    // guard_status.
    return guard_status([&] { register_all(module, order); });
}

}  // namespace binding
