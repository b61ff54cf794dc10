/*
 * Tests CPU topology detection and its helpers: the cpu-list and cache-size parsers, detect_under
 * on FakeSysfs trees with and without NUMA nodes, the table builders' size limits, cache
 * enumeration, the per-thread node cache, and detection on the live machine. Node-table cases
 * compare distances, neighbour order, the processor-to-node table and the node-to-index table for
 * each scenario.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvath/query.hpp"
#include "corvath/topology.hpp"
#include "fake_sysfs.hpp"
#include "support/fault.hpp"

namespace {

using corvath::CacheLevel;
using corvath::CpuTopology;
using corvath::topology::cpu::kNoIndex;
using corvath::topology::cpu::kNoNode;
using corvath::topology::cpu::cpulist::parse_cpu_list;
using corvath::topology::cpu::detect::linux::detect_under;
using corvath::topology::cpu::detect::linux::parse_cache_size;
using U32s = std::vector<std::uint32_t>;
using corvath::testing::FakeSysfs;

// Collects each node's adjacent_nodes run in node order, so a case can compare the whole neighbour
// table as one nested vector.
std::vector<std::vector<std::uint32_t>> neighbour_lists(const CpuTopology& topo) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& node : topo.nodes) {
        auto run = topo.adjacent_nodes(node.id);
        out.emplace_back(run.begin(), run.end());
    }
    return out;
}

TEST(CpuList, ParsesTheKernelFormat) {
    struct Case {
        const char* text;
        U32s expected;
    };
    // These expectations pin down the parser's rules. The whole string is trimmed, but not each
    // part. A reversed or oversized range drops the whole part, and ids above 32767, negatives and
    // trailing junk are rejected. A leading plus is accepted, and duplicates and written order are
    // kept.
    const Case cases[] = {
        {" 0-3,8,10-11 ", {0, 1, 2, 3, 8, 10, 11}},
        {"3-1", {}},
        {"0-40000", {}},
        {"5, 6", {5}},  // parts are not trimmed one by one
        {"", {}},
        {",,7,", {7}},
        {"+2-+3,+9", {2, 3, 9}},
        {"1-2-3,4", {4}},
        {"-1,x,1x,32767,32768", {32767}},
        {"2,2,1", {2, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cpu_list(c.text), c.expected) << '"' << c.text << '"';

    // The range 0-32767 already yields 32768 entries, so the trailing 0 is not appended: the
    // result stays at 32768 entries and the last one is 32767.
    U32s full = parse_cpu_list("0-32767,0");
    ASSERT_EQ(full.size(), 32768u);
    EXPECT_EQ(full.back(), 32767u);
}

TEST(CacheSize, SuffixesAndRejections) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    // The suffixes K, M and G, in either case and after optional spaces, multiply by 1024, 1024²
    // and 1024³. Zero, a bare suffix, a two-letter suffix, a negative number and a product that
    // overflows 64 bits all give nullopt.
    const Case cases[] = {
        {"32K\n", 32768},      {"8m", 8388608},   {"1 G", 1073741824}, {"512", 512},
        {"0K", std::nullopt},  {"K", std::nullopt}, {"12KB", std::nullopt},
        {"18446744073709551615K", std::nullopt}, {"-1K", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cache_size(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Detect, TreesWithoutNodesGiveOneNode) {
    // Two trees must give the same single-node result: an empty one, and one whose node
    // directories have no id, the id 1024 or a non-numeric id.
    for (bool with_dir : {false, true}) {
        FakeSysfs sys;
        if (with_dir) {
            sys.file("sys/devices/system/node/online", "0\n");
            sys.dir("sys/devices/system/node/node");
            sys.dir("sys/devices/system/node/node1024");
            sys.dir("sys/devices/system/node/nodeX");
        }
        sys.cache(0, 0, "1", "32K", "0", "64");  // ignored on this path
        CpuTopology topo = sys.detect(3);
        EXPECT_EQ(topo, CpuTopology::single_node(3));
        ASSERT_EQ(topo.nodes.size(), 1u);
        EXPECT_EQ(topo.nodes[0].cpus, (U32s{0, 1, 2}));
        EXPECT_EQ(topo.nodes[0].distances, U32s{10});
        EXPECT_EQ(topo.processor_to_node, (U32s{0, 0, 0}));
        EXPECT_EQ(topo.node_to_index, std::vector<std::uint64_t>{0});
        EXPECT_TRUE(topo.adjacency.empty());
        EXPECT_FALSE(topo.caches.has_value());
    }
    // Even with zero processors, single_node reports one logical processor.
    EXPECT_EQ(CpuTopology::single_node(0).logical_processors, 1u);
}

TEST(Detect, NodeTables) {
    struct NodeSpec {
        unsigned id;
        const char* cpulist;
        const char* distance;  // null: no distance file
    };
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes;
        std::uint64_t processors;
        std::vector<U32s> distances;
        std::vector<U32s> neighbours;
        U32s processor_to_node;
        std::vector<std::uint64_t> node_to_index;
    };
    // X and N mark slots in node_to_index and processor_to_node that refer to no node.
    constexpr std::uint64_t X = kNoIndex;
    constexpr std::uint32_t N = kNoNode;
    // node_to_index has one slot for every id up to the largest, holding that node's position, so
    // ids 0 and 2 give {0, X, 1}. In the generated-distance case, node 1 gets 10 to itself and 20
    // to the others. Node 5 keeps only 12 and 14, the values that parse from its row.
    const Case cases[] = {
        {"ids 0 and 2 with short rows are indexed by position",
         {{0, "0-1", "10 21"}, {2, "2-3", "21 10"}}, 4,
         {{10, 21}, {21, 10}}, {{2}, {0}}, {0, 0, 2, 2}, {0, X, 1}},
        {"ascending distances",
         {{0, "0", "10 20 30 40"}, {1, "1", "20 10 20 30"}, {2, "2", "30 20 10 20"}, {3, "3", "40 30 20 10"}},
         4, {{10, 20, 30, 40}, {20, 10, 20, 30}, {30, 20, 10, 20}, {40, 30, 20, 10}},
         {{1, 2, 3}, {0, 2, 3}, {1, 3, 0}, {2, 1, 0}}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"ties keep ascending id",
         {{0, "0", "10 30 20 20"}, {1, "1", "30 10 30 30"}, {2, "2", "20 30 10 20"}, {3, "3", "20 30 20 10"}},
         4, {{10, 30, 20, 20}, {30, 10, 30, 30}, {20, 30, 10, 20}, {20, 30, 20, 10}},
         {{2, 3, 1}, {0, 2, 3}, {0, 3, 1}, {0, 2, 1}}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"missing distance file is generated",
         {{0, "0", "10 25 25"}, {1, "1", nullptr}, {5, "2", "junk +12 x 14"}}, 2,
         {{10, 25, 25}, {20, 10, 20}, {12, 14}}, {{1, 5}, {0, 5}, {0, 1}}, {0, 1, 5}, {0, 1, X, X, X, 2}},
        {"a processor under two nodes goes to the later one; unlisted ones to none",
         {{0, "0-2", "10 20"}, {1, "2,6", "20 10"}}, 4,
         {{10, 20}, {20, 10}}, {{1}, {0}}, {0, 0, 1, N, N, N, 1}, {0, 1}},
        {"unreadable cpulist gives no processors",
         {{0, "\xff\xfe", "10 20"}, {1, "0-1", "20 10"}}, 2,
         {{10, 20}, {20, 10}}, {{1}, {0}}, {1, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sys;
        for (const NodeSpec& n : c.nodes) sys.node(n.id, n.cpulist, n.distance);
        // possible lists ids 0 to 7, but the node count still follows the node directories that
        // exist.
        sys.file("sys/devices/system/node/possible", "0-7\n");
        CpuTopology topo = sys.detect(c.processors);
        std::vector<U32s> distances;
        for (const auto& node : topo.nodes) distances.push_back(node.distances);
        EXPECT_EQ(distances, c.distances);
        EXPECT_EQ(neighbour_lists(topo), c.neighbours);
        EXPECT_EQ(topo.processor_to_node, c.processor_to_node);
        EXPECT_EQ(topo.node_to_index, c.node_to_index);
        // Each node lists every other node as adjacent, so there are n(n - 1) entries in all.
        EXPECT_EQ(topo.adjacency.size(), c.nodes.size() * (c.nodes.size() - 1));
        EXPECT_EQ(topo.logical_processors, c.processors);
        EXPECT_FALSE(topo.caches.has_value());
    }
}

// Ids that are not nodes, whether in the gap (1), above the largest (4) or far out of range, give
// an empty run rather than an error.
TEST(Detect, AdjacentNodesOfUnknownIdsAreEmpty) {
    FakeSysfs sys;
    sys.node(0, "0", "10 20");
    sys.node(3, "1", "20 10");
    CpuTopology topo = sys.detect(2);
    EXPECT_EQ(topo.adjacent_nodes(0).size(), 1u);
    EXPECT_TRUE(topo.adjacent_nodes(1).empty());
    EXPECT_TRUE(topo.adjacent_nodes(4).empty());
    EXPECT_TRUE(topo.adjacent_nodes(4000000000u).empty());
}

// node+1 is read as id 1, so an optional plus is accepted. Adding node01, which also reads as 1,
// gives two directories with the same id, and detection must then throw InternalFault.
TEST(Detect, NodeNamesTakeOptionalPlusAndDuplicatesFault) {
    FakeSysfs sys;
    sys.node(0, "0", "10 20");
    sys.dir("sys/devices/system/node/node+1");
    sys.file("sys/devices/system/node/node+1/cpulist", "1");
    EXPECT_EQ(sys.detect(2).node_to_index, (std::vector<std::uint64_t>{0, 1}));
    sys.dir("sys/devices/system/node/node01");
    EXPECT_THROW(sys.detect(2), support::InternalFault);
}

// Processor tables hold at most 32768 processors and node tables ids up to 1023, and one past
// either limit throws. With zero processors or no nodes, the table still has one entry, kNoNode or
// kNoIndex.
TEST(Tables, LimitsAreInternalFaults) {
    using namespace corvath::topology::cpu::tables;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> none;
    EXPECT_EQ(build_processor_to_node(32768, none).size(), 32768u);
    EXPECT_THROW(build_processor_to_node(32769, none), support::InternalFault);
    EXPECT_EQ(build_processor_to_node(0, none), U32s{kNoNode});
    std::vector<corvath::NumaNode> nodes{{1023, {}, {}}};
    EXPECT_EQ(build_node_to_index(nodes).size(), 1024u);
    nodes[0].id = 1024;
    EXPECT_THROW(build_node_to_index(nodes), support::InternalFault);
    EXPECT_EQ(build_node_to_index({}), std::vector<std::uint64_t>{kNoIndex});
}

// 130 nodes with distance 10 + |id - j| lie on a line. The adjacency holds one row of n - 1
// entries per node, so node 64's row starts at offset 64 × 129.
TEST(Tables, ManyNodesTakeTheSpillPathWithTheSameOrder) {
    std::vector<corvath::NumaNode> nodes;
    const std::uint32_t n = 130;
    for (std::uint32_t id = 0; id < n; ++id) {
        corvath::NumaNode node{id, {}, {}};
        for (std::uint32_t j = 0; j < n; ++j) node.distances.push_back(id == j ? 10 : 10 + (id > j ? id - j : j - id));
        nodes.push_back(node);
    }
    auto adjacency = corvath::topology::cpu::tables::build_adjacent_nodes(nodes);
    ASSERT_EQ(adjacency.size(), std::size_t{n} * (n - 1));
    // Node 64's nearest are 63 and 65 (tie, ascending id), then 62 and 66.
    const std::uint32_t* row = adjacency.data() + 64 * (n - 1);
    EXPECT_EQ((U32s{row, row + 4}), (U32s{63, 65, 62, 66}));
}

// Every cpu lists L1, L2 and L3 at indices 0, 2 and 3, and index 1 holds a different broken entry
// for each cpu. The expected list shows entries in cpu-then-index order, with an L2 or L3 shared
// by several cpus listed once. Entries with level 4, zero size, an empty shared list, an index
// above 63 or no level file are dropped, as are the cpufreq and cpu9 directories.
TEST(Detect, Caches) {
    FakeSysfs sys;
    sys.node(0, "0-3", "10");
    const char* l3 = "0-3";
    for (unsigned cpu = 0; cpu < 4; ++cpu) {
        std::string pair = cpu < 2 ? "0-1" : "2-3";
        std::string self = std::to_string(cpu);
        sys.cache(cpu, 0, "1", "32K", self.c_str(), "64");
        sys.cache(cpu, 2, "2", "1 M", pair.c_str(), nullptr);
        sys.cache(cpu, 3, "3", "8m", l3, "64");
    }
    sys.cache(0, 1, "4", "32K", "0", "64");        // level 4
    sys.cache(1, 1, "1", "0K", "1", "64");         // zero size
    sys.cache(2, 1, "1", "32K", "", "64");         // empty shared list
    sys.cache(3, 1, "1", "32K", "3", "0");         // line size 0 is absent, entry kept
    sys.cache(3, 64, "1", "64K", "3", "64");       // index above 63
    sys.cache(3, 4, nullptr, "64K", "3", "64");    // no level file
    sys.dir("sys/devices/system/cpu/cpufreq");
    sys.dir("sys/devices/system/cpu/cpu9");        // no cache directory
    CpuTopology topo = sys.detect(4);
    ASSERT_TRUE(topo.caches.has_value());
    // Index 0 and index 1 of cpu 3 both appear even though they differ only in line size, and a
    // missing or zero line size comes out as nullopt.
    const std::vector<CacheLevel> expected{
        {1, 32768, {0}, 64},        {2, 1048576, {0, 1}, std::nullopt}, {3, 8388608, {0, 1, 2, 3}, 64},
        {1, 32768, {1}, 64},        {1, 32768, {2}, 64},
        {2, 1048576, {2, 3}, std::nullopt}, {1, 32768, {3}, 64},         {1, 32768, {3}, std::nullopt},
    };
    EXPECT_EQ(*topo.caches, expected);
}

// The first argument is accepted up to 32767 and the second up to 1023, and one past either limit
// gives nullopt.
TEST(Query, LocalityRangeChecks) {
    using corvath::query::platform::checked_locality;
    EXPECT_TRUE(checked_locality(32767, 1023).has_value());
    EXPECT_FALSE(checked_locality(32768, 0).has_value());
    EXPECT_FALSE(checked_locality(0, 1024).has_value());
}

// store_cached_node overrides what current_numa_node returns on this thread. The original value is
// stored back afterwards so that later tests on the same thread see the real node.
TEST(Query, NodeIsCachedPerThreadUntilStored) {
    auto first = corvath::current_numa_node();
    EXPECT_LT(first, 1024u);
    corvath::query::cache::store_cached_node(7);
    EXPECT_EQ(corvath::current_numa_node(), 7u);
    corvath::query::cache::store_cached_node(first);
}

// This runs on the real machine, so it checks only relations that hold anywhere. For example,
// processor_to_node may be longer than the processor count.
TEST(Topology, LiveMachineIsConsistent) {
    CpuTopology topo = CpuTopology::detect();
    ASSERT_FALSE(topo.nodes.empty());
    EXPECT_GE(topo.processor_to_node.size(), topo.logical_processors);
    EXPECT_EQ(topo.logical_processors, corvath::logical_processor_count());
    EXPECT_GE(topo.logical_processors, 1u);
}

}  // namespace
