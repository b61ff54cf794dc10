#pragma once
// Threads that the finalising interpreter stops while they run the module's
// code. It ends any thread but its own that asks for the interpreter lock by
// unwinding it (a forced unwind, which carries no C++ object): on the way back
// from an unlocked section, or inside Python code the module runs for it (an
// argument's __index__ or __float__, its __len__, iteration, a finaliser that
// a released reference sets off). Such a thread never holds the lock again,
// so nothing on its way out may touch a Python object; the first frame of the
// module that catches the unwind keeps the thread there until the process
// ends, as a thread stopped in pure Python code never comes back either.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace binding {

// Whether the interpreter is finalising and the lock is not this thread's:
// the thread has been stopped, or is about to be at its next request.
bool stopped_by_exit() noexcept;

// Waits for the end of the process. Called where a stopped thread's unwind
// is caught, inside that catch block: the unwind may never be left.
[[noreturn]] void park() noexcept;

}  // namespace binding
