#pragma once
// The machine as sysfs describes it: NUMA nodes with their processors and
// distance rows, the processors' caches, and the lookup tables built from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvath/law.hpp"

namespace corvath::topology::types::cpu {

struct NumaNode {
    law::identity::NumaNodeId id = 0;
    std::vector<std::uint32_t> cpus;       // file order, duplicates kept
    std::vector<std::uint32_t> distances;  // as read, or generated when unreadable

    bool operator==(const NumaNode&) const = default;
};

struct CacheLevel {
    std::uint32_t level = 0;  // 1, 2 or 3
    std::uint64_t size_bytes = 0;
    std::vector<std::uint32_t> shared_cpus;  // never empty
    std::optional<std::uint64_t> line_size;

    bool operator==(const CacheLevel&) const = default;
};

}  // namespace corvath::topology::types::cpu

namespace corvath::topology::cpu {

using law::identity::NumaNodeId;
using types::cpu::CacheLevel;
using types::cpu::NumaNode;

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};
inline constexpr std::uint32_t kMaxProcessor = 32767;
inline constexpr std::size_t kMaxCpuListEntries = 32768;
inline constexpr std::uint32_t kNodeIdLimit = 1024;

struct CpuTopology {
    std::vector<NumaNode> nodes;                  // ascending id
    std::vector<std::uint32_t> processor_to_node;  // kNoNode where no node lists it
    std::vector<std::uint64_t> node_to_index;      // kNoIndex where no node has the id
    std::vector<NumaNodeId> adjacency;            // n * (n - 1), nearest first per node
    std::uint64_t logical_processors = 1;
    std::optional<std::vector<CacheLevel>> caches;

    // Reads the live sysfs tree; never fails (unreadable means absent).
    static CpuTopology detect();
    // One node 0 holding processors 0..n-1 (n = 0 counts as 1).
    static CpuTopology single_node(std::uint64_t processors);

    // The other nodes of `id`, nearest first; empty for an unknown id.
    std::span<const NumaNodeId> adjacent_nodes(NumaNodeId id) const noexcept;

    bool operator==(const CpuTopology&) const = default;
};

// Processors available to the process: affinity mask, capped by a cgroup CPU
// quota; nothing when the platform cannot tell.
std::optional<std::uint64_t> available_processor_count();

// available_processor_count(), or 1 when the platform cannot tell.
std::uint64_t logical_processor_count();

}  // namespace corvath::topology::cpu

namespace corvath::topology::cpu::cpulist {

// The Linux cpulist format ("0-3,8,10-11"); never fails, skips bad parts.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text);

// An unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

}  // namespace corvath::topology::cpu::cpulist

namespace corvath::topology::cpu::tables {

std::vector<std::uint32_t> build_processor_to_node(
    std::uint64_t logical_processors, std::span<const std::pair<std::uint32_t, NumaNodeId>> pairs);
std::vector<std::uint64_t> build_node_to_index(std::span<const NumaNode> nodes);
std::vector<NumaNodeId> build_adjacent_nodes(std::span<const NumaNode> nodes);

}  // namespace corvath::topology::cpu::tables

namespace corvath::topology::cpu::detect::linux {

// The readers behind CpuTopology::detect with the file-system root injectable,
// so that fake trees can stand in for /sys. `root` is prefixed verbatim.
CpuTopology detect_under(std::string_view root, std::uint64_t logical_processors);
std::optional<std::vector<CacheLevel>> detect_caches_under(std::string_view root);
// Whole processors that the process's control groups grant it (the tightest
// cgroup v2 "cpu.max" from its group up, or the v1 cpu controller's quota),
// read from root's /proc/self/cgroup and /sys/fs/cgroup; at least 1 when
// limited, nothing when unlimited or unreadable.
std::optional<std::uint64_t> cgroup_cpu_limit_under(std::string_view root);

// A cache "size" file's text ("32K", "8m", "1 G") in bytes; nothing for 0,
// overflow or a malformed number.
std::optional<std::uint64_t> parse_cache_size(std::string_view text) noexcept;

}  // namespace corvath::topology::cpu::detect::linux

namespace corvath::topology::cpu::cache::linux {

std::optional<std::vector<CacheLevel>> detect_caches();

}  // namespace corvath::topology::cpu::cache::linux

namespace corvath::topology::gpu {

struct GpuTopology {
    law::memory::MemoryTier memory_tier = law::memory::MemoryTier::Dram;
    std::uint32_t min_subgroup_size = 0;
    std::uint64_t memory_bytes = 0;
    std::uint32_t compute_units = 0;
};

using GpuTopologyHandle = std::shared_ptr<const GpuTopology>;

}  // namespace corvath::topology::gpu

namespace corvath {
using topology::cpu::CpuTopology;
using topology::cpu::available_processor_count;
using topology::cpu::logical_processor_count;
using topology::gpu::GpuTopology;
using topology::types::cpu::CacheLevel;
using topology::types::cpu::NumaNode;
}  // namespace corvath
