/*
 * Checks the runtime topology built from hand-made corvath machines, including a processor listed
 * past the logical count and a machine with no nodes.
 */
#include "sorvan_scheduler/topology.hpp"

#include <gtest/gtest.h>

namespace {

using sorvan_scheduler::topology::CpuTopology;

corvath::CpuTopology machine(std::uint64_t logical, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> nodes) {
    corvath::CpuTopology t;
    t.logical_processors = logical;
    for (auto& [id, cpus] : nodes) {
        corvath::NumaNode n;
        n.id = id;
        n.cpus = cpus;
        t.nodes.push_back(n);
    }
    return t;
}

TEST(RuntimeTopology, ProcessorTable) {
    // Logical 4, node 0 on processors 0 and 1, node 1 on processors 2 and 6; processor 3 is
    // unlisted.
    const auto t = CpuTopology::from_corvath(machine(4, {{0, {0, 1}}, {1, {2, 6}}}));
    ASSERT_EQ(t.processor_nodes.size(), 7u);  // highest listed processor 6
    EXPECT_EQ(t.processor_nodes[0], 0u);
    EXPECT_EQ(t.processor_nodes[2], 1u);
    EXPECT_FALSE(t.processor_nodes[3]);
    EXPECT_EQ(t.processor_nodes[6], 1u);
    // Worker i takes processor i mod 4.
    EXPECT_EQ(t.worker_node(5), 0u);
    // Worker 6 maps to processor 2 (node 1); worker 7 maps to processor 3, which has no node.
    EXPECT_EQ(t.worker_node(6), 1u);
    EXPECT_FALSE(t.worker_node(7));
}

TEST(RuntimeTopology, NoNodesGivesNoneEverywhere) {
    // Logical 0 counts as 1, so the table has one empty entry and every worker maps to processor
    // 0.
    const auto t = CpuTopology::from_corvath(machine(0, {}));
    ASSERT_EQ(t.processor_nodes.size(), 1u);
    EXPECT_FALSE(t.worker_node(0));
    EXPECT_FALSE(t.worker_node(3));
}

}  // namespace
