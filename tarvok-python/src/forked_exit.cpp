#include "forked_exit.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tarvok_python::forked_exit {

namespace {

// Runs first among the exit handlers (the last registered runs first), after
// the interpreter has finalised and flushed its files; the status is exit's.
void end_now(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

void in_child() { on_exit(end_now, nullptr); }

}  // namespace

void arm() noexcept {
    static std::once_flag armed;
    std::call_once(armed, [] { pthread_atfork(nullptr, nullptr, in_child); });
}

}  // namespace tarvok_python::forked_exit
