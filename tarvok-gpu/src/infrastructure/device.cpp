/*
 * Opens a WebGPU device and serves buffer creation, uploads, pooled staging and uniform buffers,
 * and blocking read-back. Opening first tries a high-performance adapter, then a forced low-power
 * fallback. Each asynchronous layer request becomes a future that block_on polls in bounded waits.
 * The first usable adapter that grants a device fills a Shared record with the instance, device,
 * queue, a LayerHealth and the granted limits. LayerHealth collects uncaptured errors and device
 * loss from layer callbacks, and raise_if_failed turns them into faults around each read-back.
 * Layer calls take lock_layer, which is empty when the device synchronises itself.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "sorvan/block_on.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/infrastructure/pool.hpp"

namespace tarvok_gpu::infrastructure::device {
namespace {

using handle::string_view;
using handle::text_of;

// Shared by both adapter-unavailable paths: instance creation failing, and no adapter option
// yielding a device.
constexpr std::string_view kNoAdapter = "No compatible GPU adapter or device could be acquired.";

// How long one poll of a start-up request may block inside the layer before
// handing control back to block_on.
constexpr std::uint64_t kRequestPollNs = 50'000'000;

// Maps error types to short names for fault text; any value without a case reads as Unknown.
std::string_view error_type_name(WGPUErrorType type) noexcept {
    switch (type) {
        case WGPUErrorType_NoError: return "NoError";
        case WGPUErrorType_Validation: return "Validation";
        case WGPUErrorType_OutOfMemory: return "OutOfMemory";
        case WGPUErrorType_Internal: return "Internal";
        default: return "Unknown";
    }
}

// Names for the loss text kept by record_lost; any reason without a case reads as Unknown.
std::string_view lost_reason_name(WGPUDeviceLostReason reason) noexcept {
    switch (reason) {
        case WGPUDeviceLostReason_Destroyed: return "Destroyed";
        case WGPUDeviceLostReason_CallbackCancelled: return "CallbackCancelled";
        case WGPUDeviceLostReason_FailedCreation: return "FailedCreation";
        default: return "Unknown";
    }
}

// Anything other than Success or TimedOut reads as Error.
std::string_view wait_status_name(WGPUWaitStatus status) noexcept {
    switch (status) {
        case WGPUWaitStatus_Success: return "Success";
        case WGPUWaitStatus_TimedOut: return "TimedOut";
        default: return "Error";
    }
}

// Any status other than the three listed reads as Error.
std::string_view map_status_name(WGPUMapAsyncStatus status) noexcept {
    switch (status) {
        case WGPUMapAsyncStatus_Success: return "Success";
        case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
        case WGPUMapAsyncStatus_Aborted: return "Aborted";
        default: return "Error";
    }
}

// ---- Start-up requests as futures for block_on ----------------------------

// What a request callback grants: a handle, or nothing and the layer's text.
template <class H>
struct Granted {
    // Null when the request did not succeed; message holds whatever text the layer passed, on
    // success or failure.
    H handle;
    std::string message;
};

// The callback's one reference to the reply slot travels as its user data
// and is released by the callback, which the layer calls exactly once; a
// future dropped early therefore never leaves the callback a dangling slot.
template <class H>
using ReplySlot = std::shared_ptr<std::optional<Granted<H>>>;

// Allocates a heap copy of the shared pointer as the callback's user data. This adds one owner,
// which fill_slot deletes.
template <class H>
void* slot_userdata(const ReplySlot<H>& slot) {
    return new ReplySlot<H>(slot);
}

template <class H, class Raw>
void fill_slot(void* userdata, bool success, Raw raw, WGPUStringView message) {
    // Taking ownership first frees the heap copy on every path, so the callback's reference is
    // released once it returns.
    std::unique_ptr<ReplySlot<H>> slot(static_cast<ReplySlot<H>*>(userdata));
    // The raw value is adopted even on failure and then reset, so a failed request always leaves a
    // null handle in the slot.
    H handle = H::adopt(raw);
    if (!success) handle.reset();
    **slot = Granted<H>{std::move(handle), std::string(text_of(message))};
}

// Drives one layer future by waiting on it for a bounded slice per poll.
template <class H>
class LayerRequest {
public:
    using Output = Granted<H>;

    // Holds its own reference to the slot, so the reply stays readable after the callback has
    // released its reference.
    LayerRequest(WGPUInstance instance, ReplySlot<H> slot, WGPUFuture future)
        : instance_(instance), slot_(std::move(slot)), future_(future) {}

    sorvan::Poll<Output> poll(sorvan::Context& cx) {
        // Waits on this single future for at most kRequestPollNs per poll.
        WGPUFutureWaitInfo info{future_, 0};
        const WGPUWaitStatus status = wgpuInstanceWaitAny(instance_, 1, &info, kRequestPollNs);
        // With WaitAnyOnly the callback runs inside this wait once the future completes. An empty
        // slot after completion means the callback never filled it.
        if (status == WGPUWaitStatus_Success && info.completed) {
            if (!*slot_) return Output{H(), "request callback was not called"};
            // Moves the granted reply out of the shared slot.
            return std::move(**slot_);
        }
        // A timeout, or a successful wait that did not complete this future, counts as not ready
        // yet.
        if (status == WGPUWaitStatus_TimedOut || status == WGPUWaitStatus_Success) {
            cx.waker().wake_by_ref();  // the slice above was the wait; poll again at once
            return sorvan::Poll<Output>::pending();
        }
        // Any other wait status ends the request with a null handle and the status name, which
        // callers treat like a refusal.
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
    // The slot exists before the request is issued, so the user data handed to the callback
    // already refers to it.
    auto slot = std::make_shared<std::optional<Granted<H>>>();
    const WGPUFuture future = issue(slot_userdata(slot));
    // block_on keeps polling the request until it yields a Granted value.
    return sorvan::block_on(LayerRequest<H>(instance.get(), slot, future));
}

// Requests an adapter with the given options; a refusal yields a null handle and the layer's text.
Granted<handle::Adapter> request_adapter(const handle::Instance& instance, const WGPURequestAdapterOptions& options) {
    return await_request<handle::Adapter>(instance, [&](void* userdata) {
        WGPURequestAdapterCallbackInfo cb{};
        // WaitAnyOnly limits the callback to running inside wgpuInstanceWaitAny, that is, inside
        // LayerRequest::poll.
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        // A captureless lambda converts to the plain function pointer the layer takes; the first
        // user-data slot carries the reply slot.
        cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* slot,
                         void*) {
            fill_slot<handle::Adapter>(slot, status == WGPURequestAdapterStatus_Success, adapter, message);
        };
        cb.userdata1 = userdata;
        return wgpuInstanceRequestAdapter(instance.get(), &options, cb);
    });
}

// Takes ownership of the heap shared_ptr allocated in request_device, releasing that reference
// after recording the loss.
void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata, void*) {
    std::unique_ptr<std::shared_ptr<LayerHealth>> health(static_cast<std::shared_ptr<LayerHealth>*>(userdata));
    (*health)->record_lost(reason, text_of(message));
}

// Uses the raw pointer without owning it; the record's lifetime rests on the reference held by the
// lost callback's user data.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* userdata, void*) {
    static_cast<LayerHealth*>(userdata)->record_uncaptured(type, text_of(message));
}

Granted<handle::Device> request_device(const handle::Instance& instance, const handle::Adapter& adapter,
                                       std::string_view label, std::span<const WGPUFeatureName> features,
                                       const WGPULimits& limits, const std::shared_ptr<LayerHealth>& health) {
    // A copy with nextInChain cleared, so no extension chain from the caller's limits reaches the
    // layer.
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
    // A heap shared_ptr that on_device_lost deletes when it fires.
    desc.deviceLostCallbackInfo.userdata1 = new std::shared_ptr<LayerHealth>(health);
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    // Only a raw pointer, kept valid by the reference passed to the lost callback.
    desc.uncapturedErrorCallbackInfo.userdata1 = health.get();

    // The lambda captures desc and the required limits by reference; both outlive the request
    // because it is issued and awaited inside this call.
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

// Returns nothing if the layer cannot report info. describe runs before
// wgpuAdapterInfoFreeMembers, while the layer's strings are still valid.
std::optional<AdapterDescription> adapter_info(const handle::Adapter& adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter.get(), &info) != WGPUStatus_Success) return std::nullopt;
    AdapterDescription description = describe(info);
    wgpuAdapterInfoFreeMembers(info);
    return description;
}

}  // namespace

// ---- Adapter description ---------------------------------------------------

std::string_view AdapterDescription::name() const noexcept {
    // Prefers the description, then the device name, then the vendor, skipping empty entries; the
    // vendor is returned even when it is empty too.
    if (!description.empty()) return description;
    if (!device.empty()) return device;
    return vendor;
}

// Copies the adapter info field by field, converting each string view through text_of.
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
    // Null and Undefined backends are rejected, so opening skips adapters without a real backend.
    return adapter.backend != WGPUBackendType_Null && adapter.backend != WGPUBackendType_Undefined;
}

// Starts from a zero-initialised struct, so nextInChain is null and every value comes from a
// constant here, not from an adapter.
WGPULimits requested_limits() noexcept {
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

// ---- Layer health -----------------------------------------------------------

void LayerHealth::record_uncaptured(WGPUErrorType type, std::string_view message) noexcept {
    // The body runs in try so this noexcept function, called from a layer callback, cannot throw.
    // If locking or formatting throws, the handler still sets the flag.
    try {
        std::lock_guard lock(lock_);
        // Only the first error's text is kept; later errors still set the flag.
        if (rejected_.empty()) rejected_ = support::format("{} error: {}", error_type_name(type), message);
        // Release ordering pairs with the acquire load in raise_if_failed, which then reads the
        // text under the same lock.
        failed_.store(true, std::memory_order_release);
    } catch (...) {
        failed_.store(true, std::memory_order_release);  // the text is lost, the failure is not
    }
}

// Keeps the first loss text and sets the failed flag, with the same try-and-fallback shape as
// record_uncaptured.
void LayerHealth::record_lost(WGPUDeviceLostReason reason, std::string_view message) noexcept {
    // Our own release of the device, and the instance going first, are not failures.
    if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
    try {
        std::lock_guard lock(lock_);
        if (lost_.empty()) lost_ = support::format("{}: {}", lost_reason_name(reason), message);
        failed_.store(true, std::memory_order_release);
    } catch (...) {
        failed_.store(true, std::memory_order_release);
    }
}

void LayerHealth::raise_if_failed() {
    // The acquire load skips the lock entirely when nothing was recorded.
    if (!failed_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(lock_);
    // A loss is sticky: its text and the flag stay in place, so every later call faults again.
    if (!lost_.empty()) {
        std::string detail = lost_;
        // The lock is released before raising, so it is not held while the fault is raised.
        lock.unlock();
        support::raise_fault("invariant: WebGPU device is not lost", detail);
    }
    // Uncaptured errors are consumed. The text is taken and the flag cleared, so the next call
    // passes unless a new error arrives.
    std::string detail = std::exchange(rejected_, std::string());
    failed_.store(false, std::memory_order_release);
    lock.unlock();
    // An error whose text was lost to a throw in record_uncaptured reaches here empty.
    if (detail.empty()) detail = "(no message)";
    support::raise_fault("invariant: WebGPU layer accepts every request", detail);
}

// ---- Opening ------------------------------------------------------------------

TarvokResult<GpuDevice> GpuDevice::try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits) {
    // Defaults to adding implicit synchronisation whenever the adapter offers it.
    return try_default_with_features_and_limits(label, features, limits, Synchronization::ImplicitWhenOffered);
}

TarvokResult<GpuDevice> GpuDevice::try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits,
                                                                        Synchronization synchronization) {
    WGPUInstanceDescriptor instance_desc{};
    // This layer has no device poll: read-backs wait through the instance.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    // A null instance is reported as no adapter, with the same message as the end of the search.
    const handle::Instance instance = handle::Instance::adopt(wgpuCreateInstance(&instance_desc));
    if (!instance) return support::err(TarvokError::adapter_unavailable(std::string(kNoAdapter)));

    WGPURequestAdapterOptions preferred{};
    preferred.powerPreference = WGPUPowerPreference_HighPerformance;
    WGPURequestAdapterOptions fallback{};
    fallback.powerPreference = WGPUPowerPreference_LowPower;
    fallback.forceFallbackAdapter = 1;

    // Tries the preferred options, then the fallback; a failure at any step moves on to the next
    // option.
    for (const WGPURequestAdapterOptions& options : {preferred, fallback}) {
        Granted<handle::Adapter> adapter = request_adapter(instance, options);
        if (!adapter.handle) continue;
        const std::optional<AdapterDescription> description = adapter_info(adapter.handle);
        // An adapter that cannot report info, or that has a Null or Undefined backend, is skipped
        // before a device is requested.
        if (!description || !adapter_usable(*description)) continue;

        // One device is used from many threads at once; the layer allows that
        // only with its implicit synchronisation, which it offers as a feature.
        std::vector<WGPUFeatureName> wanted(features.begin(), features.end());
        const bool offers_sync =
            synchronization == Synchronization::ImplicitWhenOffered &&
            wgpuAdapterHasFeature(adapter.handle.get(), WGPUFeatureName_ImplicitDeviceSynchronization);
        // The feature is appended only when offered, asked for and not already listed, so it is
        // never duplicated.
        bool listed = false;
        for (WGPUFeatureName f : wanted) listed = listed || f == WGPUFeatureName_ImplicitDeviceSynchronization;
        if (offers_sync && !listed) wanted.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);

        // A fresh health record for each attempt; one whose device creation fails stays alive only
        // until its lost callback runs.
        auto health = std::make_shared<LayerHealth>();
        Granted<handle::Device> device = request_device(instance, adapter.handle, label, wanted, limits, health);
        // A refused device request moves on to the next option; the layer's message is not
        // reported.
        if (!device.handle) continue;

        handle::Queue queue = handle::Queue::adopt(wgpuDeviceGetQueue(device.handle.get()));
        GpuDevice opened(std::make_shared<Shared>());
        opened.shared_->instance = instance;
        opened.shared_->device = std::move(device.handle);
        opened.shared_->queue = std::move(queue);
        opened.shared_->health = std::move(health);
        // Limits and the synchronisation flag are read back from the device, so they reflect what
        // was granted, not what was asked.
        opened.read_device_state();
        // Adapter details are attached last; if the adapter cannot describe itself, the device is
        // still returned without them.
        return std::move(opened).with_adapter_metadata(adapter.handle);
    }
    return support::err(TarvokError::adapter_unavailable(std::string(kNoAdapter)));
}

// Wraps handles opened elsewhere. The new health record is not registered with any layer callback
// here, so nothing in this file records into it.
GpuDevice GpuDevice::create(handle::Instance instance, handle::Device device, handle::Queue queue) {
    GpuDevice created(std::make_shared<Shared>());
    created.shared_->instance = std::move(instance);
    created.shared_->device = std::move(device);
    created.shared_->queue = std::move(queue);
    created.shared_->health = std::make_shared<LayerHealth>();
    created.read_device_state();
    return created;
}

void GpuDevice::read_device_state() {
    WGPULimits limits{};
    if (wgpuDeviceGetLimits(shared_->device.get(), &limits) != WGPUStatus_Success) {
        // A device that cannot report its limits is a fault, not an error result.
        support::raise_fault("invariant: an opened device reports its limits");
    }
    limits.nextInChain = nullptr;
    shared_->limits = limits;
    // When this is set, lock_layer returns an empty lock.
    shared_->synchronized =
        wgpuDeviceHasFeature(shared_->device.get(), WGPUFeatureName_ImplicitDeviceSynchronization) != 0;
}

GpuDevice GpuDevice::with_adapter_metadata(const handle::Adapter& adapter) && {
    if (std::optional<AdapterDescription> description = adapter_info(adapter)) {
        // Integrated and CPU adapters use host memory, so their tier is Dram; every other adapter
        // type gets Device.
        const bool host_memory = description->adapter_type == WGPUAdapterType_IntegratedGPU ||
                                 description->adapter_type == WGPUAdapterType_CPU;
        GpuTopology topology{};
        topology.memory_tier = host_memory ? MemoryTier::Dram : MemoryTier::Device;
        topology.min_subgroup_size = description->subgroup_min_size;
        topology_ = std::make_shared<const GpuTopology>(topology);
        description_ = std::move(description);
    }
    WGPULimits limits{};
    // Adapter limits are stored only when the query succeeds.
    if (wgpuAdapterGetLimits(adapter.get(), &limits) == WGPUStatus_Success) {
        limits.nextInChain = nullptr;
        adapter_limits_ = limits;
    }
    return std::move(*this);
}

LayerLock GpuDevice::lock_layer() const {
    // Returns an empty LayerLock when the device serialises calls itself, and otherwise one
    // holding the layer_lock that every copy sharing this Shared uses.
    if (shared_->synchronized) return LayerLock();
    return LayerLock(shared_->layer_lock);
}

WGPUWaitStatus GpuDevice::wait(WGPUFuture future) const {
    WGPUFutureWaitInfo info{future, 0};
    const WGPUWaitStatus status = wgpuInstanceWaitAny(shared_->instance.get(), 1, &info, UINT64_MAX);
    // Blocks without a timeout. A success that does not mark the future completed becomes Error,
    // so callers check one status.
    if (status == WGPUWaitStatus_Success && !info.completed) return WGPUWaitStatus_Error;
    return status;
}

// ---- Sizes, tiers, limits --------------------------------------------------

TarvokResult<MemoryTier> GpuDevice::device_tier(PlacementHint hint) {
    const std::optional<MemoryTier> tier = hint.tier();
    if (!tier || *tier == MemoryTier::Device) return MemoryTier::Device;
    return support::err(TarvokError::allocation_failed(
        support::format("the GPU backend cannot guarantee memory tier {}; use Device placement",
                        corvath::law::memory::debug_text(*tier))));
}

TarvokResult<std::uint64_t> GpuDevice::aligned_size(std::uint64_t len, std::uint64_t align) {
    support::fault_unless(align != 0, "invariant: alignment is not zero");
    const std::optional<std::uint64_t> end = support::checked_add(len, align - 1);
    if (!end) {
        return support::err(
            TarvokError::allocation_failed(support::format("buffer byte size {} cannot be aligned to {} bytes", len, align)));
    }
    return *end - *end % align;
}

TarvokResult<std::uint64_t> GpuDevice::element_bytes(std::uint64_t count, std::uint64_t size) {
    const std::optional<std::uint64_t> bytes = support::checked_mul(count, size);
    if (!bytes) {
        return support::err(TarvokError::allocation_failed(
            support::format("buffer length {} overflows byte size for {}-byte elements", count, size)));
    }
    return *bytes;
}

TarvokStatus GpuDevice::check_buffer_size(std::uint64_t bytes) const {
    // A size equal to the limit passes; only larger sizes fail.
    if (bytes <= shared_->limits.maxBufferSize) return {};
    return support::err(TarvokError::allocation_failed(support::format(
        "buffer of {} bytes exceeds the device's maximum buffer size of {} bytes", bytes, shared_->limits.maxBufferSize)));
}

// Binding checks fail as dispatch errors, not allocation errors, because they guard kernel
// launches.
TarvokStatus GpuDevice::check_storage_binding(std::uint64_t bytes) const {
    if (bytes <= shared_->limits.maxStorageBufferBindingSize) return {};
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("storage binding of {} bytes exceeds the device's limit of {} bytes", bytes,
                        shared_->limits.maxStorageBufferBindingSize)));
}

TarvokStatus GpuDevice::check_uniform_binding(std::uint64_t bytes) const {
    if (bytes <= shared_->limits.maxUniformBufferBindingSize) return {};
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("uniform binding of {} bytes exceeds the device's limit of {} bytes", bytes,
                        shared_->limits.maxUniformBufferBindingSize)));
}

TarvokStatus GpuDevice::check_workgroups(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
    // Each dimension is checked against the same cap; the first one over it is reported.
    const std::uint64_t cap = shared_->limits.maxComputeWorkgroupsPerDimension;
    for (std::uint64_t count : {x, y, z}) {
        if (count > cap) {
            return support::err(TarvokError::kernel_dispatch_failed(support::format(
                "dispatch of {} workgroups exceeds the device's limit of {} per dimension", count, cap)));
        }
    }
    return {};
}

// ---- Buffers -----------------------------------------------------------------

TarvokResult<handle::Buffer> GpuDevice::create_buffer(std::string_view label, WGPUBufferUsage usage,
                                                      std::uint64_t size) const {
    // Only the device size limit is checked. The layer lock is held from creation until the
    // function returns.
    SUPPORT_TRY_VOID(check_buffer_size(size));
    WGPUBufferDescriptor desc{};
    desc.label = string_view(label);
    desc.usage = usage;
    desc.size = size;
    auto lock = lock_layer();
    handle::Buffer buffer = handle::Buffer::adopt(wgpuDeviceCreateBuffer(shared_->device.get(), &desc));
    if (!buffer) {
        return support::err(TarvokError::allocation_failed(support::format("creating a buffer of {} bytes failed", size)));
    }
    return buffer;
}

TarvokResult<handle::Buffer> GpuDevice::upload_bytes(std::span<const std::byte> host, PlacementHint hint) const {
    const std::uint64_t bytes = host.size();
    SUPPORT_TRY(const std::uint64_t padded, aligned_size(bytes, 4));
    SUPPORT_TRY_VOID(device_tier(hint));
    SUPPORT_TRY(handle::Buffer buffer,
                create_buffer("tarvok-upload",
                              WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc, padded));
    // The allocation uses the padded length, so a zero-length upload makes an empty buffer and
    // queues nothing.
    if (padded > 0) {
        // One lock covers the write in both branches.
        auto lock = lock_layer();
        if (padded == bytes) {
            wgpuQueueWriteBuffer(shared_->queue.get(), buffer.get(), 0, host.data(), bytes);
        } else {
            // The zero-filled image is as long as the padded write, so the layer never reads past
            // the host span; 10 bytes become a 12-byte write.
            std::vector<std::byte> image(padded, std::byte{0});
            std::memcpy(image.data(), host.data(), bytes);
            wgpuQueueWriteBuffer(shared_->queue.get(), buffer.get(), 0, image.data(), padded);
        }
    }
    return buffer;
}

TarvokResult<handle::Buffer> GpuDevice::alloc_zeroed_bytes(std::uint64_t n, std::uint64_t element_size,
                                                           PlacementHint hint) const {
    const std::optional<std::uint64_t> bytes = support::checked_mul(n, element_size);
    if (!bytes) {
        return support::err(TarvokError::allocation_failed(support::format(
            "Buffer byte size calculation overflows (elements: {}, element size: {})", n, element_size)));
    }
    SUPPORT_TRY_VOID(device_tier(hint));
    SUPPORT_TRY(const std::uint64_t padded, aligned_size(*bytes, 4));
    // The layer zero-initialises every new buffer; no clear is recorded.
    return create_buffer("tarvok-storage", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc,
                         padded);
}

TarvokStatus GpuDevice::write_sub_bytes(const handle::Buffer& target, std::uint64_t target_len, std::uint64_t offset,
                                        std::span<const std::byte> host, std::uint64_t element_size) const {
    // offset and target_len are element counts; k is host's whole-element count, so 32 bytes of
    // 4-byte elements give 8.
    const std::uint64_t k = host.size() / element_size;
    const std::optional<std::uint64_t> end = support::checked_add(offset, k);
    if (!end) {
        return support::err(
            TarvokError::allocation_failed(support::format("offset {} + host.len() {} overflows usize", offset, k)));
    }
    // A write that would end past the target's element length is rejected before anything is
    // queued.
    if (*end > target_len) return support::err(TarvokError::host_length_mismatch(*end, target_len));
    if (k == 0) return {};
    SUPPORT_TRY(const std::uint64_t byte_offset, element_bytes(offset, element_size));
    // Queue writes move whole 4-byte words; every element type in use is.
    support::fault_unless(element_size % 4 == 0, "invariant: device elements are whole 4-byte words");
    // The write covers host's full byte size at the computed byte offset.
    auto lock = lock_layer();
    wgpuQueueWriteBuffer(shared_->queue.get(), target.get(), byte_offset, host.data(), host.size());
    return {};
}

// ---- Pools -------------------------------------------------------------------

TarvokResult<PoolBuffer> GpuDevice::get_pooled(std::uint64_t bytes, std::uint64_t align, bool staging) const {
    // The rounded size drives both the pool lookup and any fresh allocation; a pooled hit may be
    // larger than requested.
    SUPPORT_TRY(const std::uint64_t rounded, aligned_size(bytes, align));
    auto& pool = staging ? shared_->staging_pool : shared_->uniform_pool;
    if (std::optional<PoolBuffer> pooled = pool.take_at_least(rounded)) return std::move(*pooled);
    const WGPUBufferUsage usage = staging ? (WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst)
                                          : (WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    SUPPORT_TRY(handle::Buffer buffer,
                create_buffer(staging ? "tarvok-recycled-staging" : "tarvok-recycled-uniform", usage, rounded));
    return PoolBuffer{std::move(buffer), rounded};
}

TarvokResult<PoolBuffer> GpuDevice::get_staging_buffer(std::uint64_t bytes) const {
    return get_pooled(bytes, 8, /*staging=*/true);
}

