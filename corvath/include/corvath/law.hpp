#pragma once
// Identity and memory vocabulary shared by the host runtime and the GPU side.

#include <cstdint>
#include <string_view>

namespace corvath::law::identity {

// The number in a sysfs node directory name (node0, node1, ...).
using NumaNodeId = std::uint32_t;

}  // namespace corvath::law::identity

namespace corvath::law::memory {

enum class MemoryTier : std::uint8_t {
    Dram,
    Hbm,
    Gddr,
    HostPinned,
    Device,
    Persistent,
    Registers,
    SharedMem,
};

// The enumerator's name.
std::string_view debug_text(MemoryTier tier) noexcept;

}  // namespace corvath::law::memory

namespace corvath {
using law::identity::NumaNodeId;
using law::memory::MemoryTier;
}  // namespace corvath
