/*
 * Collects failure reports that the WebGPU layer delivers through callbacks, namely uncaptured
 * errors and device loss, and turns them into faults on the caller's thread. Each record method
 * keeps the first text of its kind under a mutex and sets an atomic flag, so raise_if_failed can
 * return at once without locking while nothing has been reported. GpuDevice blocks on layer
 * futures through the instance and hands out a layer lock only when the device does not
 * synchronize itself. It also checks buffer sizes, bindings and workgroup counts against the
 * limits stored on the device core.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <utility>

#include "support/fault.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::infrastructure::device {

using webgpu_names::error_type_name;
using webgpu_names::lost_reason_name;

// ---- Layer health -----------------------------------------------------------

void LayerHealth::record_uncaptured(WGPUErrorType type, std::string_view message) noexcept {
    // The try covers locking and formatting, which can throw, because this noexcept method runs
    // inside a layer callback.
    try {
        std::lock_guard lock(lock_);
        // Only the first rejection text since the last raise is kept; later errors only keep the
        // flag set.
        if (rejected_.empty()) rejected_ = support::format("{} error: {}", error_type_name(type), message);
        failed_.store(true, std::memory_order_release);
    } catch (...) {
        failed_.store(true, std::memory_order_release);  // the text is lost, the failure is not
    }
}

// Reasons other than Destroyed and CallbackCancelled mark the device as lost for good.
void LayerHealth::record_lost(WGPUDeviceLostReason reason, std::string_view message) noexcept {
    // Our own release of the device, and the instance going first, are not failures.
    if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
    // Set outside the lock, so the loss is recorded even if building the text throws.
    lost_once_.store(true, std::memory_order_release);
    try {
        std::lock_guard lock(lock_);
        // Only the first loss text is kept.
        if (lost_.empty()) lost_ = support::format("{}: {}", lost_reason_name(reason), message);
        failed_.store(true, std::memory_order_release);
    } catch (...) {
        failed_.store(true, std::memory_order_release);
    }
}

void LayerHealth::raise_if_failed() {
    // Fast path with no lock taken while no callback has reported anything.
    if (!failed_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(lock_);
    // A loss is never cleared: its text and the flag stay set, so every later call raises again.
    if (!lost_.empty()) {
        std::string detail = lost_;
        // The text is copied under the lock, and the lock is released before raise_fault is
        // called.
        lock.unlock();
        support::raise_fault("invariant: WebGPU device is not lost", detail);
    }
    // A rejection is consumed: the text is taken and the flag cleared under the lock, so the next
    // call passes unless a new error arrives.
    std::string detail = std::exchange(rejected_, std::string());
    failed_.store(false, std::memory_order_release);
    lock.unlock();
    // An empty text with the flag set comes from the catch path in record_uncaptured.
    if (detail.empty()) detail = "(no message)";
    support::raise_fault("invariant: WebGPU layer accepts every request", detail);
}

LayerLock GpuDevice::lock_layer() const {
    // A device with implicit synchronization needs no lock, so an empty LayerLock is returned.
    if (core().synchronized) return LayerLock();
    return LayerLock(core().layer_lock);
}

WGPUWaitStatus GpuDevice::wait(WGPUFuture future) const {
    WGPUFutureWaitInfo info{future, 0};
    // Waits with no timeout.
    const WGPUWaitStatus status = wgpuInstanceWaitAny(core().instance.get(), 1, &info, UINT64_MAX);
    // Success without completion is turned into Error, so callers see Success only for a finished
    // future.
    if (status == WGPUWaitStatus_Success && !info.completed) return WGPUWaitStatus_Error;
    return status;
}

// ---- Limits ------------------------------------------------------------------

TarvokStatus GpuDevice::check_buffer_size(std::uint64_t bytes) const {
    // The limit is the one the device reported when opened. For example, with maxBufferSize
    // 268435456, a request for 268435457 bytes fails with allocation_failed.
    if (bytes <= core().limits.maxBufferSize) return {};
    return support::err(TarvokError::allocation_failed(support::format(
        "buffer of {} bytes exceeds the device's maximum buffer size of {} bytes", bytes, core().limits.maxBufferSize)));
}

TarvokStatus GpuDevice::check_storage_binding(std::uint64_t bytes) const {
    if (bytes <= core().limits.maxStorageBufferBindingSize) return {};
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("storage binding of {} bytes exceeds the device's limit of {} bytes", bytes,
                        core().limits.maxStorageBufferBindingSize)));
}

TarvokStatus GpuDevice::check_uniform_binding(std::uint64_t bytes) const {
    if (bytes <= core().limits.maxUniformBufferBindingSize) return {};
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("uniform binding of {} bytes exceeds the device's limit of {} bytes", bytes,
                        core().limits.maxUniformBufferBindingSize)));
}

TarvokStatus GpuDevice::check_workgroups(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
    const std::uint64_t cap = core().limits.maxComputeWorkgroupsPerDimension;
    // Each dimension is checked on its own and the first one over the cap is reported. With a cap
    // of 65535, x = 70000 fails and the message names 70000.
    for (std::uint64_t count : {x, y, z}) {
        if (count > cap) {
            return support::err(TarvokError::kernel_dispatch_failed(support::format(
                "dispatch of {} workgroups exceeds the device's limit of {} per dimension", count, cap)));
        }
    }
    return {};
}
}  // namespace tarvok_gpu::infrastructure::device
