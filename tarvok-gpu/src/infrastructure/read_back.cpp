/*
 * Copies the first bytes of a device buffer back into host memory through a pooled staging buffer.
 * A Recording copies the source into the staging buffer, submits, and asks WebGPU to map the
 * staging buffer; the calling thread then blocks in wait() until the map callback has run. That
 * callback and the caller share one heap slot, which carries the map status back to the caller.
 * After checking the wait, the callback's outcome and device health, the mapped range is read
 * under the layer lock, copied into the caller's span and unmapped before the staging buffer
 * returns to the pool.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/infrastructure/pool.hpp"
#include "tarvok_gpu/infrastructure/recording.hpp"

namespace tarvok_gpu::infrastructure::device {

using handle::text_of;
using webgpu_names::map_status_name;
using webgpu_names::wait_status_name;

// ---- Read-back -------------------------------------------------------------

namespace {

// What the map callback reported. It sits inside an optional that stays empty until on_mapped
// runs, so an empty slot after a successful wait means the callback never fired.
struct MapOutcome {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
};

using MapSlot = std::shared_ptr<std::optional<MapOutcome>>;

// Takes ownership of the heap MapSlot allocated for userdata1 and deletes it on return. The
// optional it points at lives on, because the caller holds its own reference to the same
// shared_ptr.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
    std::unique_ptr<MapSlot> slot(static_cast<MapSlot*>(userdata));
    **slot = MapOutcome{status, std::string(text_of(message))};
}

}  // namespace

// copy_bytes is the word-rounded amount moved on the device; read_bytes is the prefix handed back.
// For example, three 2-byte elements give read_bytes 6, and copy_bytes must then be at least 8 to
// stay a multiple of 4.
TarvokStatus GpuDevice::stage_and_read_bytes(WGPUBuffer source, std::uint64_t copy_bytes, std::uint64_t read_bytes,
                                             std::span<std::byte> dst, std::uint64_t element_size,
                                             std::uint64_t element_align) const {
    support::fault_unless(read_bytes % element_size == 0, "invariant: read-back covers whole elements");
    support::fault_unless(dst.size() == read_bytes, "invariant: read-back destination holds exactly the bytes read");
    support::fault_unless(read_bytes <= copy_bytes && copy_bytes % 4 == 0,
                          "invariant: read-back copies whole words covering the bytes read");
    support::fault_unless(copy_bytes <= wgpuBufferGetSize(source), "invariant: read-back copies within its source");
    // Surfaces a device failure recorded before this call ahead of any copying, so it is not
    // reported as a failure of this read-back.
    core().health->raise_if_failed();
    // With nothing to copy, read_bytes is 0 too, so dst is empty. The call returns before a
    // staging buffer is borrowed or any command is recorded.
    if (copy_bytes == 0) return {};

    SUPPORT_TRY(PoolBuffer borrowed, get_staging_buffer(copy_bytes));
    // The guard gives the staging buffer back to the pool when this function leaves, on the error
    // returns as well. The buffer may be larger than copy_bytes, which is why the fit of
    // read_bytes is checked separately.
    const pool::PoolBufferGuard guard = pool::staging_guard(*this, std::move(borrowed));
    const PoolBuffer& staging = guard.buffer();
    support::fault_unless(read_bytes <= staging.size, "invariant: read-back fits its staging buffer");

    auto slot = std::make_shared<std::optional<MapOutcome>>();
    WGPUWaitStatus waited = WGPUWaitStatus_Error;
    {
        // The recording's layer lock is held through the mapping and the wait.
        recording::Recording rec(*this, "tarvok-download");
        // The copy runs from offset 0 in both buffers. copy_bytes is a multiple of 4, as WebGPU
        // buffer copies require. submit() finishes the encoder and raises what the layer refused
        // in it.
        rec.copy(source, staging.raw(), copy_bytes);
        rec.submit();

        WGPUBufferMapCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        cb.callback = on_mapped;
        // A separate heap copy of the shared_ptr goes to the callback, which frees it in
        // on_mapped. The caller keeps slot itself.
        cb.userdata1 = new MapSlot(slot);
        // The whole staging buffer is mapped, not only copy_bytes of it. With WaitAnyOnly, the
        // callback can run only inside the wait on this future.
        const WGPUFuture future = wgpuBufferMapAsync(staging.raw(), WGPUMapMode_Read, 0, staging.size, cb);
        waited = wait(future);
    }
    // If the wait itself fails, whatever the callback may have stored is ignored.
    if (waited != WGPUWaitStatus_Success) {
        return support::err(
            TarvokError::device_transfer_failed(support::format("device poll failed: {}", wait_status_name(waited))));
    }
    if (!*slot) return support::err(TarvokError::device_transfer_failed("map_async callback dropped"));
    const MapOutcome& outcome = **slot;
    // A copy the layer rejected leaves the staging bytes stale: never hand them out.
    core().health->raise_if_failed();
    if (outcome.status != WGPUMapAsyncStatus_Success) {
        const std::string debug = support::DebugStruct("MapAsyncError")
                                      .field("status", map_status_name(outcome.status))
                                      .field("message", support::debug_str(outcome.message))
                                      .finish();
        return support::err(TarvokError::device_transfer_failed(support::format("buffer mapping failed: {}", debug)));
    }

    // The Recording's lock was released when its scope closed, so the layer lock is taken again to
    // read the mapping.
    auto lock = lock_layer();
    const void* mapped = wgpuBufferGetConstMappedRange(staging.raw(), 0, staging.size);
    if (mapped == nullptr) {
        return support::err(TarvokError::device_transfer_failed(
            "mapped-range acquisition failed: the mapped range of the staging buffer is unavailable"));
    }
    support::fault_unless(reinterpret_cast<std::uintptr_t>(mapped) % element_align == 0,
                          "invariant: mapped range is aligned for its elements");
    // Only read_bytes are copied. The word padding up to copy_bytes and the rest of the staging
    // buffer are dropped. Unmapping comes before the guard returns the buffer to the pool.
    std::memcpy(dst.data(), mapped, read_bytes);
    wgpuBufferUnmap(staging.raw());
    return {};
}

}  // namespace tarvok_gpu::infrastructure::device
