/*
 * Builds the processor-to-node table from a corvath topology and maps workers onto it round-robin
 * over the logical processors.
 */
#include "sorvan_scheduler/topology.hpp"

#include <algorithm>

namespace sorvan_scheduler::topology {

CpuTopology CpuTopology::from_corvath(const corvath::CpuTopology& topology) {
    CpuTopology out;
    // A count of 0 becomes 1, so the modulo in worker_node never divides by zero.
    out.logical_processors = std::max<std::uint64_t>(topology.logical_processors, 1);
    std::size_t length = static_cast<std::size_t>(out.logical_processors);
    for (const auto& node : topology.nodes) {
        // The table reaches the highest listed processor even past the logical count: logical 4
        // with processor 6 listed gives 7 entries.
        for (std::uint32_t cpu : node.cpus) length = std::max<std::size_t>(length, std::size_t{cpu} + 1);
    }
    out.processor_nodes.assign(length, std::nullopt);
    for (const auto& node : topology.nodes) {
        for (std::uint32_t cpu : node.cpus) {
            // The first node that lists a processor keeps it.
            if (!out.processor_nodes[cpu]) out.processor_nodes[cpu] = node.id;
        }
    }
    return out;
}

std::optional<std::uint32_t> CpuTopology::worker_node(std::size_t worker) const noexcept {
    const std::size_t p = worker % static_cast<std::size_t>(logical_processors);
    return p < processor_nodes.size() ? processor_nodes[p] : std::nullopt;
}

}  // namespace sorvan_scheduler::topology
