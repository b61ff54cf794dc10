/*
 * Counts the processors the process may run on: the affinity mask size, lowered to the cgroup
 * quota read under the live root; a zero from either source is reported as unknown, and
 * logical_processor_count then falls back to 1.
 */
#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvath/topology.hpp"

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

}  // namespace

std::optional<std::uint64_t> available_processor_count() {
    std::uint64_t count = affinity_count();
    if (count == 0) return std::nullopt;
    if (auto limit = detect::linux::cgroup_cpu_limit_under("")) count = std::min(count, *limit);
    if (count == 0) return std::nullopt;
    return count;
}

std::uint64_t logical_processor_count() { return available_processor_count().value_or(1); }

}  // namespace corvath::topology::cpu
