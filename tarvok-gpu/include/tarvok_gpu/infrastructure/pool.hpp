#pragma once
// Borrowing pooled buffers: a guard owns one borrowed buffer for the length
// of an operation and hands it back to its pool on every path out.

#include <optional>
#include <utility>

#include "support/fault.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "tarvok_gpu/infrastructure/pool_buffer.hpp"

namespace tarvok_gpu::infrastructure::pool {

using device::GpuDevice;

class PoolBufferGuard {
public:
    using Recycle = void (GpuDevice::*)(PoolBuffer) const;

    PoolBufferGuard(GpuDevice device, PoolBuffer buffer, Recycle recycle)
        : device_(std::move(device)), buffer_(std::move(buffer)), recycle_(recycle) {}
    PoolBufferGuard(const PoolBufferGuard&) = delete;
    PoolBufferGuard& operator=(const PoolBufferGuard&) = delete;
    PoolBufferGuard(PoolBufferGuard&& other) noexcept
        : device_(other.device_), buffer_(std::exchange(other.buffer_, std::nullopt)), recycle_(other.recycle_) {}
    ~PoolBufferGuard() {
        if (buffer_) (device_.*recycle_)(*std::exchange(buffer_, std::nullopt));
    }

    // The borrowed buffer; its absence is a broken invariant.
    const PoolBuffer& buffer() const {
        support::fault_unless(buffer_.has_value(), "invariant: buffer is not dropped");
        return *buffer_;
    }
    // Gives the buffer up without returning it to the pool.
    std::optional<PoolBuffer> take() noexcept { return std::exchange(buffer_, std::nullopt); }

private:
    GpuDevice device_;
    std::optional<PoolBuffer> buffer_;
    Recycle recycle_;
};

inline PoolBufferGuard staging_guard(const GpuDevice& device, PoolBuffer buffer) {
    return PoolBufferGuard(device, std::move(buffer), &GpuDevice::recycle_staging_buffer);
}

inline PoolBufferGuard uniform_guard(const GpuDevice& device, PoolBuffer buffer) {
    return PoolBufferGuard(device, std::move(buffer), &GpuDevice::recycle_uniform_buffer);
}

}  // namespace tarvok_gpu::infrastructure::pool
