#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::infrastructure::device {
namespace {

// One WebGPU device that devices opened by the same request share, while any
// of them lives.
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

TarvokResult<GpuDevice> GpuDevice::open_shared(std::string_view label, std::span<const WGPUFeatureName> features,
                                               const WGPULimits& limits) {
    Registry& r = registry();
    // Held while a WebGPU device opens: threads opening at once share it.
    std::lock_guard guard(r.lock);
    // A device a parent process opened is never used here (nor released).
    const pid_t self = getpid();
    std::erase_if(r.openings, [&](const SharedOpening& o) { return o.opener != self || o.core.expired(); });
    const auto found = std::find_if(r.openings.begin(), r.openings.end(),
                                    [&](const SharedOpening& o) { return o.answers(label, features, limits); });
    if (found != r.openings.end()) {
        std::shared_ptr<DeviceCore> core = found->core.lock();
        if (core && !core->health->lost()) {
            GpuDevice device(std::make_shared<Shared>());
            device.shared_->core = std::move(core);
            device.adapter_limits_ = found->adapter_limits;
            device.description_ = found->description;
            device.topology_ = found->topology;
            return device;
        }
        r.openings.erase(found);  // lost: its devices keep it, new ones get another
    }

    SUPPORT_TRY(GpuDevice opened, try_default_with_features_and_limits(label, features, limits));
    SharedOpening entry;
    entry.label = std::string(label);
    entry.features.assign(features.begin(), features.end());
    std::memcpy(&entry.limits, &limits, sizeof limits);  // padding too, for answers()
    entry.opener = self;
    entry.core = opened.shared_->core;
    entry.adapter_limits = opened.adapter_limits_;
    entry.description = opened.description_;
    entry.topology = opened.topology_;
    r.openings.push_back(std::move(entry));
    return opened;
}

}  // namespace tarvok_gpu::infrastructure::device
