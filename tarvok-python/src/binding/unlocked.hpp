#pragma once
// Device work runs with the interpreter lock released.

#include "binding/ref.hpp"

namespace binding {

// Takes the interpreter lock back. A thread that the interpreter no longer
// lets in, because it is shutting down, waits here until the process ends.
void relock(PyThreadState* saved) noexcept;

// Releases the interpreter lock for its lifetime. No Python object may be
// touched inside.
class Unlocked {
public:
    Unlocked() noexcept : saved_(PyEval_SaveThread()) {}
    ~Unlocked() { relock(saved_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* saved_;
};

template <class F>
decltype(auto) without_gil(F&& work) {
    Unlocked unlocked;
    return work();
}

}  // namespace binding
