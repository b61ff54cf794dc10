#pragma once
// The process's memory mappings as a budget. The kernel caps the mappings of
// a process (vm.max_map_count); the software Vulkan driver maps every
// allocation of its own on its own (hundreds for a device, one for each
// descriptor set of the pool a new bind group layout gets, one for each
// large or read-back buffer) and does not survive a refused mapping. So every call into the layer that may map
// memory first asks this budget, and a request that would bring the process
// close to the cap is refused as a TarvokError instead.
//
// Counting the mappings means reading /proc/self/maps (about a microsecond a
// mapping), so the budget keeps the last count and adds what it granted since;
// it counts afresh when that estimate comes near the cap, when the grants
// since the count pass half the reserve, or when the count is a second old.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvok_core/domain/error.hpp"

namespace tarvok_gpu::infrastructure::mapping_budget {

using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokStatus;

// What the mappings of the process stand at.
struct Reading {
    std::uint64_t in_use = 0;
    std::uint64_t limit = 0;
};

// Reads the process's mappings; none where the system does not tell.
using Probe = std::optional<Reading> (*)();

// The process's own figures: /proc/self/maps against /proc/sys/vm/max_map_count.
std::optional<Reading> read_process_mappings();

// The error variant a refusal is reported as.
using Refusal = TarvokError (*)(std::string);

// What the driver may map for one request (upper bounds, measured).
inline constexpr std::uint64_t kDeviceMappings = 512;   // opening: threads, heaps, queues
inline constexpr std::uint64_t kLaunchMappings = 512;   // a bind group of a new layout: a set per mapping
inline constexpr std::uint64_t kPipelineMappings = 520; // a pipeline, and the bind groups of its layout
inline constexpr std::uint64_t kBufferMappings = 1;     // a buffer or a new heap for small ones

class MappingBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit MappingBudget(Probe probe) noexcept : probe_(probe) {}

    // Grants `headroom` more mappings (of which `charge` count as taken until
    // the next count), or refuses as `refusal` with the figures, naming `what`.
    TarvokStatus reserve(std::uint64_t headroom, std::uint64_t charge, std::string_view what, Refusal refusal);
    // Counts `mappings` as taken without asking: for calls that cannot fail.
    void charge(std::uint64_t mappings) noexcept { since_.fetch_add(mappings, std::memory_order_relaxed); }

    // Mappings kept free of every grant, for what the process maps besides
    // the requests asked for here.
    static std::uint64_t reserve_for(std::uint64_t limit) noexcept;

    static constexpr Clock::duration kRecountAfter = std::chrono::seconds(1);

private:
    // Counts afresh; false when the probe cannot tell (then nothing is refused).
    bool recount(Clock::time_point now);

    Probe probe_;
    std::atomic<std::uint64_t> counted_{0};
    std::atomic<std::uint64_t> limit_{0};
    std::atomic<std::uint64_t> since_{0};
    std::atomic<std::int64_t> counted_at_{0};
    std::atomic<bool> blind_{false};
};

// The budget of this process.
MappingBudget& process_budget();

}  // namespace tarvok_gpu::infrastructure::mapping_budget
