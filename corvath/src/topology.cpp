/*
 * Builds the CPU topology from sysfs, along with its lookup tables. detect_under lists node
 * directories and reads each node's cpulist and distance row. It then derives a processor-to-node
 * table, a node-id-to-position table and a flat adjacency array that holds, for each node, the
 * other nodes nearest first. adjacent_nodes slices that array through node_to_index, so both must
 * come from the same nodes vector in the same order. Parsers skip malformed text instead of
 * failing, while the table builders raise a fault when a size or id limit is broken.
 */
#include "corvath/topology.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <limits>

#include "sysfs.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "support/text.hpp"

namespace corvath::law::memory {

// Every enumerator has a case; "?" comes back only for a value outside them, such as one cast from
// an out-of-range byte.
std::string_view debug_text(MemoryTier tier) noexcept {
    switch (tier) {
        case MemoryTier::Dram: return "Dram";
        case MemoryTier::Hbm: return "Hbm";
        case MemoryTier::Gddr: return "Gddr";
        case MemoryTier::HostPinned: return "HostPinned";
        case MemoryTier::Device: return "Device";
        case MemoryTier::Persistent: return "Persistent";
        case MemoryTier::Registers: return "Registers";
        case MemoryTier::SharedMem: return "SharedMem";
    }
    return "?";
}

}  // namespace corvath::law::memory

