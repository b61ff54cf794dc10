#pragma once
// The GPU device: opening it through the WebGPU layer, typed device buffers,
// the two pools of small buffers, writes and read-back. `GpuDevice` is a
// cheap shared handle; every clone sees the same device, cache and pools.
//
// Every request that the layer would reject is refused here first, against
// the device's effective limits, as a TarvokError: the layer itself drops
// rejected work silently. So is what would bring the process near its cap
// on memory mappings (mapping_budget.hpp), at which the driver dies.
// Whatever the layer still reports (through its uncaptured-error and
// device-lost callbacks) is recorded on the device and raised as an internal
// fault by the next launch or read-back.

#include <webgpu/webgpu_api.h>
#include <webgpu/webgpu_names.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvath/law.hpp"
#include "corvath/topology.hpp"
#include "sorvan_sync/resource_pool.hpp"
#include "tarvok_core/domain/device.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/cache.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"
#include "tarvok_gpu/infrastructure/pool_buffer.hpp"

namespace tarvok_gpu::infrastructure::device {

using corvath::MemoryTier;
using corvath::topology::gpu::GpuTopology;
using pool::PoolBuffer;
using tarvok_core::domain::device::DeviceElement;
using tarvok_core::domain::device::PlacementHint;
using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;

// The adapter as the layer describes it, with owned texts.
struct AdapterDescription {
    std::string vendor;
    std::string architecture;
    std::string device;
    std::string description;
    WGPUBackendType backend = WGPUBackendType_Undefined;
    WGPUAdapterType adapter_type = WGPUAdapterType_Unknown;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t subgroup_min_size = 0;
    std::uint32_t subgroup_max_size = 0;

    // The most specific non-empty name: description, else device, else vendor.
    std::string_view name() const noexcept;
};

AdapterDescription describe(const WGPUAdapterInfo& info);

// Whether an adapter can compute at all. When no driver works the layer still
// grants an adapter, of the Null backend, that accepts every command and
// computes nothing; such an adapter (or one of no backend) is refused as if
// the request had failed.
bool adapter_usable(const AdapterDescription& adapter) noexcept;

using webgpu_names::adapter_type_name;
using webgpu_names::backend_name;

// The limits the Python layer requests: the layer's 31 standard limits at
// conservative values (65535 workgroups per dimension, 256 invocations per
// workgroup, 128 MiB per storage binding, 256 MiB per buffer).
WGPULimits requested_limits() noexcept;

// The label the Python layer opens its devices with.
inline constexpr std::string_view kPythonDeviceLabel = "tarvok-py-device";

// How many WebGPU devices the Python layer's devices share: one queue each
// for up to four devices used at once (fewer on fewer processors), each
// costing the driver some 2,000 mappings once every kind of kernel ran.
std::size_t python_layer_devices();

// A typed device buffer. The element type is a compile-time tag only.
template <class T>
struct GpuBuffer {
    handle::Buffer buffer;
    std::uint64_t len = 0;
    MemoryTier tier = MemoryTier::Device;

