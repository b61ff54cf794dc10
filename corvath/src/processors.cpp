#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvath/topology.hpp"
#include "sysfs.hpp"

namespace corvath::topology::cpu {

namespace {

std::uint64_t affinity_count() {
    // The mask grows until the kernel accepts it, for machines past 1024 CPUs.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::uint64_t>(count) : 0;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// Whole processors granted by "quota period" (cgroup v2 cpu.max) or a
// v1 quota/period pair; nothing when unlimited or unreadable.
std::optional<std::uint64_t> quota_cpus(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    std::uint64_t cpus = static_cast<std::uint64_t>(quota / period);
    return cpus == 0 ? 1 : cpus;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    text = detail::trim(text);
    bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    auto value = cpulist::parse_unsigned(text);
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

std::optional<std::uint64_t> cgroup_v2_limit(std::string path) {
    std::optional<std::uint64_t> limit;
    // The tightest quota on the way from the process's group to the root.
    for (;;) {
        if (auto text = detail::read_text_file("/sys/fs/cgroup" + path + "/cpu.max")) {
            std::string_view body = detail::trim(*text);
            std::size_t space = body.find(' ');
            if (space != std::string_view::npos && body.substr(0, space) != "max") {
                auto quota = parse_signed(body.substr(0, space));
                auto period = parse_signed(body.substr(space + 1));
                if (quota && period) {
                    if (auto cpus = quota_cpus(*quota, *period)) limit = limit ? std::min(*limit, *cpus) : *cpus;
                }
            }
        }
        if (path.empty() || path == "/") break;
        std::size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return limit;
}

std::optional<std::uint64_t> cgroup_v1_limit(const std::string& path) {
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        auto quota_text = detail::read_text_file(std::string(mount) + path + "/cpu.cfs_quota_us");
        auto period_text = detail::read_text_file(std::string(mount) + path + "/cpu.cfs_period_us");
        if (!quota_text || !period_text) continue;
        auto quota = parse_signed(*quota_text);
        auto period = parse_signed(*period_text);
        if (quota && period) return quota_cpus(*quota, *period);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> cgroup_limit() {
    auto groups = detail::read_text_file("/proc/self/cgroup");
    if (!groups) return std::nullopt;
    std::string_view rest = *groups;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // "hierarchy:controllers:path"
        std::size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        std::size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path(line.substr(c2 + 1));
        if (line.substr(0, c1) == "0" && controllers.empty()) {
            if (auto limit = cgroup_v2_limit(path)) return limit;
        } else {
            std::string_view list = controllers;
            bool has_cpu = false;
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                if (list.substr(0, comma) == "cpu") has_cpu = true;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (has_cpu) {
                if (auto limit = cgroup_v1_limit(path)) return limit;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> available_processor_count() {
    std::uint64_t count = affinity_count();
    if (count == 0) return std::nullopt;
    if (auto limit = cgroup_limit()) count = std::min(count, *limit);
    if (count == 0) return std::nullopt;
    return count;
}

std::uint64_t logical_processor_count() { return available_processor_count().value_or(1); }

}  // namespace corvath::topology::cpu
