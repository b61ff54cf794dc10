/*
 * Builds fake /sys and /proc contents for the topology tests. The constructor makes a unique
 * temporary directory, and file and dir create paths relative to it. node and cache write the
 * per-node and per-cache-index files under sys/devices/system, and detect runs detect_under
 * against the tree.
 */
#pragma once
// A throw-away directory tree standing in for the machine's / (its /sys and
// /proc files), removed with the object.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvath/topology.hpp"

namespace corvath::testing {

class FakeSysfs {
public:
    // mkdtemp replaces the XXXXXX suffix in place in pattern's buffer, so each object gets a
    // directory of its own.
    FakeSysfs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvath-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    // The whole tree is deleted here, and copying is deleted so that two objects never remove the
    // same directory.
    ~FakeSysfs() { std::filesystem::remove_all(root_); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // Missing parent directories are created first, then the file is overwritten with text exactly
    // as given, so callers decide whether it ends in a newline.
    void file(const std::string& rel, const std::string& text) const {
        std::filesystem::path path = std::filesystem::path(root_) / rel;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void dir(const std::string& rel) const { std::filesystem::create_directories(std::filesystem::path(root_) / rel); }
    // A null distance leaves the distance file out, for tests of a node that has none.
    void node(unsigned id, const std::string& cpulist, const char* distance) const {
        std::string base = "sys/devices/system/node/node" + std::to_string(id);
        file(base + "/cpulist", cpulist);
        if (distance != nullptr) file(base + "/distance", distance);
    }
    // The index directory is created even when every attribute is null, and only the non-null
    // attributes are written, so tests can model partial entries.
    void cache(unsigned cpu, unsigned index, const char* level, const char* size, const char* shared,
               const char* line) const {
        std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" +
                           std::to_string(index);
        dir(base);
        if (level) file(base + "/level", level);
        if (size) file(base + "/size", size);
        if (shared) file(base + "/shared_cpu_list", shared);
        if (line) file(base + "/coherency_line_size", line);
    }
    // processors is forwarded unchanged to detect_under together with the root path.
    CpuTopology detect(std::uint64_t processors) const { return corvath::topology::cpu::detect::linux::detect_under(root_, processors); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

}  // namespace corvath::testing
