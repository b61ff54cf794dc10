#include "binding/unlocked.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace binding {

void relock(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        // A finalising interpreter ends any other thread that asks for the
        // lock by unwinding it. That unwinding cannot pass here (the lock is
        // taken back in destructors), and the frames above would release
        // Python objects without the lock while the interpreter frees them.
        // So the thread stops where it is, as a pure-Python thread does, and
        // the unwinding is never completed; the process ends around it.
        for (;;) pause();
    }
}

}  // namespace binding
