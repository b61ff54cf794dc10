#pragma once
// Errors raised as C++ values and set as the Python error only at the entry
// boundary, where no C++ exception may pass.

#include <optional>
#include <string>

#include "binding/ref.hpp"

namespace binding {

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

// The message of the pending Python error; clears it.
std::string take_error_message();

// The exception class for internal faults, derived from BaseException; made
// once per process, on the first module execution.
PyObject* internal_fault_type();
void ensure_internal_fault(PyObject* module);

// Reports the pending error as unraisable against `object` and clears it.
void write_unraisable(PyObject* object) noexcept;

// The Python error of the C++ exception in flight; a null type means the
// Python error is already set. Called in the catch block, it only takes the
// type and the text: no Python code may run inside a catch block, because an
// unwind from a thread the finalising interpreter stops there could not pass
// the exception being handled. A thread already stopped parks here.
Error failure_in_flight() noexcept;

// Sets the failure as the Python error, after the catch block.
void set_failure(const Error& failure) noexcept;

// Runs a body; no C++ exception leaves it. On failure the Python error is
// set and -1 returned.
template <class F>
int guard_status(F&& body) noexcept {
    std::optional<Error> failure;
    try {
        body();
        return 0;
    } catch (...) {
        failure = failure_in_flight();
    }
    set_failure(*failure);
    return -1;
}

// Runs an entry body: its result, or null with the Python error set.
template <class F>
PyObject* guard(F&& body) noexcept {
    PyObject* result = nullptr;
    guard_status([&] { result = body().release(); });
    return result;
}

// Runs a release, which cannot fail to its caller: a failure is reported as
// unraisable against `object`.
template <class F>
void release_guard(PyObject* object, F&& body) noexcept {
    if (guard_status(body) < 0) write_unraisable(object);
}

}  // namespace binding
