#pragma once
// Threads that the finalising interpreter stops while they run the module's
// code. It ends every thread but its own that asks for the interpreter lock
// by unwinding it (a forced unwind, which carries no C++ object): on the way
// back from an unlocked section, or inside Python code run for the module (an
// argument's __index__ or __float__, its __len__ or iteration, a finaliser
// that a released reference sets off). Such a thread never holds the lock
// again, so on its way out no Python object may be touched (a Ref leaves its
// object as it is); the entry boundary, or the release or relock that caught
// the unwind, keeps the thread there until the process ends, as a thread
// stopped in pure Python code never returns either.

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