namespace corvath::topology::cpu::cpulist {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
    // One leading '+' is allowed; "+" alone, "", "-1" and text with spaces give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so value * 10 + digit never wraps: 18446744073709551615
        // parses, 18446744073709551616 gives nothing.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits on commas and keeps each part that parses, so "0-2,x,5" gives 0, 1, 2, 5.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    text = detail::trim(text);
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        // Stops at 32768 entries, also in the middle of a range, which bounds the output for any
        // input.
        if (out.size() >= kMaxCpuListEntries) break;
        if (std::size_t dash = part.find('-'); dash != std::string_view::npos) {
            auto start = parse_unsigned(part.substr(0, dash));
            auto end = parse_unsigned(part.substr(dash + 1));
            // A range must run forward and end at 32767 or below; "3-1" and "0-40000" are dropped
            // whole.
            if (start && end && *start <= *end && *end <= kMaxProcessor) {
                for (std::uint64_t p = *start; p <= *end && out.size() < kMaxCpuListEntries; ++p) {
                    out.push_back(static_cast<std::uint32_t>(p));
                }
            }
        } else if (auto one = parse_unsigned(part); one && *one <= kMaxProcessor) {
            out.push_back(static_cast<std::uint32_t>(*one));
        }
        // Only the whole text is trimmed, so in "1, 2" the part " 2" fails on its space; an empty
        // part such as the one in "1,,2" is skipped.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace corvath::topology::cpu::cpulist

namespace corvath::topology::cpu::tables {

std::vector<std::uint32_t> build_processor_to_node(
    std::uint64_t logical_processors, std::span<const std::pair<std::uint32_t, NumaNodeId>> pairs) {
    // The table covers every counted processor and every listed one. With 4 processors and a node
    // listing cpu 7, the length is 8, and slots 4 to 6 stay kNoNode.
    std::uint64_t length = std::max<std::uint64_t>(logical_processors, 1);
    for (const auto& [cpu, node] : pairs) length = std::max<std::uint64_t>(length, std::uint64_t{cpu} + 1);
    if (pairs.empty()) length = std::max<std::uint64_t>(logical_processors, 1);
    // The table is limited to 32768 slots, so a larger processor count raises a fault.
    if (length > kMaxCpuListEntries) {
        support::raise_fault(support::format(
            "invariant check failed: processor count {} exceeds maximum limit of 32768", length));
    }
    std::vector<std::uint32_t> table(length, kNoNode);
    // A processor listed by two nodes ends up on the node of the later pair.
    for (const auto& [cpu, node] : pairs) table[cpu] = node;
    return table;
}

std::vector<std::uint64_t> build_node_to_index(std::span<const NumaNode> nodes) {
    // An empty list still gives one slot, so a lookup of id 0 finds kNoIndex.
    if (nodes.empty()) return {kNoIndex};
    NumaNodeId highest = 0;
    for (const NumaNode& node : nodes) highest = std::max(highest, node.id);
    // Ids must be below 1024 and unique, or a fault is raised. The table is sized by the highest
    // id, so a lone node 5 gives six slots with only slot 5 set, to 0.
    if (highest >= kNodeIdLimit) {
        support::raise_fault(support::format(
            "invariant check failed: NUMA node ID {} exceeds maximum limit of 1024", highest));
    }
    std::vector<std::uint64_t> table(std::size_t{highest} + 1, kNoIndex);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        std::uint64_t& entry = table[nodes[k].id];
        if (entry != kNoIndex) {
            support::raise_fault(support::format(
                "invariant check failed: duplicate NUMA node ID {} found in topology", nodes[k].id));
        }
        entry = k;
    }
    return table;
}

namespace {

struct Neighbour {
    NumaNodeId id;
    std::uint32_t distance;
};

// Gathers A's neighbours into `buffer` (sized n - 1) and appends them nearest first.
void append_neighbours(std::span<const NumaNode> nodes, std::size_t a, NumaNodeId highest,
                       std::span<Neighbour> buffer, std::vector<NumaNodeId>& out) {
    const std::vector<std::uint32_t>& row = nodes[a].distances;
    // Rows are indexed by id when every id fits, by list position otherwise.
    const bool by_id = highest < row.size();
    std::size_t filled = 0;
    for (std::size_t b = 0; b < nodes.size(); ++b) {
        if (b == a) continue;
        std::size_t index = by_id ? nodes[b].id : b;
        std::uint32_t distance = index < row.size() ? row[index] : 20;
        buffer[filled++] = Neighbour{nodes[b].id, distance};
    }
    // A stable sort keeps nodes at equal distance in list order.
    std::stable_sort(buffer.begin(), buffer.begin() + filled,
                     [](const Neighbour& x, const Neighbour& y) { return x.distance < y.distance; });
    for (std::size_t i = 0; i < filled; ++i) out.push_back(buffer[i].id);
}

}  // namespace

// Returns n * (n - 1) ids, where run k holds the neighbours of nodes[k]; fewer than two nodes give
// an empty array.
std::vector<NumaNodeId> build_adjacent_nodes(std::span<const NumaNode> nodes) {
    const std::size_t n = nodes.size();
    if (n < 2) return {};
    NumaNodeId highest = 0;
    for (const NumaNode& node : nodes) highest = std::max(highest, node.id);
    std::vector<NumaNodeId> out;
    out.reserve(n * (n - 1));
    // Up to 128 nodes the scratch buffer lives on the stack; more nodes use a heap vector.
    constexpr std::size_t kFixed = 128;
    std::array<Neighbour, kFixed> fixed;
    std::vector<Neighbour> spill;
    std::span<Neighbour> buffer(fixed);
    if (n > kFixed) {
        spill.resize(n);
        buffer = spill;
    }
    for (std::size_t a = 0; a < n; ++a) append_neighbours(nodes, a, highest, buffer, out);
    return out;
}

}  // namespace corvath::topology::cpu::tables

namespace corvath::topology::cpu {

// The id maps to its position k and then to the k-th run of n - 1 entries; with 3 nodes, k = 2
// gives entries 4 and 5. The size check returns empty when adjacency does not match nodes.
std::span<const NumaNodeId> CpuTopology::adjacent_nodes(NumaNodeId id) const noexcept {
    if (id >= node_to_index.size() || node_to_index[id] == kNoIndex) return {};
    const std::uint64_t n = nodes.size();
    if (n < 2) return {};
    const std::uint64_t k = node_to_index[id];
    const std::uint64_t first = k * (n - 1);
    if (first + (n - 1) > adjacency.size()) return {};
    return std::span<const NumaNodeId>(adjacency).subspan(first, n - 1);
}

CpuTopology CpuTopology::single_node(std::uint64_t processors) {
    // Zero processors count as one. The result is node 0 holding processors 0 to n-1, with self
    // distance 10 and no neighbours.
    const std::uint64_t n = processors == 0 ? 1 : processors;
    CpuTopology topo;
    NumaNode node;
    node.id = 0;
    node.cpus.reserve(n);
    for (std::uint64_t p = 0; p < n; ++p) node.cpus.push_back(static_cast<std::uint32_t>(p));
    node.distances = {10};
    topo.nodes.push_back(std::move(node));
    topo.processor_to_node.assign(n, 0);
    topo.node_to_index = tables::build_node_to_index(topo.nodes);
    topo.adjacency = tables::build_adjacent_nodes(topo.nodes);
    topo.logical_processors = n;
    return topo;
}

CpuTopology CpuTopology::detect() {
    // The available count, or 1, sets logical_processors and the minimum length of
    // processor_to_node.
    return detect::linux::detect_under("", logical_processor_count());
}

}  // namespace corvath::topology::cpu

