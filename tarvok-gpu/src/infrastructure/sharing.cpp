#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvath/topology.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::infrastructure::device {
namespace {

// One of the WebGPU devices that devices opened by the same request share,
// while any of them lives.
struct SharedOpening {
    std::string label;
    std::vector<WGPUFeatureName> features;
    WGPULimits limits{};
    pid_t opener = 0;
    std::weak_ptr<DeviceCore> core;
    // What the adapter told when the shared device was opened.
    std::optional<WGPULimits> adapter_limits;
    std::optional<AdapterDescription> description;
    std::shared_ptr<const GpuTopology> topology;

    bool answers(std::string_view l, std::span<const WGPUFeatureName> f, const WGPULimits& m) const noexcept {
        return label == l && std::memcmp(&limits, &m, sizeof m) == 0 &&
               std::equal(features.begin(), features.end(), f.begin(), f.end());
    }
};

struct Registry {
    std::mutex lock;
    std::vector<SharedOpening> openings;
};

Registry& registry() {
    // Never destroyed: devices may be released while the process exits.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

std::size_t python_layer_devices() {
    return static_cast<std::size_t>(std::min<std::uint64_t>(4, corvath::logical_processor_count()));
}

TarvokResult<GpuDevice> GpuDevice::open_shared(std::string_view label, std::span<const WGPUFeatureName> features,
                                               const WGPULimits& limits, std::size_t layer_devices) {
    Registry& r = registry();
    // Held while a WebGPU device opens: threads opening at once share it.
    std::lock_guard guard(r.lock);
    // A device a parent process opened is never used here (nor released);
    // a lost one stays with the devices that have it.
    const pid_t self = getpid();
    std::erase_if(r.openings, [&](const SharedOpening& o) {
        const std::shared_ptr<DeviceCore> core = o.core.lock();
        return o.opener != self || !core || core->health->lost();
    });
    std::vector<SharedOpening*> open;
    for (SharedOpening& o : r.openings)
        if (o.answers(label, features, limits)) open.push_back(&o);

    if (open.size() < layer_devices) {
        TarvokResult<GpuDevice> opened = try_default_with_features_and_limits(label, features, limits);
        if (opened.ok() || open.empty()) {
            if (opened.ok()) {
                SharedOpening entry;
                entry.label = std::string(label);
                entry.features.assign(features.begin(), features.end());
                std::memcpy(&entry.limits, &limits, sizeof limits);  // padding too, for answers()
                entry.opener = self;
                entry.core = opened->shared_->core;
                entry.adapter_limits = opened->adapter_limits_;
                entry.description = opened->description_;
                entry.topology = opened->topology_;
                r.openings.push_back(std::move(entry));
            }
            return opened;
        }
        // Refused (near the cap on mappings, most likely): one already open will do.
    }

    // The open layer device that the fewest devices use.
    std::shared_ptr<DeviceCore> core;
    const SharedOpening* chosen = nullptr;
    for (const SharedOpening* o : open) {
        std::shared_ptr<DeviceCore> candidate = o->core.lock();
        if (!core || candidate.use_count() < core.use_count()) {
            core = std::move(candidate);
            chosen = o;
        }
    }
    GpuDevice device(std::make_shared<Shared>());
    device.shared_->core = std::move(core);
    device.adapter_limits_ = chosen->adapter_limits;
    device.description_ = chosen->description;
    device.topology_ = chosen->topology;
    return device;
}

}  // namespace tarvok_gpu::infrastructure::device
