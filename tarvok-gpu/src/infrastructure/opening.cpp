/*
 * Opens a WebGPU device by creating an instance with timed waits, trying a high-performance
 * adapter and then a forced low-power fallback, and requesting a device on the first usable
 * adapter. Each callback-based layer request becomes a sorvan future whose poll waits on the layer
 * future in bounded slices. The callback writes the handle and text into a reply slot shared with
 * that future. Device loss and uncaptured errors are routed to a LayerHealth that the opened
 * DeviceCore keeps. After opening, the device's reported limits and self-synchronization are read,
 * and adapter description, topology and adapter limits are attached.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <utility>

#include "sorvan/block_on.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

namespace tarvok_gpu::infrastructure::device {
namespace {

using handle::string_view;
using handle::text_of;
using webgpu_names::wait_status_name;

// Used both when the instance cannot be created and when no adapter yields a device.
constexpr std::string_view kNoAdapter = "No compatible GPU adapter or device could be acquired.";

// How long one poll of a start-up request may block inside the layer before
// handing control back to block_on.
constexpr std::uint64_t kRequestPollNs = 50'000'000;

// ---- Start-up requests as futures for block_on ----------------------------

// What a request callback grants: a handle, or nothing and the layer's text.
template <class H>
struct Granted {
    // Empty when the request failed; message then carries the layer's text.
    H handle;
    std::string message;
};

// The callback's one reference to the reply slot travels as its user data
// and is released by the callback, which the layer calls exactly once; a
// future dropped early therefore never leaves the callback a dangling slot.
template <class H>
using ReplySlot = std::shared_ptr<std::optional<Granted<H>>>;

template <class H>
void* slot_userdata(const ReplySlot<H>& slot) {
    // The heap copy is the callback's own reference to the slot; fill_slot takes it back and frees
    // it.
    return new ReplySlot<H>(slot);
}

template <class H, class Raw>
void fill_slot(void* userdata, bool success, Raw raw, WGPUStringView message) {
    // Takes ownership of the heap reference so it is released when the callback returns.
    std::unique_ptr<ReplySlot<H>> slot(static_cast<ReplySlot<H>*>(userdata));
    // The raw handle is adopted even on failure, so a handle passed with a failure status is reset
    // instead of kept.
    H handle = H::adopt(raw);
    if (!success) handle.reset();
    **slot = Granted<H>{std::move(handle), std::string(text_of(message))};
}

// Drives one layer future by waiting on it for a bounded slice per poll.
template <class H>
class LayerRequest {
public:
    using Output = Granted<H>;

    LayerRequest(WGPUInstance instance, ReplySlot<H> slot, WGPUFuture future)
        : instance_(instance), slot_(std::move(slot)), future_(future) {}

    sorvan::Poll<Output> poll(sorvan::Context& cx) {
        WGPUFutureWaitInfo info{future_, 0};
        // Blocks for at most kRequestPollNs, which is 50 ms, before returning control to block_on.
        const WGPUWaitStatus status = wgpuInstanceWaitAny(instance_, 1, &info, kRequestPollNs);
        if (status == WGPUWaitStatus_Success && info.completed) {
            // A completed future with an empty slot becomes a failure with its own message.
            if (!*slot_) return Output{H(), "request callback was not called"};
            return std::move(**slot_);
        }
        // TimedOut, or Success without completion, both mean the request is still running.
        if (status == WGPUWaitStatus_TimedOut || status == WGPUWaitStatus_Success) {
            cx.waker().wake_by_ref();  // the slice above was the wait; poll again at once
            return sorvan::Poll<Output>::pending();
        }
        // Any other wait status ends the request with an empty handle and the status name.
        return Output{H(), support::format("waiting on the request failed: {}", wait_status_name(status))};
    }

private:
    WGPUInstance instance_;
    ReplySlot<H> slot_;
    WGPUFuture future_;
};

// Issues one start-up request and waits for it with block_on. `issue` gets
// the user data for the request's callback, which must pass it to fill_slot.
template <class H, class Issue>
Granted<H> await_request(const handle::Instance& instance, Issue&& issue) {
    // Shared between the future, through LayerRequest, and the callback, through slot_userdata.
    auto slot = std::make_shared<std::optional<Granted<H>>>();
    const WGPUFuture future = issue(slot_userdata(slot));
    return sorvan::block_on(LayerRequest<H>(instance.get(), slot, future));
}

Granted<handle::Adapter> request_adapter(const handle::Instance& instance, const WGPURequestAdapterOptions& options) {
    return await_request<handle::Adapter>(instance, [&](void* userdata) {
        WGPURequestAdapterCallbackInfo cb{};
        // WaitAnyOnly callbacks run only inside wgpuInstanceWaitAny, which LayerRequest::poll
        // calls.
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        // A captureless lambda, so it converts to the plain function pointer the layer expects.
        cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* slot,
                         void*) {
            fill_slot<handle::Adapter>(slot, status == WGPURequestAdapterStatus_Success, adapter, message);
        };
        cb.userdata1 = userdata;
        return wgpuInstanceRequestAdapter(instance.get(), &options, cb);
    });
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata, void*) {
    // Takes back the heap reference created in request_device and drops it after recording the
    // loss.
    std::unique_ptr<std::shared_ptr<LayerHealth>> health(static_cast<std::shared_ptr<LayerHealth>*>(userdata));
    (*health)->record_lost(reason, text_of(message));
}

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* userdata, void*) {
    // A raw pointer: the lost callback's own reference keeps this LayerHealth alive.
    static_cast<LayerHealth*>(userdata)->record_uncaptured(type, text_of(message));
}

Granted<handle::Device> request_device(const handle::Instance& instance, const handle::Adapter& adapter,
                                       std::string_view label, std::span<const WGPUFeatureName> features,
                                       const WGPULimits& limits, const std::shared_ptr<LayerHealth>& health) {
    // A copy with nextInChain cleared, so no chained structures from the caller are passed on.
    WGPULimits required = limits;
    required.nextInChain = nullptr;
    WGPUDeviceDescriptor desc{};
    desc.label = string_view(label);
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.data();
    desc.requiredLimits = &required;
    // The lost callback fires once per device, also when creation fails; it
    // holds the health record alive until then, since the layer may still
    // report errors after the last handle of ours is gone.
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    // Freed by on_device_lost.
    desc.deviceLostCallbackInfo.userdata1 = new std::shared_ptr<LayerHealth>(health);
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    desc.uncapturedErrorCallbackInfo.userdata1 = health.get();

    return await_request<handle::Device>(instance, [&](void* userdata) {
        WGPURequestDeviceCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* slot,
                         void*) {
            fill_slot<handle::Device>(slot, status == WGPURequestDeviceStatus_Success, device, message);
        };
        cb.userdata1 = userdata;
        return wgpuAdapterRequestDevice(adapter.get(), &desc, cb);
    });
}

std::optional<AdapterDescription> adapter_info(const handle::Adapter& adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter.get(), &info) != WGPUStatus_Success) return std::nullopt;
    AdapterDescription description = describe(info);
    // The description is built before the layer's strings in info are freed.
    wgpuAdapterInfoFreeMembers(info);
    return description;
}

}  // namespace

// ---- Adapter description ---------------------------------------------------

std::string_view AdapterDescription::name() const noexcept {
    // Falls back from description to device to vendor, and is empty only when all three are empty.
    if (!description.empty()) return description;
    if (!device.empty()) return device;
    return vendor;
}

AdapterDescription describe(const WGPUAdapterInfo& info) {
    AdapterDescription d;
    d.vendor = text_of(info.vendor);
    d.architecture = text_of(info.architecture);
    d.device = text_of(info.device);
    d.description = text_of(info.description);
    d.backend = info.backendType;
    d.adapter_type = info.adapterType;
    d.vendor_id = info.vendorID;
    d.device_id = info.deviceID;
    d.subgroup_min_size = info.subgroupMinSize;
    d.subgroup_max_size = info.subgroupMaxSize;
    return d;
}

bool adapter_usable(const AdapterDescription& adapter) noexcept {
    // Null and Undefined backends are rejected and every other backend is accepted.
    return adapter.backend != WGPUBackendType_Null && adapter.backend != WGPUBackendType_Undefined;
}

WGPULimits requested_limits() noexcept {
    // Value-initialization leaves every field not set below at zero.
    WGPULimits l{};
    l.maxTextureDimension1D = 2048;
    l.maxTextureDimension2D = 2048;
    l.maxTextureDimension3D = 256;
    l.maxTextureArrayLayers = 256;
    l.maxBindGroups = 4;
    l.maxBindGroupsPlusVertexBuffers = 24;
    l.maxBindingsPerBindGroup = 1000;
    l.maxDynamicUniformBuffersPerPipelineLayout = 8;
    l.maxDynamicStorageBuffersPerPipelineLayout = 4;
    l.maxSampledTexturesPerShaderStage = 16;
    l.maxSamplersPerShaderStage = 16;
    l.maxStorageBuffersPerShaderStage = 4;
    l.maxStorageTexturesPerShaderStage = 4;
    l.maxUniformBuffersPerShaderStage = 12;
    l.maxUniformBufferBindingSize = 16384;
    l.maxStorageBufferBindingSize = 134217728;
    l.minUniformBufferOffsetAlignment = 256;
    l.minStorageBufferOffsetAlignment = 256;
    l.maxVertexBuffers = 8;
    l.maxBufferSize = 268435456;
    l.maxVertexAttributes = 16;
    l.maxVertexBufferArrayStride = 2048;
    l.maxInterStageShaderVariables = 15;
    l.maxColorAttachments = 4;
    l.maxColorAttachmentBytesPerSample = 32;
    l.maxComputeWorkgroupStorageSize = 16352;
    l.maxComputeInvocationsPerWorkgroup = 256;
    l.maxComputeWorkgroupSizeX = 256;
    l.maxComputeWorkgroupSizeY = 256;
    l.maxComputeWorkgroupSizeZ = 64;
    l.maxComputeWorkgroupsPerDimension = 65535;
    l.maxImmediateSize = 0;
    return l;
}

// ---- Opening ------------------------------------------------------------------

TarvokResult<GpuDevice> GpuDevice::try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits) {
    // Defaults to using implicit synchronization when the adapter offers it.
    return try_default_with_features_and_limits(label, features, limits, Synchronization::ImplicitWhenOffered);
}

TarvokResult<GpuDevice> GpuDevice::try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits,
                                                                        Synchronization synchronization) {
    // Headroom and charge are both kDeviceMappings. A refusal becomes device_creation_failed, and
    // a blind budget lets the opening go ahead.
    SUPPORT_TRY_VOID(mapping_budget::process_budget().reserve(mapping_budget::kDeviceMappings,
                                                              mapping_budget::kDeviceMappings, "opening a device",
                                                              &TarvokError::device_creation_failed));
    WGPUInstanceDescriptor instance_desc{};
    // This layer has no device poll: read-backs wait through the instance.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    const handle::Instance instance = handle::Instance::adopt(wgpuCreateInstance(&instance_desc));
    // A failed instance creation is reported with the same adapter text.
    if (!instance) return support::err(TarvokError::adapter_unavailable(std::string(kNoAdapter)));

    WGPURequestAdapterOptions preferred{};
    preferred.powerPreference = WGPUPowerPreference_HighPerformance;
    WGPURequestAdapterOptions fallback{};
    fallback.powerPreference = WGPUPowerPreference_LowPower;
    fallback.forceFallbackAdapter = 1;

    // The high-performance adapter is tried first and the forced fallback adapter second. A
    // failure at any stage moves on to the next options.
    for (const WGPURequestAdapterOptions& options : {preferred, fallback}) {
        Granted<handle::Adapter> adapter = request_adapter(instance, options);
        if (!adapter.handle) continue;
        const std::optional<AdapterDescription> description = adapter_info(adapter.handle);
        if (!description || !adapter_usable(*description)) continue;

        // One device is used from many threads at once; the layer allows that
        // only with its implicit synchronisation, which it offers as a feature.
        std::vector<WGPUFeatureName> wanted(features.begin(), features.end());
        // With any Synchronization value other than ImplicitWhenOffered, the feature is never
        // added here.
        const bool offers_sync =
            synchronization == Synchronization::ImplicitWhenOffered &&
            wgpuAdapterHasFeature(adapter.handle.get(), WGPUFeatureName_ImplicitDeviceSynchronization);
        bool listed = false;
        // Avoids listing the feature twice when the caller already asked for it.
        for (WGPUFeatureName f : wanted) listed = listed || f == WGPUFeatureName_ImplicitDeviceSynchronization;
        if (offers_sync && !listed) wanted.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);

        // Each attempt gets a new LayerHealth, which the device callbacks then hold.
        auto health = std::make_shared<LayerHealth>();
        Granted<handle::Device> device = request_device(instance, adapter.handle, label, wanted, limits, health);
        if (!device.handle) continue;

        auto core = std::make_shared<DeviceCore>();
        core->instance = instance;
        core->device = std::move(device.handle);
        core->queue = handle::Queue::adopt(wgpuDeviceGetQueue(core->device.get()));
        core->health = std::move(health);
        GpuDevice opened(std::make_shared<Shared>());
        opened.shared_->core = std::move(core);
        // Stores the limits the device actually granted, which may differ from those requested.
        opened.read_device_state();
        // Adapter metadata is attached last, on the moved-from value, while the adapter handle is
        // still held.
        return std::move(opened).with_adapter_metadata(adapter.handle);
    }
    return support::err(TarvokError::adapter_unavailable(std::string(kNoAdapter)));
}

GpuDevice GpuDevice::create(handle::Instance instance, handle::Device device, handle::Queue queue) {
    auto core = std::make_shared<DeviceCore>();
    core->instance = std::move(instance);
    core->device = std::move(device);
    core->queue = std::move(queue);
    // The new LayerHealth is not registered with any layer callback here.
    core->health = std::make_shared<LayerHealth>();
    GpuDevice created(std::make_shared<Shared>());
    created.shared_->core = std::move(core);
    created.read_device_state();
    return created;
}

void GpuDevice::read_device_state() {
    DeviceCore& opened = core();
    WGPULimits limits{};
    if (wgpuDeviceGetLimits(opened.device.get(), &limits) != WGPUStatus_Success) {
        // An opened device that cannot report its limits is treated as a broken invariant.
        support::raise_fault("invariant: an opened device reports its limits");
    }
    limits.nextInChain = nullptr;
    opened.limits = limits;
    // This flag decides whether lock_layer hands out a real lock.
    opened.synchronized = wgpuDeviceHasFeature(opened.device.get(), WGPUFeatureName_ImplicitDeviceSynchronization) != 0;
}

GpuDevice GpuDevice::with_adapter_metadata(const handle::Adapter& adapter) && {
    if (std::optional<AdapterDescription> description = adapter_info(adapter)) {
        // Integrated GPUs and CPU adapters share host memory, so they get the Dram tier; all other
        // adapter types get Device.
        const bool host_memory = description->adapter_type == WGPUAdapterType_IntegratedGPU ||
                                 description->adapter_type == WGPUAdapterType_CPU;
        GpuTopology topology{};
        topology.memory_tier = host_memory ? MemoryTier::Dram : MemoryTier::Device;
        topology.min_subgroup_size = description->subgroup_min_size;
        topology_ = std::make_shared<const GpuTopology>(topology);
        description_ = std::move(description);
    }
    WGPULimits limits{};
    // Adapter limits are kept only when the query succeeds; otherwise adapter_limits_ is left
    // unchanged.
    if (wgpuAdapterGetLimits(adapter.get(), &limits) == WGPUStatus_Success) {
        limits.nextInChain = nullptr;
        adapter_limits_ = limits;
    }
    return std::move(*this);
}

}  // namespace tarvok_gpu::infrastructure::device