namespace corvath::topology::cpu::detect::linux {

namespace {

constexpr std::size_t kMaxNodeDirs = 1024;
constexpr std::size_t kMaxDistanceValues = 1024;
constexpr std::uint64_t kMaxCacheIndex = 63;
constexpr std::size_t kMaxCacheEntries = 512;

// Splits on whitespace and keeps each token that fits 32 bits, up to 1024 values; "10 21 x
// 4294967296" gives 10, 21.
std::vector<std::uint32_t> distance_row(std::string_view text) {
    std::vector<std::uint32_t> row;
    std::size_t i = 0;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    while (row.size() < kMaxDistanceValues) {
        i = text.find_first_not_of(kSpace, i);
        if (i == std::string_view::npos) break;
        std::size_t end = text.find_first_of(kSpace, i);
        std::string_view token = text.substr(i, end == std::string_view::npos ? end : end - i);
        auto value = cpulist::parse_unsigned(token);
        if (value && *value <= std::numeric_limits<std::uint32_t>::max()) {
            row.push_back(static_cast<std::uint32_t>(*value));
        }
        if (end == std::string_view::npos) break;
        i = end;
    }
    return row;
}

// Names "<prefix><n>" with n <= limit, sorted by n.
std::vector<std::pair<std::uint64_t, std::string>> numbered_entries(
    const std::vector<std::string>& names, std::string_view prefix, std::uint64_t limit) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const std::string& name : names) {
        auto n = detail::numbered_name(name, prefix);
        if (n && *n <= limit) out.emplace_back(*n, name);
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
}

// An index counts only with a level from 1 to 3, a nonzero parseable size and a non-empty
// shared_cpu_list. The line size is optional, and a line size of 0 is dropped.
std::optional<CacheLevel> read_cache_index(const std::string& dir) {
    auto level_text = detail::read_text_file(dir + "/level");
    if (!level_text) return std::nullopt;
    auto level = cpulist::parse_unsigned(detail::trim(*level_text));
    if (!level || *level < 1 || *level > 3) return std::nullopt;

    auto size_text = detail::read_text_file(dir + "/size");
    if (!size_text) return std::nullopt;
    auto size = parse_cache_size(*size_text);
    if (!size) return std::nullopt;

    auto shared_text = detail::read_text_file(dir + "/shared_cpu_list");
    if (!shared_text) return std::nullopt;
    std::vector<std::uint32_t> shared = cpulist::parse_cpu_list(*shared_text);
    if (shared.empty()) return std::nullopt;

    std::optional<std::uint64_t> line_size;
    if (auto line_text = detail::read_text_file(dir + "/coherency_line_size")) {
        auto line = cpulist::parse_unsigned(detail::trim(*line_text));
        if (line && *line > 0) line_size = line;
    }
    return CacheLevel{static_cast<std::uint32_t>(*level), *size, std::move(shared), line_size};
}

}  // namespace

// A trailing K, M or G in either case scales by a power of two, with space allowed before it:
// "32K" and "32 K" give 32768, and a bare number is bytes.
std::optional<std::uint64_t> parse_cache_size(std::string_view text) noexcept {
    text = detail::trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t multiplier = 1;
    switch (text.back()) {
        case 'K': case 'k': multiplier = std::uint64_t{1} << 10; break;
        case 'M': case 'm': multiplier = std::uint64_t{1} << 20; break;
        case 'G': case 'g': multiplier = std::uint64_t{1} << 30; break;
        default: break;
    }
    if (multiplier != 1) text = detail::trim(text.substr(0, text.size() - 1));
    auto value = cpulist::parse_unsigned(text);
    if (!value || *value == 0) return std::nullopt;
    // A product past 2^64 - 1 gives nothing, so "17179869184G" is refused.
    if (*value > std::numeric_limits<std::uint64_t>::max() / multiplier) return std::nullopt;
    return *value * multiplier;
}

