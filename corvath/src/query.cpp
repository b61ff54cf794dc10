/*
 * Asks the kernel through the raw getcpu system call which processor and node the thread is on,
 * rejecting answers outside the ranges the topology tables accept, and fills the per-thread node
 * cache on first use.
 */
#include "corvath/query.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace corvath::query::platform {

std::optional<CpuLocality> checked_locality(unsigned cpu, unsigned node) noexcept {
    if (cpu >= 32768 || node >= 1024) return std::nullopt;
    return CpuLocality{cpu, node};
}

std::optional<CpuLocality> query_cpu_locality_os() noexcept {
    unsigned cpu = 0;
    unsigned node = 0;
    // The third getcpu argument is passed as null.
    if (::syscall(SYS_getcpu, &cpu, &node, nullptr) != 0) return std::nullopt;
    return checked_locality(cpu, node);
}

}  // namespace corvath::query::platform

namespace corvath::query::cache {

thread_local constinit CachedNode CACHED_NODE __attribute__((tls_model("initial-exec"))) = {0, false};

law::identity::NumaNodeId query_and_cache_node() noexcept {
    auto locality = platform::query_cpu_locality_os();
    // A failed or out-of-range query is cached as node 0, so the thread does not ask again.
    law::identity::NumaNodeId node = locality ? locality->node : 0;
    store_cached_node(node);
    return node;
}

}  // namespace corvath::query::cache
