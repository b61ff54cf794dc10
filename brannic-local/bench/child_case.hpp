#pragma once
// Runs one benchmark case in a fresh copy of a program, so that no case
// inherits the heap, the mappings or the peak resident size of another.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace alloc_bench {

struct ChildCase {
    bool ok = false;     // exited with status 0
    std::string output;  // what it printed, up to 127 bytes
    rusage usage{};      // its resources, the peak resident size among them
};

// `program` (this one: "/proc/self/exe") with `args` after it.
inline ChildCase run_child_case(const char* program, std::initializer_list<const char*> args) {
    std::fflush(stdout);
    ChildCase result;
    int out[2];
    if (pipe(out) != 0) return result;
    std::vector<const char*> argv{program};
    argv.insert(argv.end(), args);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(program, const_cast<char**>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    char text[128] = {};
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof text && (n = read(out[0], text + got, sizeof text - 1 - got)) > 0;) got += n;
    close(out[0]);
    int status = 0;
    wait4(pid, &status, 0, &result.usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.output.assign(text, got);
    return result;
}

}  // namespace alloc_bench
