#pragma once
// The 64-bit xorshift generator that every seeded draw of the system uses.
// The state belongs to the caller; a state of 0 never leaves 0.

#include <cstdint>

namespace pellam_ops::application::random {

inline constexpr std::uint64_t kScramble = 0x2545F4914F6CDD1DULL;

// One step: shifts 12 right, 25 left, 27 right. Returns the new state.
constexpr std::uint64_t step(std::uint64_t& state) noexcept {
    std::uint64_t s = state;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    state = s;
    return s;
}

// The generator's output word for a state just stepped to.
constexpr std::uint64_t scrambled(std::uint64_t s) noexcept { return s * kScramble; }

// A uniform in [0, 1) with 53 random bits, from one step.
constexpr double uniform(std::uint64_t& state) noexcept {
    return static_cast<double>(scrambled(step(state)) >> 11) * 0x1p-53;
}

}  // namespace pellam_ops::application::random