TarvokResult<PoolBuffer> GpuDevice::get_uniform_buffer(std::uint64_t bytes) const {
    return get_pooled(bytes, 4, /*staging=*/false);
}

void GpuDevice::recycle_staging_buffer(PoolBuffer buffer) const {
    auto lock = lock_layer();
    // A read-back that failed half-way may leave its buffer mapped, or with
    // a mapping still pending; neither may be lent out again as it is.
    switch (wgpuBufferGetMapState(buffer.raw())) {
        case WGPUBufferMapState_Mapped: wgpuBufferUnmap(buffer.raw()); break;
        case WGPUBufferMapState_Pending: return;  // dropped: the layer aborts the mapping
        default: break;
    }
    shared_->staging_pool.recycle(std::move(buffer));
}

void GpuDevice::recycle_uniform_buffer(PoolBuffer buffer) const {
    auto lock = lock_layer();
    shared_->uniform_pool.recycle(std::move(buffer));
}

void GpuDevice::clear_pools() const {
    auto lock = lock_layer();
    shared_->staging_pool.clear();
    shared_->uniform_pool.clear();
}

// ---- Read-back -------------------------------------------------------------

namespace {

// Defaults to Error; on_mapped replaces the whole value.
struct MapOutcome {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
};

using MapSlot = std::shared_ptr<std::optional<MapOutcome>>;

// Stores the status and copied message, then frees the callback's heap reference to the slot
// whatever the status.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
    std::unique_ptr<MapSlot> slot(static_cast<MapSlot*>(userdata));
    **slot = MapOutcome{status, std::string(text_of(message))};
}

}  // namespace

