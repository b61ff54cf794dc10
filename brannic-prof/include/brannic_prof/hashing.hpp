#pragma once
// The profiler's hash: cheap, well mixed, and the same on every run, so that
// table shards and their contention do not depend on a random seed.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brannic_prof {

// SplitMix64's finaliser followed by a golden-ratio multiplication.
inline constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x * 0x9E3779B97F4A7C15ULL;
}

inline constexpr std::uint64_t hash_address(std::uintptr_t address) noexcept { return mix(address); }

// Folds every byte of the frames, little-endian within each frame, into the
// mixed frame count.
inline constexpr std::uint64_t hash_frames(std::span<const std::uint64_t> frames) noexcept {
    std::uint64_t h = mix(frames.size());
    for (std::uint64_t frame : frames) {
        for (int byte = 0; byte < 8; ++byte) h = (h * 109) ^ ((frame >> (8 * byte)) & 0xFF);
    }
    return h;
}

}  // namespace brannic_prof