    WGPUBuffer raw() const noexcept { return buffer.get(); }
    // The buffer's size in bytes as created (element bytes rounded up to 4).
    std::uint64_t byte_size() const noexcept { return buffer ? wgpuBufferGetSize(buffer.get()) : 0; }
    // Two handles name the same buffer when they share the WebGPU buffer.
    template <class U>
    bool same_buffer(const GpuBuffer<U>& other) const noexcept {
        return buffer.get() == other.buffer.get();
    }
};

// What the layer reported outside any error scope: kept until the next
// launch or read-back raises it. Callbacks write here and never throw.
class LayerHealth {
public:
    void record_uncaptured(WGPUErrorType type, std::string_view message) noexcept;
    void record_lost(WGPUDeviceLostReason reason, std::string_view message) noexcept;
    // Raises the internal fault for a recorded failure. A rejected request is
    // raised once; a lost device keeps raising.
    void raise_if_failed();
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    bool lost() const noexcept { return lost_once_.load(std::memory_order_acquire); }

private:
    mutable std::mutex lock_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> lost_once_{false};
    std::string rejected_;
    std::string lost_;
};

// Calls into the layer for one device; held across a call sequence when the
// device was not created with implicit synchronisation.
using LayerLock = std::unique_lock<std::recursive_mutex>;

// One WebGPU device, shared by every handle opened on it. Destruction runs
// bottom-up: pipelines go before the queue and device, the instance last.
struct DeviceCore {
    handle::Instance instance;
    handle::Device device;
    handle::Queue queue;
    std::shared_ptr<LayerHealth> health;
    WGPULimits limits{};
    bool synchronized = false;
    std::recursive_mutex layer_lock;
    // Submissions not yet known to be finished, oldest first, each with the
    // bytes written through the queue or created as buffers ahead of it; and
    // what was written or created since the last submission.
    struct InFlight {
        WGPUFuture done;
        std::uint64_t bytes = 0;
    };
    std::mutex in_flight_lock;
    std::deque<InFlight> in_flight;
    std::uint64_t in_flight_bytes = 0;
    std::uint64_t queued_bytes = 0;
    std::uint64_t queued_items = 0;
    cache::PipelineCache cache{cache::kPipelineCacheSegments};
};

// One opened device as its users see it, shared by every clone: its pools
// over a core that other opened devices of the process may share. Pooled
// buffers go before the core.
struct DeviceState {
    std::shared_ptr<DeviceCore> core;
    sorvan_sync::ShardedResourcePool<PoolBuffer> staging_pool{8, 536870912};
    sorvan_sync::ShardedResourcePool<PoolBuffer> uniform_pool{32, 1048576};
};

class GpuDevice {
public:
    template <class T>
    using Buffer = GpuBuffer<T>;

    // Opens a device: a high-performance adapter first, then a low-power
    // fallback adapter; AdapterUnavailable when neither yields a device.
    static TarvokResult<GpuDevice> try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits);

    // Whether opening asks for the layer's implicit synchronisation when the
    // adapter offers it. Without it every call into the layer for the device
    // is serialised by the device's own lock.
    enum class Synchronization : std::uint8_t { ImplicitWhenOffered, DeviceLock };
    static TarvokResult<GpuDevice> try_default_with_features_and_limits(std::string_view label,
                                                                        std::span<const WGPUFeatureName> features,
                                                                        const WGPULimits& limits,
                                                                        Synchronization synchronization);

    // A device of its own (own pools, never the same device as another)
    // over one of at most `layer_devices` WebGPU devices that the live
    // devices opened here by the same request share: the pipelines, queue
    // and driver memory of each are shared by the devices on it. A new one
    // is opened while there are fewer (and the process has the mappings for
    // it), else the one the fewest devices use is taken. Each closes with
    // its last handle; a forked child, or a request after one was lost,
    // opens new ones. The software driver's mappings per WebGPU device
    // would otherwise cap a process at a few dozen devices.
    static TarvokResult<GpuDevice> open_shared(std::string_view label, std::span<const WGPUFeatureName> features,
                                               const WGPULimits& limits, std::size_t layer_devices);

    // A handle on an opened device with a fresh cache and empty pools. The
    // instance is kept: waits on this layer go through it.
    static GpuDevice create(handle::Instance instance, handle::Device device, handle::Queue queue);
    // The device with the adapter's limits, description and topology.
    GpuDevice with_adapter_metadata(const handle::Adapter& adapter) &&;

    const std::optional<WGPULimits>& adapter_limits() const noexcept { return adapter_limits_; }
    const std::optional<AdapterDescription>& adapter_description() const noexcept { return description_; }
    const std::shared_ptr<const GpuTopology>& topology() const noexcept { return topology_; }
    // The limits the device was granted, read back after opening.
    const WGPULimits& limits() const noexcept { return core().limits; }
    // Whether the layer itself serialises concurrent use of this device.
    bool implicitly_synchronized() const noexcept { return core().synchronized; }

