#pragma once
// Runs one benchmark case in a fresh copy of a program, so that no case
// inherits the heap, the mappings or the peak resident size of another.
//
// A case has failed when its copy dies by a signal, exits with a non-zero
// status or prints fewer figures than it should: the failure is said on
// stderr, on a line of its own starting "failed: " and naming the case, and
// the program ends with a non-zero status (`exit_status`). A failed case has
// no figures, so that it never reads as a 0 better than every peer's.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

// Why a copy that ended with `status`, having printed `got` figures, failed;
// empty when it did not.
inline std::string child_failure(int status, std::size_t got, std::size_t wanted) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    if (!WIFEXITED(status)) return "ended with wait status " + std::to_string(status);
    if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (got < wanted) {
        return "printed " + std::to_string(got) + " figures, " + std::to_string(wanted) + " expected";
    }
    return {};
}

// Runs `program` (this one: "/proc/self/exe") with `args` after it and
// `settings` ("NAME=value") added to its environment, as case `name`, which
// prints at least `figures` numbers on its stdout.
inline ChildCase run_child_case(const std::string& name, const std::string& program,
                                std::initializer_list<const char*> args, std::size_t figures,
                                const std::vector<const char*>& settings = {}) {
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
    if (pipe(out) != 0) {
        report_failed_case(name, std::string("no pipe: ") + std::strerror(errno));
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        report_failed_case(name, std::string("no fork: ") + std::strerror(errno));
        return result;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execve(program.c_str(), const_cast<char**>(argv.data()), const_cast<char**>(envp.data()));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (wait4(pid, &status, 0, &result.usage) < 0 && errno == EINTR) {
    }
    for (const char* at = text.c_str();;) {
        char* end = nullptr;
        const double value = std::strtod(at, &end);
        if (end == at) break;
        result.figures.push_back(value);
        at = end;
    }
    const std::string why = child_failure(status, result.figures.size(), figures);
    result.ok = why.empty();
    if (!result.ok) report_failed_case(name, why);
    return result;
}

}  // namespace alloc_bench
