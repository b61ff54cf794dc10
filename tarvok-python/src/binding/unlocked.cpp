#include "binding/unlocked.hpp"

#include <unistd.h>

namespace binding {

void relock(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {
        // Only a forced unwind reaches here (it carries no object, so it is
        // caught by `...`): a finalising interpreter ends any other thread
        // that asks for the lock by unwinding it. That unwinding cannot pass
        // here (the lock is taken back in destructors), and the frames above
        // would release Python objects without the lock while the
        // interpreter frees them. So the thread stops where it is, as a
        // pure-Python thread does; the process ends around it.
        for (;;) pause();
    }
}

}  // namespace binding
