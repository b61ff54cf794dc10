#pragma once
// Our own thin layer over the CPython C API: owned references, errors raised
// as C++ values and set only at the entry boundary, argument parsing by
// parameter name driven by each entry's text signature, converters whose
// errors name the argument, method tables that source files submit at load
// time, and heap types built from those tables.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fault.hpp"

namespace binding {

// ---------------------------------------------------------------- references

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// -------------------------------------------------------------------- errors

// A Python exception to raise when the call unwinds to its entry; the
// exception object is made from the text only then.
struct Error {
    PyObject* type;
    std::string message;
};

// The Python error indicator is already set.
struct ErrorSet {};

[[noreturn]] inline void raise(PyObject* type, std::string message) {
    throw Error{type, std::move(message)};
}
[[noreturn]] void propagate();

// A new reference from the C API, or the error it set.
inline Ref check(PyObject* p) {
    if (p == nullptr) propagate();
    return Ref::steal(p);
}

// The exception class for internal faults, derived from BaseException; made
// once per process.
PyObject* internal_fault_type();

// Sets the Python error for whatever C++ exception is in flight. Called only
// from a catch block, with the interpreter lock held.
void set_error_from_current_exception() noexcept;

// Runs an entry body; no C++ exception leaves it.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class F>
int guard_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// ------------------------------------------------------- interpreter lock

// Releases the interpreter lock for its lifetime. No Python object may be
// touched inside.
class Unlocked {
public:
    Unlocked() noexcept : saved_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(saved_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* saved_;
};

template <class F>
decltype(auto) without_gil(F&& work) {
    Unlocked unlocked;
    return work();
}

// ------------------------------------------------------- text signatures

template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

struct Param {
    std::string_view name;
    bool optional = false;
};

namespace detail {

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Plain loops: the library's search functions are not constant expressions
// in instrumented builds.
constexpr std::size_t find(std::string_view s, char c) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == c) return i;
    return std::string_view::npos;
}

constexpr bool begins(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (s[i] != prefix[i]) return false;
    return true;
}

constexpr std::string_view inside_parens(std::string_view sig) {
    const auto open = find(sig, '(');
    const auto close = sig.empty() ? std::string_view::npos : sig.size() - 1;
    if (open == std::string_view::npos || close == std::string_view::npos || sig[close] != ')')
        throw "signature needs name(params)";
    return sig.substr(open + 1, close - open - 1);
}

// Parameters of "name($self, a, b=None)" without the receiver.
template <std::size_t Count>
constexpr std::array<Param, Count> parse_params(std::string_view sig) {
    std::array<Param, Count> out{};
    std::string_view rest = inside_parens(sig);
    std::size_t n = 0;
    while (!trim(rest).empty()) {
        const auto comma = find(rest, ',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (begins(item, "$")) continue;
        const auto eq = find(item, '=');
        out[n++] = Param{trim(item.substr(0, eq)), eq != std::string_view::npos};
    }
    return out;
}

constexpr std::size_t count_params(std::string_view sig) {
    std::string_view rest = inside_parens(sig);
    std::size_t n = 0;
    while (!trim(rest).empty()) {
        const auto comma = find(rest, ',');
        if (!begins(trim(rest.substr(0, comma)), "$")) ++n;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return n;
}

// "sig\n--\n\n" followed by the docstring, as one static string.
template <FixedString Sig, FixedString Doc>
struct DocText {
    static constexpr std::size_t size = Sig.view().size() + 5 + Doc.view().size();
    static constexpr std::array<char, size + 1> text = [] {
        std::array<char, size + 1> out{};
        std::size_t i = 0;
        for (char c : Sig.view()) out[i++] = c;
        for (char c : std::string_view("\n--\n\n")) out[i++] = c;
        for (char c : Doc.view()) out[i++] = c;
        return out;
    }();
};

}  // namespace detail

template <FixedString Sig>
struct Signature {
    static constexpr std::string_view text = Sig.view();
    static constexpr std::size_t name_size = detail::find(text, '(');
    // NUL-terminated, as method definitions need it.
    static constexpr std::array<char, name_size + 1> name_z = [] {
        std::array<char, name_size + 1> out{};
        std::copy_n(text.data(), name_size, out.data());
        return out;
    }();
    static constexpr std::string_view name{name_z.data(), name_size};
    static constexpr std::size_t count = detail::count_params(text);
    static constexpr std::array<Param, count> params = detail::parse_params<count>(text);
    static constexpr bool has_self = detail::begins(detail::trim(detail::inside_parens(text)), "$self");
};

// ------------------------------------------------------------ arguments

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

std::uint64_t to_u64(const Arg& arg);
std::uint32_t to_u32(const Arg& arg);
// Any object the interpreter's float conversion takes, rounded to 32 bits.
float to_f32(const Arg& arg);
std::optional<float> try_f32(PyObject* object);
std::optional<std::string> to_optional_str(const Arg& arg);
// A sequence other than a text, item by item.
std::vector<float> to_f32_vector(const Arg& arg);
std::vector<std::uint64_t> to_u64_vector(const Arg& arg);

std::string type_name(PyObject* object);

// ------------------------------------------------------------- classes

// A Python object holding one C++ value.
template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

struct MethodTable;

// One Python class: constant-initialised, so method tables of other source
// files may link into it whatever order the loader runs their constructors.
struct ClassDef {
    const char* name;        // "Array"
    const char* qualified;   // "pkg.Array"
    const char* doc;         // the class's doc text, signature included
    int basicsize;
    destructor dealloc;
    const MethodTable* own;  // the class's own items, walked first; may be null

    // Linked at load time, filled on first registration.
    MethodTable* tables = nullptr;
    ClassDef* next = nullptr;
    PyTypeObject* type = nullptr;
};

enum class Kind { Method, NoArgs, Static, Property, Function };

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Entry {
    Kind kind;
    const char* name;
    const char* doc;  // signature and docstring; for properties the docstring alone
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

template <class T>
void dealloc_box(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    try {
        std::destroy_at(&reinterpret_cast<Box<T>*>(self)->value);
    } catch (...) {
        // Reported against the class: the instance is past reviving.
        set_error_from_current_exception();
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    }
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
constexpr ClassDef class_def(const char* name, const char* qualified, const char* doc,
                             const MethodTable* own = nullptr) {
    return ClassDef{name, qualified, doc, static_cast<int>(sizeof(Box<T>)), &dealloc_box<T>, own};
}

[[noreturn]] void instance_error(const Arg& arg, const ClassDef& cls);

// The value inside an instance of `cls`, or the argument's TypeError.
template <class T>
T* try_instance(PyObject* object, const ClassDef& cls) noexcept {
    if (cls.type == nullptr || !PyObject_TypeCheck(object, cls.type)) return nullptr;
    return &reinterpret_cast<Box<T>*>(object)->value;
}
template <class T>
T& instance(const Arg& arg, const ClassDef& cls) {
    if (T* v = try_instance<T>(arg.object, cls)) return *v;
    instance_error(arg, cls);
}
// The receiver of a method: the interpreter guarantees its class.
template <class T>
T& self_value(PyObject* self) noexcept {
    return reinterpret_cast<Box<T>*>(self)->value;
}

// A new instance of `type` holding `value`.
template <class T>
Ref wrap_in(PyTypeObject* type, T&& value) {
    Ref obj = check(type->tp_alloc(type, 0));
    std::construct_at(&reinterpret_cast<Box<std::decay_t<T>>*>(obj.get())->value, std::forward<T>(value));
    return obj;
}
template <class T>
Ref wrap(const ClassDef& cls, T&& value) {
    support::fault_unless(cls.type != nullptr, "class used before its registration");
    return wrap_in(cls.type, std::forward<T>(value));
}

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

template <FixedString Sig, FixedString Doc = "">
constexpr const char* doc_text() {
    return detail::DocText<Sig, Doc>::text.data();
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

// -------------------------------------------------------- registration

// Registers the submitted classes and module functions in `order`, skipping
// names nothing submitted; each sets the module attribute and joins
// `__all__`. A submitted name missing from `order` is an internal fault.
// Also sets the module attribute `InternalFault`.
void register_all(PyObject* module, std::span<const std::string_view> order);

// The body of a module's execution slot: register_all inside the boundary.
int exec_module(PyObject* module, std::span<const std::string_view> order) noexcept;

// The type of a class, built on its first use from its own items and its
// submitted tables in ordinal order.
PyTypeObject* class_type(ClassDef& cls);

}  // namespace binding
