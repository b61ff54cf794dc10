/*
 * Works out how many whole processors the process's control groups allow. cgroup_cpu_limit_under
 * reads root's /proc/self/cgroup line by line. A "0::path" line goes to cgroup_v2_limit, which
 * walks cpu.max files from that group up to the hierarchy root. A line whose controller list names
 * "cpu" goes to cgroup_v1_limit, which tries two v1 mount points. Both turn quota and period into
 * processors through quota_cpus, the first line that yields a limit wins, and every path is
 * prefixed by the injected root so fake trees can stand in for the live system.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvath/topology.hpp"
#include "sysfs.hpp"

namespace corvath::topology::cpu::detect::linux {

namespace {

// Whole processors granted by "quota period" (cgroup v2 cpu.max) or a
// v1 quota/period pair; nothing when unlimited or unreadable.
std::optional<std::uint64_t> quota_cpus(std::int64_t quota, std::int64_t period) {
    // A non-positive quota or period, such as the -1 that an unlimited v1 cfs_quota_us holds,
    // means no limit rather than zero processors.
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Integer division rounds down and a fractional grant is raised to one: 150000 over 100000
    // gives 1, and 50000 over 100000 gives 0 and so 1.
    std::uint64_t cpus = static_cast<std::uint64_t>(quota / period);
    return cpus == 0 ? 1 : cpus;
}

// Accepts one '-' before what parse_unsigned takes; magnitudes above INT64_MAX are refused, so
// "-9223372036854775808" yields nothing.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    text = detail::trim(text);
    bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    auto value = cpulist::parse_unsigned(text);
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

std::optional<std::uint64_t> cgroup_v2_limit(std::string_view root, std::string path) {
    std::optional<std::uint64_t> limit;
    // The tightest quota on the way from the process's group to the root.
    for (;;) {
        // Each level reads root/sys/fs/cgroup<path>/cpu.max; a missing or unreadable file just
        // moves on to the parent.
        if (auto text = detail::read_text_file(std::string(root) + "/sys/fs/cgroup" + path + "/cpu.max")) {
            std::string_view body = detail::trim(*text);
            std::size_t space = body.find(' ');
            // The body must be "quota period"; a "max" quota or a body without a space adds
            // nothing.
            if (space != std::string_view::npos && body.substr(0, space) != "max") {
                auto quota = parse_signed(body.substr(0, space));
                auto period = parse_signed(body.substr(space + 1));
                if (quota && period) {
                    // Keeps the smallest grant seen so far, so 4 at the group and 2 at its parent
                    // gives 2.
                    if (auto cpus = quota_cpus(*quota, *period)) limit = limit ? std::min(*limit, *cpus) : *cpus;
                }
            }
        }
        // Climbs one component per pass: "/a/b" becomes "/a", then "/a" becomes the empty string,
        // whose top-level cpu.max is read before the loop stops.
        if (path.empty() || path == "/") break;
        std::size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return limit;
}

// Tries the combined cpu,cpuacct mount first, then a plain cpu mount. The first directory with
// both files parseable decides, even when its quota means unlimited.
std::optional<std::uint64_t> cgroup_v1_limit(std::string_view root, const std::string& path) {
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        const std::string dir = std::string(root) + mount + path;
        auto quota_text = detail::read_text_file(dir + "/cpu.cfs_quota_us");
        auto period_text = detail::read_text_file(dir + "/cpu.cfs_period_us");
        if (!quota_text || !period_text) continue;
        auto quota = parse_signed(*quota_text);
        auto period = parse_signed(*period_text);
        if (quota && period) return quota_cpus(*quota, *period);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_limit_under(std::string_view root) {
    auto groups = detail::read_text_file(std::string(root) + "/proc/self/cgroup");
    if (!groups) return std::nullopt;
    std::string_view rest = *groups;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line may lack a newline, and an empty line fails the colon check below and is
        // skipped.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // "hierarchy:controllers:path"
        std::size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        std::size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path(line.substr(c2 + 1));
        // Hierarchy 0 with an empty controller list is the v2 unified entry. A v2 group without a
        // limit does not end the scan, so later v1 lines can still supply one.
        if (line.substr(0, c1) == "0" && controllers.empty()) {
            if (auto limit = cgroup_v2_limit(root, path)) return limit;
        } else {
            // Splits the controller list on commas and matches "cpu" exactly, so "cpu,cpuacct"
            // counts but "cpuacct" or "cpuset" alone do not.
            std::string_view list = controllers;
            bool has_cpu = false;
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                if (list.substr(0, comma) == "cpu") has_cpu = true;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (has_cpu) {
                if (auto limit = cgroup_v1_limit(root, path)) return limit;
            }
        }
    }
    return std::nullopt;
}


}  // namespace corvath::topology::cpu::detect::linux
