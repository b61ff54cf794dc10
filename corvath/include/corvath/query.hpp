#pragma once
// Where the calling thread runs: one getcpu call, and the node kept per thread.

#include <cstdint>
#include <optional>

#include "corvath/law.hpp"

namespace corvath::query::platform {

struct CpuLocality {
    std::uint32_t cpu;
    law::identity::NumaNodeId node;
};

// Nothing when getcpu fails or reports a processor >= 32768 or a node >= 1024.
std::optional<CpuLocality> query_cpu_locality_os() noexcept;

// The range check applied to a getcpu answer.
std::optional<CpuLocality> checked_locality(unsigned cpu, unsigned node) noexcept;

}  // namespace corvath::query::platform

namespace corvath::query::cache {

// The thread's node: 0 (no node) until first asked, then kept. Hot and tiny,
// so initial-exec: the library lives inside a dlopen'ed module but the word
// fits the static TLS surplus.
struct CachedNode {
    std::uint32_t node;
    bool present;
};
extern thread_local constinit CachedNode CACHED_NODE __attribute__((tls_model("initial-exec")));

// The calling thread's node id, queried once and then cached.
inline law::identity::NumaNodeId current_numa_node() noexcept;

// Overwrites the thread's cached node (the allocator's pool search refreshes
// it; tests use it to place a thread on another node).
inline void store_cached_node(law::identity::NumaNodeId node) noexcept {
    CACHED_NODE = CachedNode{node, true};
}

law::identity::NumaNodeId query_and_cache_node() noexcept;

inline law::identity::NumaNodeId current_numa_node() noexcept {
    CachedNode cached = CACHED_NODE;
    if (cached.present) [[likely]] return cached.node;
    return query_and_cache_node();
}

}  // namespace corvath::query::cache

namespace corvath {
using query::cache::current_numa_node;
using query::platform::query_cpu_locality_os;
}  // namespace corvath