    // Compute-domain interface.
    template <DeviceElement T>
    TarvokResult<GpuBuffer<T>> upload_with_hint(std::span<const T> host, PlacementHint hint) const {
        SUPPORT_TRY(handle::Buffer buffer, upload_bytes(std::as_bytes(host), hint));
        return GpuBuffer<T>{std::move(buffer), host.size(), MemoryTier::Device};
    }
    template <DeviceElement T>
    TarvokResult<GpuBuffer<T>> alloc_zeroed_with_hint(std::size_t n, PlacementHint hint) const {
        SUPPORT_TRY(handle::Buffer buffer, alloc_zeroed_bytes(n, sizeof(T), hint));
        return GpuBuffer<T>{std::move(buffer), n, MemoryTier::Device};
    }
    template <DeviceElement T>
    TarvokResult<GpuBuffer<T>> upload(std::span<const T> host) const {
        return upload_with_hint(host, PlacementHint());
    }
    template <DeviceElement T>
    TarvokResult<GpuBuffer<T>> alloc_zeroed(std::size_t n) const {
        return alloc_zeroed_with_hint<T>(n, PlacementHint());
    }

    static TarvokResult<MemoryTier> device_tier(PlacementHint hint);
    static TarvokResult<std::uint64_t> aligned_size(std::uint64_t len, std::uint64_t align);
    template <class T>
    static TarvokResult<std::uint64_t> byte_size(std::uint64_t count) {
        return element_bytes(count, sizeof(T));
    }

    // Pooled buffers; wrap at once with pool::staging_guard / uniform_guard.
    TarvokResult<PoolBuffer> get_staging_buffer(std::uint64_t bytes) const;
    TarvokResult<PoolBuffer> get_uniform_buffer(std::uint64_t bytes) const;
    void recycle_staging_buffer(PoolBuffer buffer) const;
    void recycle_uniform_buffer(PoolBuffer buffer) const;
    // Releases every pooled buffer.
    void clear_pools() const;

    // The one place bytes reach the device through the queue: writes `bytes`
    // at `byte_offset` of `target` and counts them as work in flight.
    void queue_write(WGPUBuffer target, std::uint64_t byte_offset, std::span<const std::byte> bytes) const;

    // Writes `host` at element `offset` of `target` through the queue.
    template <DeviceElement T>
    TarvokStatus write_sub_buffer(const GpuBuffer<T>& target, std::uint64_t offset, std::span<const T> host) const {
        return write_sub_bytes(target.buffer, target.len, offset, std::as_bytes(host), sizeof(T));
    }

    // Copies the first `read_bytes` bytes of `source` into `dst`, through a
    // staging buffer of `copy_bytes`. `dst` holds exactly read_bytes / sizeof(T).
    template <DeviceElement T>
    TarvokStatus stage_and_read(WGPUBuffer source, std::uint64_t copy_bytes, std::uint64_t read_bytes,
                                std::span<T> dst) const {
        return stage_and_read_bytes(source, copy_bytes, read_bytes, std::as_writable_bytes(dst), sizeof(T),
                                    alignof(T));
    }
    // The whole buffer into `dst`, which holds exactly buffer.len elements.
    template <DeviceElement T>
    TarvokStatus read_buffer(const GpuBuffer<T>& buffer, std::span<T> dst) const {
        if (dst.size() != buffer.len) return support::err(TarvokError::host_length_mismatch(dst.size(), buffer.len));
        SUPPORT_TRY(const std::uint64_t bytes, byte_size<T>(buffer.len));
        SUPPORT_TRY(const std::uint64_t padded, aligned_size(bytes, 4));
        return stage_and_read(buffer.raw(), padded, bytes, dst);
    }