TarvokStatus GpuDevice::stage_and_read_bytes(WGPUBuffer source, std::uint64_t copy_bytes, std::uint64_t read_bytes,
                                             std::span<std::byte> dst, std::uint64_t element_size,
                                             std::uint64_t element_align) const {
    // read_bytes must be whole elements and exactly dst's size. copy_bytes must be a word
    // multiple, at least read_bytes and within the source; reading 10 bytes of 2-byte elements
    // copies 12.
    support::fault_unless(read_bytes % element_size == 0, "invariant: read-back covers whole elements");
    support::fault_unless(dst.size() == read_bytes, "invariant: read-back destination holds exactly the bytes read");
    support::fault_unless(read_bytes <= copy_bytes && copy_bytes % 4 == 0,
                          "invariant: read-back copies whole words covering the bytes read");
    support::fault_unless(copy_bytes <= wgpuBufferGetSize(source), "invariant: read-back copies within its source");
    // Failures recorded earlier surface before any work is queued.
    shared_->health->raise_if_failed();
    // With nothing to copy, returns before borrowing a staging buffer.
    if (copy_bytes == 0) return {};

    SUPPORT_TRY(PoolBuffer borrowed, get_staging_buffer(copy_bytes));
    // The guard owns the borrowed staging buffer for the rest of the call.
    const pool::PoolBufferGuard guard = pool::staging_guard(*this, std::move(borrowed));
    const PoolBuffer& staging = guard.buffer();
    // Rounding or a pool hit can make the staging buffer larger than copy_bytes, so only
    // read_bytes is checked against it.
    support::fault_unless(read_bytes <= staging.size, "invariant: read-back fits its staging buffer");

    auto slot = std::make_shared<std::optional<MapOutcome>>();
    WGPUWaitStatus waited = WGPUWaitStatus_Error;
    {
        // Encoding, submission, mapping and the wait share one lock. Without implicit
        // synchronisation, no other thread's layer calls can interleave with this read-back.
        auto lock = lock_layer();
        WGPUCommandEncoderDescriptor encoder_desc{};
        encoder_desc.label = string_view("tarvok-download");
        const auto encoder =
            handle::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(shared_->device.get(), &encoder_desc));
        wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source, 0, staging.raw(), 0, copy_bytes);
        const auto commands = handle::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
        const WGPUCommandBuffer raw_commands = commands.get();
        wgpuQueueSubmit(shared_->queue.get(), 1, &raw_commands);

        WGPUBufferMapCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        cb.callback = on_mapped;
        cb.userdata1 = new MapSlot(slot);
        // Maps the whole staging buffer, not just copy_bytes; the callback gets a heap reference
        // to the slot.
        const WGPUFuture future = wgpuBufferMapAsync(staging.raw(), WGPUMapMode_Read, 0, staging.size, cb);
        // The wait is unbounded, and the map callback runs inside it.
        waited = wait(future);
    }
    // A failed wait returns before the slot is read.
    if (waited != WGPUWaitStatus_Success) {
        return support::err(
            TarvokError::device_transfer_failed(support::format("device poll failed: {}", wait_status_name(waited))));
    }
    // A completed wait with an empty slot means the map callback never ran.
    if (!*slot) return support::err(TarvokError::device_transfer_failed("map_async callback dropped"));
    const MapOutcome& outcome = **slot;
    // A copy the layer rejected leaves the staging bytes stale: never hand them out.
    shared_->health->raise_if_failed();
    // A failed mapping reports both its status name and the layer's message.
    if (outcome.status != WGPUMapAsyncStatus_Success) {
        const std::string debug = support::DebugStruct("MapAsyncError")
                                      .field("status", map_status_name(outcome.status))
                                      .field("message", support::debug_str(outcome.message))
                                      .finish();
        return support::err(TarvokError::device_transfer_failed(support::format("buffer mapping failed: {}", debug)));
    }

    // The lock is taken again to read the mapped range and unmap it.
    auto lock = lock_layer();
    const void* mapped = wgpuBufferGetConstMappedRange(staging.raw(), 0, staging.size);
    // A null range returns a transfer error without copying anything into dst.
    if (mapped == nullptr) {
        return support::err(TarvokError::device_transfer_failed(
            "mapped-range acquisition failed: the mapped range of the staging buffer is unavailable"));
    }
    // The mapped pointer must suit the element alignment before bytes are copied out.
    support::fault_unless(reinterpret_cast<std::uintptr_t>(mapped) % element_align == 0,
                          "invariant: mapped range is aligned for its elements");
    // Only read_bytes are copied; the padding up to copy_bytes and any larger staging tail stay
    // behind.
    std::memcpy(dst.data(), mapped, read_bytes);
    // Unmapped before return, so a successful read-back releases its staging buffer unmapped.
    wgpuBufferUnmap(staging.raw());
    return {};
}

}  // namespace tarvok_gpu::infrastructure::device
