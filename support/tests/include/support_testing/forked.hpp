#pragma once
// Runs a check in a forked child and waits for it for at most a given time,
// so that a child that hangs fails its test instead of blocking the suite.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace support_testing {

// The sanitizers' runtimes take no locks around fork. The thread sanitizer
// cannot follow threads started in a child forked from a process with
// threads (it stops the child, or takes a thread on a reused stack for one
// of the parent's); the address sanitizer's own allocator can be left locked
// by a parent thread, and a child's new thread then waits on it for ever.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kThreadsInForkedChildren = false;
#else
inline constexpr bool kThreadsInForkedChildren = true;
#endif

struct ChildOutcome {
    enum class End { Exited, Signalled, Hung, NotForked } end;
    int code;  // exit status or signal number

    bool ok() const noexcept { return end == End::Exited && code == 0; }
    std::string describe() const {
        switch (end) {
            case End::Exited: return "exited with " + std::to_string(code);
            case End::Signalled: return "killed by signal " + std::to_string(code);
            case End::Hung: return "still running at the time limit";
            case End::NotForked: return "fork failed";
        }
        return "?";
    }
};

// Waits for `pid`; past `limit` the child is killed and counts as hung.
inline ChildOutcome wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return {ChildOutcome::End::NotForked, -1};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {ChildOutcome::End::Hung, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFSIGNALED(status)) return {ChildOutcome::End::Signalled, WTERMSIG(status)};
    return {ChildOutcome::End::Exited, WEXITSTATUS(status)};
}

// Forks; the child runs `body` (returning its exit status, 0 for success)
// and ends with _exit, running no destructor or exit handler of the parent.
template <class F>
ChildOutcome run_forked(F&& body, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid < 0) return {ChildOutcome::End::NotForked, -1};
    if (pid == 0) {
        int code = 3;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    return wait_for_child(pid, limit);
}

}  // namespace support_testing
