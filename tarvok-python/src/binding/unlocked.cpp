#include "binding/unlocked.hpp"

#include "binding/finalising.hpp"

namespace binding {

void relock(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {
        // Only a stopped thread's unwind reaches here. It cannot pass (the
        // lock is taken back in destructors): the thread stops where it is.
        park();
    }
}

}  // namespace binding
