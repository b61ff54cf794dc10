#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::infrastructure::device {
namespace {

// Only the completion matters; the status and text go unread.
void on_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

}  // namespace

void GpuDevice::submit(WGPUCommandBuffer commands) const {
    auto lock = lock_layer();
    wgpuQueueSubmit(shared_->queue.get(), 1, &commands);
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_work_done;
    const WGPUFuture done = wgpuQueueOnSubmittedWorkDone(shared_->queue.get(), cb);

    std::optional<WGPUFuture> oldest;
    {
        std::lock_guard guard(shared_->in_flight_lock);
        shared_->in_flight.push_back(done);
        if (shared_->in_flight.size() > kMaxInFlight) {
            oldest = shared_->in_flight.front();
            shared_->in_flight.pop_front();
        }
    }
    if (oldest) wait(*oldest);
    wgpuInstanceProcessEvents(shared_->instance.get());
}

}  // namespace tarvok_gpu::infrastructure::device
