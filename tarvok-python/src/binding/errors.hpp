#pragma once
// Errors raised as C++ values and set as the Python error only at the entry
// boundary, where no C++ exception may pass.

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

}  // namespace binding
