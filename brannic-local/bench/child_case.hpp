#pragma once
// Runs one benchmark case in a fresh copy of a program, so that no case
// inherits the heap, the mappings or the peak resident size of another.
//
// A case has failed when its copy dies by a signal, exits with a non-zero
// status, outlives its time limit (it is then killed), prints fewer figures
// than it should, or prints a figure that is not a finite number, or a
// negative one where the figure cannot be negative: the failure is said on
// stderr, on a line of its own starting "failed: " and naming the case, and
// the program ends with a non-zero status (`exit_status`). A failed case has
// no figures, so that it never reads as a 0 better than every peer's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace alloc_bench {

struct ChildCase {
    bool ok = false;              // exited with status 0 and printed its figures
    std::vector<double> figures;  // the numbers it printed, in order
    rusage usage{};               // its resources, the peak resident size among them
};

// Cases of this run that failed.
inline int& failed_cases() {
    static int count = 0;
    return count;
}

// The status this program ends with: 1 once any case has failed.
inline int exit_status() { return failed_cases() == 0 ? 0 : 1; }

inline void report_failed_case(const std::string& name, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "failed: %s: %s\n", name.c_str(), why.c_str());
    ++failed_cases();
}

// True when `program` is one this process may run; otherwise says why on
// stderr. For checks made before anything runs.
inline bool can_run(const std::string& program) {
    if (::access(program.c_str(), X_OK) == 0) return true;
    std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return false;
}

// One figure a copy prints: its name, for the failure line, and whether it
// may be negative (a change of size may; a time, a count or a size not).
struct Figure {
    const char* name;
    bool may_be_negative = false;
};

// Seconds each copy may run before it is killed and its case failed: the
// benchmark's own limit, or ALLOC_BENCH_COPY_SECONDS when that is set.
inline double copy_seconds(double limit) {
    const char* set = std::getenv("ALLOC_BENCH_COPY_SECONDS");
    if (set == nullptr) return limit;
    const double seconds = std::strtod(set, nullptr);
    return seconds > 0 ? seconds : limit;
}

// Why a copy that ended with `status`, having printed `got`, failed; empty
// when it did not.
inline std::string child_failure(int status, const std::vector<double>& got, std::span<const Figure> wanted) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    if (!WIFEXITED(status)) return "ended with wait status " + std::to_string(status);
    if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (got.size() < wanted.size()) {
        return "printed " + std::to_string(got.size()) + " figures, " + std::to_string(wanted.size()) + " expected";
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", got[i]);
        if (!std::isfinite(got[i])) return std::string(wanted[i].name) + " is " + value;
        if (got[i] < 0 && !wanted[i].may_be_negative) {
            return std::string(wanted[i].name) + " is " + value + ", below 0";
        }
    }
    return {};
}

// Reads the copy's stdout (`out`) into `text` and passes its stderr (`err`)
// on to this program's as it comes, both to their ends or until `deadline`;
// false when the deadline came first. A last line of stderr the copy left
// unfinished is ended, so that the failure line that may follow starts a
// line of its own.
inline bool read_until(int out, int err, std::chrono::steady_clock::time_point deadline, std::string& text) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    char chunk[4096];
    char last = '\n';
    bool in_time = true;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            in_time = false;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) break;
        for (pollfd& p : fds) {
            if (ready <= 0 || p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n > 0) {
                if (&p == &fds[0]) {
                    text.append(chunk, static_cast<std::size_t>(n));
                } else {
                    std::fwrite(chunk, 1, static_cast<std::size_t>(n), stderr);
                    last = chunk[n - 1];
                }
            } else if (n == 0 || errno != EINTR) {
                p.fd = -1;
            }
        }
    }
    if (last != '\n') std::fputc('\n', stderr);
    return in_time;
}

// Runs `program` (this one: "/proc/self/exe") with `args` after it and
// `settings` ("NAME=value") added to its environment, as case `name`, which
// prints at least the `figures` on its stdout within `seconds`
// (`copy_seconds`). The copy and whatever it starts form a process group of
// their own, killed whole at the limit; the copy dies with this process.
inline ChildCase run_child_case(const std::string& name, const std::string& program,
                                std::initializer_list<const char*> args, std::span<const Figure> figures,
                                double seconds, const std::vector<const char*>& settings = {}) {
    std::fflush(stdout);
    std::fflush(stderr);
    ChildCase result;
    // Built before the fork: the copy only execs.
    std::vector<const char*> argv{program.c_str()};
    argv.insert(argv.end(), args);
    argv.push_back(nullptr);
    std::vector<const char*> envp(settings);
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        report_failed_case(name, std::string("no pipe: ") + std::strerror(errno));
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        report_failed_case(name, std::string("no pipe: ") + std::strerror(errno));
        return result;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        report_failed_case(name, std::string("no fork: ") + std::strerror(errno));
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(program.c_str(), const_cast<char**>(argv.data()), const_cast<char**>(envp.data()));
        _exit(127);
    }
    // Set from both sides, so that the group exists before either acts on it.
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::string text;
    const bool in_time = read_until(out[0], err[0], deadline, text);
    close(out[0]);
    close(err[0]);
    if (!in_time) kill(-pid, SIGKILL);
    int status = 0;
    while (wait4(pid, &status, 0, &result.usage) < 0 && errno == EINTR) {
    }
    if (!in_time) {
        char why[64];
        std::snprintf(why, sizeof why, "timed out after %g s", seconds);
        report_failed_case(name, why);
        return result;
    }
    for (const char* at = text.c_str();;) {
        char* end = nullptr;
        const double value = std::strtod(at, &end);
        if (end == at) break;
        result.figures.push_back(value);
        at = end;
    }
    const std::string why = child_failure(status, result.figures, figures);
    result.ok = why.empty();
    if (!result.ok) report_failed_case(name, why);
    return result;
}

}  // namespace alloc_bench
