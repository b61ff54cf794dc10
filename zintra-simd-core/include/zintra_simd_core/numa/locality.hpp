#pragma once
// Counts releases of aligned storage, on a cache line of its own so that the
// counting never shares a line with hot data.

#include <atomic>
#include <cstdint>

namespace zintra_simd_core::numa::locality {

struct alignas(64) GenerationCounter {
    std::atomic<std::uint64_t> value{0};
};
static_assert(sizeof(GenerationCounter) == 64);

extern GenerationCounter ALLOC_GENERATION;

inline void bump_alloc_generation() noexcept { ALLOC_GENERATION.value.fetch_add(1, std::memory_order_relaxed); }

inline std::uint64_t alloc_generation() noexcept { return ALLOC_GENERATION.value.load(std::memory_order_relaxed); }

}  // namespace zintra_simd_core::numa::locality
