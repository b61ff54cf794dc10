#pragma once
// One pooled WebGPU buffer (staging or uniform) as the device's pools keep it.

#include <cstdint>

#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::infrastructure::pool {

struct PoolBuffer {
    handle::Buffer buffer;
    // The size the buffer was created with: the rounded request.
    std::uint64_t size = 0;

    std::uint64_t byte_size() const noexcept { return size; }
    WGPUBuffer raw() const noexcept { return buffer.get(); }
};

}  // namespace tarvok_gpu::infrastructure::pool
