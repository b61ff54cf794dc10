/*
 * Lists each thread of the process by reading its name from /proc/self/task/<id>/comm, a
 * Linux-only path; threads_named_with counts names that start with a prefix, which the tests use
 * to see workers appear and get joined.
 */
#pragma once
// Names of the process's threads, as the kernel keeps them.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvan_executor::testing {

inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

inline int threads_named_with(const std::string& prefix) {
    int count = 0;
    for (const auto& name : thread_names()) count += name.rfind(prefix, 0) == 0;
    return count;
}

}  // namespace sorvan_executor::testing
