#pragma once
// The runtime's view of the machine: the NUMA node of each processor index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvath/topology.hpp"

namespace sorvan_scheduler::topology {

struct CpuTopology {
    // Entry p: the node of processor p, or none. Its length is the largest of
    // the highest processor index with a node + 1, the logical processor
    // count and 1.
    std::vector<std::optional<std::uint32_t>> processor_nodes;
    std::uint64_t logical_processors = 1;

    static CpuTopology from_corvath(const corvath::CpuTopology& topology);

    // The node of worker i: processor i mod the logical processor count.
    std::optional<std::uint32_t> worker_node(std::size_t worker) const noexcept;
};

}  // namespace sorvan_scheduler::topology
