#include <gtest/gtest.h>

#include "corvath/query.hpp"
#include "corvath/topology.hpp"

namespace {

TEST(Topology, LiveMachineIsConsistent) {
    corvath::CpuTopology topo = corvath::CpuTopology::detect();
    ASSERT_FALSE(topo.nodes.empty());
    EXPECT_GE(topo.processor_to_node.size(), topo.logical_processors);
    EXPECT_EQ(topo.logical_processors, corvath::logical_processor_count());
    EXPECT_LT(corvath::current_numa_node(), 1024u);
}

}  // namespace