    // For the kernels.
    WGPUDevice raw_device() const noexcept { return core().device.get(); }
    WGPUQueue raw_queue() const noexcept { return core().queue.get(); }
    WGPUInstance raw_instance() const noexcept { return core().instance.get(); }
    // Shared with every device opened on the same WebGPU device.
    cache::PipelineCache& pipeline_cache() const noexcept { return core().cache; }
    // Held around every sequence of calls into the layer; empty when the
    // layer synchronises the device itself.
    LayerLock lock_layer() const;
    // Raises the internal fault for what the layer reported since the last check.
    void raise_if_layer_failed() const { core().health->raise_if_failed(); }
    // Waits on one of the layer's futures; a success that left the future
    // incomplete is reported as an error.
    WGPUWaitStatus wait(WGPUFuture future) const;
    // Queues recorded work (none for a null buffer) without waiting for it.
    // Work without a read-back is still retired: the layer's pending events
    // run after every submission, and the oldest submission is waited for
    // while more than kMaxInFlight submissions, or more than
    // kMaxInFlightBytes of queue writes and buffer creations, are
    // outstanding. The layer holds a write's staging copy, and a released
    // buffer's memory, until a submission after it finishes, so writes and
    // creations submit on their own once kSubmitBytes or kSubmitItems of them
    // are queued.
    void submit(WGPUCommandBuffer commands) const;
    static constexpr std::size_t kMaxInFlight = 32;
    static constexpr std::uint64_t kMaxInFlightBytes = 32ull << 20;
    static constexpr std::uint64_t kSubmitBytes = 4ull << 20;
    static constexpr std::uint64_t kSubmitItems = 256;

    // Refusals of what the layer would reject, against the effective limits.
    TarvokStatus check_buffer_size(std::uint64_t bytes) const;
    TarvokStatus check_storage_binding(std::uint64_t bytes) const;
    TarvokStatus check_uniform_binding(std::uint64_t bytes) const;
    TarvokStatus check_workgroups(std::uint64_t x, std::uint64_t y, std::uint64_t z) const;

    // Clones of one opened device; two opened devices never are, even when
    // they share a WebGPU device.
    bool same_device(const GpuDevice& other) const noexcept { return shared_ == other.shared_; }
    // Whether the two share one WebGPU device (and its pipelines and queue).
    bool shares_layer_device(const GpuDevice& other) const noexcept { return shared_->core == other.shared_->core; }

private:
    using Shared = DeviceState;

    explicit GpuDevice(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    DeviceCore& core() const noexcept { return *shared_->core; }
    // Effective limits and synchronisation, read back from the opened device.
    void read_device_state();

    static TarvokResult<std::uint64_t> element_bytes(std::uint64_t count, std::uint64_t size);
    TarvokResult<handle::Buffer> create_buffer(std::string_view label, WGPUBufferUsage usage,
                                               std::uint64_t size) const;
    TarvokResult<handle::Buffer> upload_bytes(std::span<const std::byte> host, PlacementHint hint) const;
    TarvokResult<handle::Buffer> alloc_zeroed_bytes(std::uint64_t n, std::uint64_t element_size,
                                                    PlacementHint hint) const;
    TarvokResult<PoolBuffer> get_pooled(std::uint64_t bytes, std::uint64_t align, bool staging) const;
    // Counts a write or a buffer creation toward the next submission, and
    // submits when enough is queued.
    void note_queued(std::uint64_t bytes) const;
    TarvokStatus write_sub_bytes(const handle::Buffer& target, std::uint64_t target_len, std::uint64_t offset,
                                 std::span<const std::byte> host, std::uint64_t element_size) const;
    TarvokStatus stage_and_read_bytes(WGPUBuffer source, std::uint64_t copy_bytes, std::uint64_t read_bytes,
                                      std::span<std::byte> dst, std::uint64_t element_size,
                                      std::uint64_t element_align) const;

    std::optional<WGPULimits> adapter_limits_;
    std::optional<AdapterDescription> description_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const GpuTopology> topology_;
};


}  // namespace tarvok_gpu::infrastructure::device

namespace tarvok_gpu::infrastructure {
using device::GpuBuffer;
using device::GpuDevice;
}  // namespace tarvok_gpu::infrastructure
