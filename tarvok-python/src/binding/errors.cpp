/*
 * Turns C++ failures into Python errors at the entry boundary. failure_in_flight runs inside the
 * catch block and maps the exception in flight to an Error value without running Python code.
 * set_failure then sets that value as the Python error once the catch block is left. Internal
 * faults use an exception class made once per process on the first module execution, and
 * SystemError before that. Any unwind that comes out of the interpreter while an error is set or
 * reported parks the thread.
 */
#include "binding/errors.hpp"

#include <exception>
#include <new>
#include <source_location>

#include "binding/finalising.hpp"
#include "support/fault.hpp"

namespace binding {

namespace {

// Constant-initialised: read by every entry's error path.
constinit PyObject* g_internal_fault = nullptr;

// The whole text, NUL characters included; bytes that are not UTF-8 are
// replaced rather than lost with the message.
void set_error(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;  // the decoding error stands
    // PyErr_SetObject takes its own reference to the text, so ours is dropped right after.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Before ensure_internal_fault has run, internal faults fall back to SystemError.
Error internal_fault(std::string message) {
    return Error{g_internal_fault != nullptr ? g_internal_fault : PyExc_SystemError, std::move(message)};
}

}  // namespace

void propagate() {
    // An ErrorSet with nothing pending would make the entry return null without an exception, so
    // that case becomes an internal fault instead.
    if (!PyErr_Occurred()) support::raise_fault("Python call failed without setting an error");
    throw ErrorSet{};
}

std::string take_error_message() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    std::string text;
    if (value != nullptr) {
        if (PyObject* s = PyObject_Str(value)) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size)) text.assign(utf8, static_cast<std::size_t>(size));
            Py_DECREF(s);
        }
    }
    // Drops any error that str() or the UTF-8 conversion raised, so the function returns with no
    // error pending; the text is empty if either failed or the exception had no value.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

PyObject* internal_fault_type() { return g_internal_fault; }

void ensure_internal_fault(PyObject* module) {
    // Later module executions reuse the first class, whatever their module's name.
    if (g_internal_fault != nullptr) return;
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) propagate();
    // The class object keeps its name; the text must outlive it.
    static const std::string qualified = std::string(module_name) + ".InternalFault";
    // The new reference is moved into the global and never dropped, so the class lives as long as
    // the process.
    g_internal_fault = check(PyErr_NewExceptionWithDoc(
                                 qualified.c_str(),
                                 "A broken internal invariant; its report was written to standard error.",
                                 PyExc_BaseException, nullptr))
                           .release();
}

// Rethrows the current exception to classify it, so it may only be called while an exception is
// being handled.
Error failure_in_flight() noexcept {
    // A stopped thread parks before the rethrow, because no Python object may be touched on its
    // way out.
    if (stopped_by_exit()) park();
    try {
        throw;
    } catch (Error& e) {
        return std::move(e);
    } catch (const ErrorSet&) {
        // A null type tells set_failure that the Python error is already pending.
        return Error{nullptr, {}};
    } catch (const support::InternalFault& fault) {
        // Its report is already on standard error.
        return internal_fault(fault.message);
    } catch (const std::bad_alloc&) {
        return Error{PyExc_MemoryError, "out of host memory"};
    } catch (const std::exception& e) {
        // Unlike an InternalFault, an ordinary std::exception has no report on standard error yet,
        // so one is written here.
        support::report_fault(e.what(), std::source_location::current());
        return internal_fault(e.what());
    } catch (...) {
        support::report_fault("unknown C++ exception", std::source_location::current());
        return internal_fault("unknown C++ exception");
    }
}

void set_failure(const Error& failure) noexcept {
    try {
        if (failure.type != nullptr) {
            set_error(failure.type, failure.message);
        } else if (!PyErr_Occurred()) {
            const Error lost = internal_fault("error flagged without a Python exception");
            set_error(lost.type, lost.message);
        }
    } catch (...) {
        park();  // only a stopped thread's unwind comes out of the interpreter
    }
}

void write_unraisable(PyObject* object) noexcept {
    try {
        PyErr_WriteUnraisable(object);
    } catch (...) {
        park();
    }
}

}  // namespace binding
