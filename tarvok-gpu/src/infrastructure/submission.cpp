/*
 * Submits work to the device's queue while bounding how much is outstanding. Each submit registers
 * a work-done future together with the bytes queued since the last submit, then waits on the
 * oldest futures until both the entry count and the byte total are back within their caps.
 * queue_write counts its bytes through note_queued, which issues an empty submit once enough bytes
 * or items have piled up. The counters in DeviceCore are guarded by in_flight_lock; queue calls
 * run under the layer lock.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <vector>

namespace tarvok_gpu::infrastructure::device {
namespace {

// Only the completion matters; the status and text go unread.
void on_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

}  // namespace

// A null command buffer submits nothing but still registers a work-done future, so queued writes
// gain a completion that can be waited on.
void GpuDevice::submit(WGPUCommandBuffer commands) const {
    auto lock = lock_layer();
    wgpuQueueSubmit(core().queue.get(), commands != nullptr ? 1 : 0, commands != nullptr ? &commands : nullptr);
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_work_done;
    const WGPUFuture done = wgpuQueueOnSubmittedWorkDone(core().queue.get(), cb);

    std::vector<WGPUFuture> retire;
    {
        std::lock_guard guard(core().in_flight_lock);
        DeviceCore& state = core();
        // The bytes queued since the last submit are charged to this entry and removed from the
        // in-flight total when it retires.
        state.in_flight.push_back({done, state.queued_bytes});
        state.in_flight_bytes += state.queued_bytes;
        state.queued_bytes = 0;
        state.queued_items = 0;
        // The oldest entries retire first, while either cap is exceeded. For example, with
        // kMaxInFlight + 1 entries after the push, one entry retires if the bytes are within their
        // cap.
        while (!state.in_flight.empty() &&
               (state.in_flight.size() > kMaxInFlight || state.in_flight_bytes > kMaxInFlightBytes)) {
            retire.push_back(state.in_flight.front().done);
            state.in_flight_bytes -= state.in_flight.front().bytes;
            state.in_flight.pop_front();
        }
    }
    // The waits run after in_flight_lock is released, so other threads can keep counting queued
    // work meanwhile.
    for (const WGPUFuture future : retire) wait(future);
    wgpuInstanceProcessEvents(core().instance.get());
}

// submit takes in_flight_lock itself, so it is called only after this guard's scope has closed.
void GpuDevice::note_queued(std::uint64_t bytes) const {
    bool due = false;
    {
        std::lock_guard guard(core().in_flight_lock);
        DeviceCore& state = core();
        state.queued_bytes += bytes;
        state.queued_items += 1;
        due = state.queued_bytes >= kSubmitBytes || state.queued_items >= kSubmitItems;
    }
    if (due) submit(nullptr);
}

// The layer lock is dropped before note_queued, because a due flush calls submit, which takes the
// layer lock again.
void GpuDevice::queue_write(WGPUBuffer target, std::uint64_t byte_offset, std::span<const std::byte> bytes) const {
    {
        auto lock = lock_layer();
        wgpuQueueWriteBuffer(core().queue.get(), target, byte_offset, bytes.data(), bytes.size());
    }
    raise_if_layer_failed();
    note_queued(bytes.size());
}

}  // namespace tarvok_gpu::infrastructure::device
