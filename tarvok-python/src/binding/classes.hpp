#pragma once
// Python classes that each hold one C++ value: their definitions, instance
// access and creation.

#include <memory>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "support/fault.hpp"

namespace binding {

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

// Frees the object without destroying its value: whatever the value holds
// stays held until the process ends.
inline void abandon_box(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
void dealloc_box(PyObject* self) noexcept {
    // Reported against the class: the instance is past reviving.
    release_guard(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                  [&] { std::destroy_at(&reinterpret_cast<Box<T>*>(self)->value); });
    abandon_box(self);
}

template <class T, destructor Dealloc = &dealloc_box<T>>
constexpr ClassDef class_def(const char* name, const char* qualified, const char* doc,
                             const MethodTable* own = nullptr) {
    return ClassDef{name, qualified, doc, static_cast<int>(sizeof(Box<T>)), Dealloc, own};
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

// The type of a class, built on its first use from its own items and its
// submitted tables in ordinal order.
PyTypeObject* class_type(ClassDef& cls);

}  // namespace binding
