#include "binding/ref.hpp"

#include "binding/finalising.hpp"

namespace binding {

void Ref::drop(PyObject* p) noexcept {
    if (stopped_by_exit()) return;
    try {
        Py_DECREF(p);
    } catch (...) {
        // Only a stopped thread's unwind comes out of a release: a finaliser
        // it set off asked for the lock of a finalising interpreter.
        park();
    }
}

}  // namespace binding
