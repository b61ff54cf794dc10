#pragma once
// Method tables: the entries a source file adds to a class or to the module,
// made from an entry's text signature and its C++ body, and submitted at
// load time.

#include <span>

#include "binding/arguments.hpp"
#include "binding/classes.hpp"

namespace binding {

enum class Kind { Method, NoArgs, Static, Property, Function, NoneAttribute };

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Entry {
    Kind kind;
    const char* name;
    const char* doc;  // signature and docstring; for properties the docstring alone; may be null
    FastCall fast = nullptr;             // Method, Static, Function
    PyCFunction plain = nullptr;                 // NoArgs
    getter get = nullptr;                        // Property
};

// One source file's entries for a class (cls non-null) or for the module.
struct MethodTable {
    ClassDef* cls;
    int ordinal;
    std::span<const Entry> entries;
    std::span<const PyType_Slot> slots;
    MethodTable* next = nullptr;
};

// Load-time submission: links a table or class into its list.
struct Submit {
    explicit Submit(MethodTable& table) noexcept;
    explicit Submit(ClassDef& cls) noexcept;
};

// A source file's module functions, submitted at load time. The module's
// registration order, not the table, decides where each one appears:
//     constexpr binding::Entry functions[] = {binding::function<"f(a)", f>()};
//     const binding::ModuleFunctions submit_functions{functions};
class ModuleFunctions {
public:
    explicit ModuleFunctions(std::span<const Entry> entries) noexcept : table_{nullptr, 0, entries, {}} {
        Submit{table_};
    }
    ModuleFunctions(const ModuleFunctions&) = delete;
    ModuleFunctions& operator=(const ModuleFunctions&) = delete;

private:
    MethodTable table_;
};

// ------------------------------------------------------- entry makers

template <FixedString Sig, auto Fn>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using S = Signature<Sig>;
    return guard([&] {
        Args<S::count> parsed{};
        parse_fastcall(S::name, S::params, args, nargs, kwnames, parsed.data());
        return Fn(self, parsed);
    });
}

template <auto Fn>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return guard([&] { return Fn(self); });
}

template <auto Fn>
PyObject* property_getter(PyObject* self, void*) noexcept {
    return guard([&] { return Fn(self); });
}

template <FixedString Sig, auto Fn>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using S = Signature<Sig>;
    return guard([&] {
        Args<S::count> parsed{};
        parse_tuple(S::name, S::params, args, kwargs, parsed.data());
        return Fn(type, parsed);
    });
}

template <auto Fn>
PyObject* binary_slot(PyObject* left, PyObject* right) noexcept {
    return guard([&] { return Fn(left, right); });
}

template <auto Fn>
PyObject* ternary_slot(PyObject* left, PyObject* right, PyObject* modulo) noexcept {
    return guard([&] { return Fn(left, right, modulo); });
}

// An entry whose arguments are parsed by name, without a receiver for
// static methods and functions.
template <Kind K, FixedString Sig, auto Fn, FixedString Doc>
constexpr Entry fastcall_entry() {
    using S = Signature<Sig>;
    static_assert(S::has_self == (K == Kind::Method), "only instance methods start with $self");
    return Entry{K, S::name.data(), doc_text<Sig, Doc>(), &fastcall<Sig, Fn>};
}

// A method of an instance: arguments parsed by name, or none at all.
template <FixedString Sig, auto Fn, FixedString Doc = "">
constexpr Entry method() {
    using S = Signature<Sig>;
    if constexpr (S::count == 0 && S::has_self) {
        return Entry{Kind::NoArgs, S::name.data(), doc_text<Sig, Doc>(), nullptr, &noargs<Fn>};
    } else {
        return fastcall_entry<Kind::Method, Sig, Fn, Doc>();
    }
}

template <FixedString Sig, auto Fn, FixedString Doc = "">
constexpr Entry static_method() {
    return fastcall_entry<Kind::Static, Sig, Fn, Doc>();
}

template <FixedString Sig, auto Fn, FixedString Doc = "">
constexpr Entry function() {
    return fastcall_entry<Kind::Function, Sig, Fn, Doc>();
}

template <FixedString Name, auto Fn, FixedString Doc = "">
constexpr Entry property() {
    return Entry{Kind::Property, Name.text, Doc.view().empty() ? nullptr : Doc.text, nullptr, nullptr,
                 &property_getter<Fn>};
}

// A class attribute whose value is None, such as a protocol hook the class
// declines.
template <FixedString Name>
constexpr Entry none_attribute() {
    return Entry{Kind::NoneAttribute, Name.text, nullptr};
}

}  // namespace binding
