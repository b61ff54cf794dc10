#include "binding/finalising.hpp"

#include <unistd.h>

namespace binding {

namespace {

bool finalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread state that holds the lock, whichever thread it belongs to.
PyThreadState* lock_holder() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace

bool stopped_by_exit() noexcept {
    if (!finalising()) return false;
    // Once the runtime is gone this thread has no state of its own left: no
    // object may be touched then either.
    PyThreadState* own = PyGILState_GetThisThreadState();
    return own == nullptr || own != lock_holder();
}

void park() noexcept {
    for (;;) pause();
}

}  // namespace binding