std::optional<std::vector<CacheLevel>> detect_caches_under(std::string_view root) {
    const std::string cpu_dir = std::string(root) + "/sys/devices/system/cpu";
    auto cpu_names = detail::list_directory(cpu_dir);
    if (!cpu_names) return std::nullopt;
    std::vector<CacheLevel> caches;
    for (const auto& [cpu, cpu_name] : numbered_entries(*cpu_names, "cpu", kMaxProcessor)) {
        const std::string cache_dir = cpu_dir + "/" + cpu_name + "/cache";
        auto index_names = detail::list_directory(cache_dir);
        if (!index_names) continue;
        for (const auto& [index, index_name] : numbered_entries(*index_names, "index", kMaxCacheIndex)) {
            auto entry = read_cache_index(cache_dir + "/" + index_name);
            if (!entry) continue;
            // A shared cache appears under each of its processors; keep it once.
            if (std::find(caches.begin(), caches.end(), *entry) != caches.end()) continue;
            caches.push_back(std::move(*entry));
            if (caches.size() >= kMaxCacheEntries) return caches;
        }
    }
    // When no index is readable anywhere, the caches are reported as unknown rather than as an
    // empty list.
    if (caches.empty()) return std::nullopt;
    return caches;
}

CpuTopology detect_under(std::string_view root, std::uint64_t logical_processors) {
    const std::string node_dir = std::string(root) + "/sys/devices/system/node/";
    std::vector<NumaNodeId> ids;
    // An unlistable node directory leaves ids empty. Only names of the form "node" plus a number
    // below 1024 count, and at most 1024 names are kept.
    if (auto names = detail::list_directory(node_dir)) {
        for (const std::string& name : *names) {
            if (ids.size() >= kMaxNodeDirs) break;
            if (!support::is_valid_utf8(name)) continue;
            auto id = detail::numbered_name(name, "node");
            if (id && *id < kNodeIdLimit) ids.push_back(static_cast<NumaNodeId>(*id));
        }
    }
    std::sort(ids.begin(), ids.end());
    // With no usable node directory, detection falls back to one node that holds every counted
    // processor.
    if (ids.empty()) return CpuTopology::single_node(logical_processors);

    CpuTopology topo;
    std::vector<std::pair<std::uint32_t, NumaNodeId>> pairs;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const NumaNodeId id = ids[i];
        NumaNode node;
        node.id = id;
        // A missing cpulist still yields the node, with no processors.
        if (auto text = detail::read_text_file(support::format("{}/node{}/cpulist", node_dir, id))) {
            node.cpus = cpulist::parse_cpu_list(*text);
        }
        for (std::uint32_t cpu : node.cpus) pairs.emplace_back(cpu, id);
        if (auto text = detail::read_text_file(support::format("{}/node{}/distance", node_dir, id))) {
            node.distances = distance_row(*text);
        } else {
            // An unreadable distance file gets a row built by list position, with 10 for the node
            // itself and 20 for the others; the second of three nodes gets 20 10 20.
            node.distances.assign(ids.size(), 20);
            node.distances[i] = 10;
        }
        topo.nodes.push_back(std::move(node));
    }
    topo.logical_processors = logical_processors;
    topo.processor_to_node = tables::build_processor_to_node(logical_processors, pairs);
    topo.node_to_index = tables::build_node_to_index(topo.nodes);
    topo.adjacency = tables::build_adjacent_nodes(topo.nodes);
    topo.caches = detect_caches_under(root);
    return topo;
}

}  // namespace corvath::topology::cpu::detect::linux

namespace corvath::topology::cpu::cache::linux {

std::optional<std::vector<CacheLevel>> detect_caches() { return detect::linux::detect_caches_under(""); }

}  // namespace corvath::topology::cpu::cache::linux
