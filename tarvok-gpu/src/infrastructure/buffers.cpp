/*
 * Turns byte counts and placement hints into device buffers. Sizes are checked for overflow and
 * rounded up to 4-byte multiples, and placement tiers other than Device are refused. Each new
 * buffer must pass the device size check and a process-wide mapping reservation before the layer
 * creates it under the layer lock. Uploads pad host bytes with zeros to the rounded size before
 * queueing the write, while zeroed allocations rely on the layer's own initialisation. Staging and
 * uniform buffers are lent from two pools in shared state, created on a miss, and handed back
 * through the recycle calls.
 */
#include "tarvok_gpu/infrastructure/device.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

namespace tarvok_gpu::infrastructure::device {

using handle::string_view;

// ---- Sizes, tiers, limits --------------------------------------------------

TarvokResult<MemoryTier> GpuDevice::device_tier(PlacementHint hint) {
    // An absent hint and an explicit Device hint both resolve to Device; every other tier becomes
    // an allocation failure, so callers never get a placement the backend cannot promise.
    const std::optional<MemoryTier> tier = hint.tier();
    if (!tier || *tier == MemoryTier::Device) return MemoryTier::Device;
    return support::err(TarvokError::allocation_failed(
        support::format("the GPU backend cannot guarantee memory tier {}; use Device placement",
                        corvath::law::memory::debug_text(*tier))));
}

// Rounds len up to a multiple of align by adding align - 1 and dropping the remainder. For len 10
// and align 4, end is 13, 13 % 4 is 1, and the result is 12. An aligned length is unchanged and 0
// stays 0. A len within align - 1 of the uint64 maximum fails instead of wrapping.
TarvokResult<std::uint64_t> GpuDevice::aligned_size(std::uint64_t len, std::uint64_t align) {
    // Zero alignment would underflow align - 1 and divide by zero below, so it is a fault rather
    // than an error result.
    support::fault_unless(align != 0, "invariant: alignment is not zero");
    const std::optional<std::uint64_t> end = support::checked_add(len, align - 1);
    if (!end) {
        return support::err(
            TarvokError::allocation_failed(support::format("buffer byte size {} cannot be aligned to {} bytes", len, align)));
    }
    return *end - *end % align;
}

// Converts an element count to bytes and reports an allocation failure instead of a wrapped
// product; 3 elements of 8 bytes give 24.
TarvokResult<std::uint64_t> GpuDevice::element_bytes(std::uint64_t count, std::uint64_t size) {
    const std::optional<std::uint64_t> bytes = support::checked_mul(count, size);
    if (!bytes) {
        return support::err(TarvokError::allocation_failed(
            support::format("buffer length {} overflows byte size for {}-byte elements", count, size)));
    }
    return *bytes;
}

// ---- Buffers -----------------------------------------------------------------

TarvokResult<handle::Buffer> GpuDevice::create_buffer(std::string_view label, WGPUBufferUsage usage,
                                                      std::uint64_t size) const {
    // The device size limit is checked first, so an oversized request fails before it reaches the
    // mapping reservation.
    SUPPORT_TRY_VOID(check_buffer_size(size));
    SUPPORT_TRY_VOID(mapping_budget::process_budget().reserve(mapping_budget::kBufferMappings,
                                                              mapping_budget::kBufferMappings, "a buffer",
                                                              &TarvokError::allocation_failed));
    WGPUBufferDescriptor desc{};
    desc.label = string_view(label);
    desc.usage = usage;
    desc.size = size;
    // The handle is declared outside the block so the layer lock covers only the create call and
    // is released before the null check and the bookkeeping that follows.
    handle::Buffer buffer;
    {
        auto lock = lock_layer();
        buffer = handle::Buffer::adopt(wgpuDeviceCreateBuffer(core().device.get(), &desc));
    }
    // A null handle from the layer becomes an allocation failure carrying the requested size.
    if (!buffer) {
        return support::err(TarvokError::allocation_failed(support::format("creating a buffer of {} bytes failed", size)));
    }
    // Its memory returns only once the layer has seen a submission after its release.
    note_queued(size);
    return buffer;
}

TarvokResult<handle::Buffer> GpuDevice::upload_bytes(std::span<const std::byte> host, PlacementHint hint) const {
    const std::uint64_t bytes = host.size();
    // The buffer gets the 4-byte-rounded length; 10 host bytes give a 12-byte buffer.
    SUPPORT_TRY(const std::uint64_t padded, aligned_size(bytes, 4));
    // The tier check runs before creation, so a refused hint never allocates anything.
    SUPPORT_TRY_VOID(device_tier(hint));
    SUPPORT_TRY(handle::Buffer buffer,
                create_buffer("tarvok-upload",
                              WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc, padded));
    // With no padding needed the host span is written as is. An empty span skips the write but
    // still yields a zero-sized buffer.
    if (padded == bytes) {
        if (padded > 0) queue_write(buffer.get(), 0, host);
    } else {
        // Otherwise a zero-filled image of the padded length carries the host bytes, so the
        // trailing pad bytes written are zeros and nothing is read past the span.
        std::vector<std::byte> image(padded, std::byte{0});
        std::memcpy(image.data(), host.data(), bytes);
        queue_write(buffer.get(), 0, image);
    }
    return buffer;
}

TarvokResult<handle::Buffer> GpuDevice::alloc_zeroed_bytes(std::uint64_t n, std::uint64_t element_size,
                                                           PlacementHint hint) const {
    // The product is checked here with both operands in the message, before the tier check and
    // rounding.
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
    // offset and target_len are counted in elements; k is host's whole-element count, so 32 bytes
    // of 4-byte elements give k = 8.
    const std::uint64_t k = host.size() / element_size;
    const std::optional<std::uint64_t> end = support::checked_add(offset, k);
    if (!end) {
        return support::err(
            TarvokError::allocation_failed(support::format("offset {} + host.len() {} overflows usize", offset, k)));
    }
    // A write ending past the target fails: offset 6 with k = 8 into a length of 12 ends at 14 and
    // is rejected.
    if (*end > target_len) return support::err(TarvokError::host_length_mismatch(*end, target_len));
    // An empty write succeeds after the range check without touching the queue.
    if (k == 0) return {};
    // The element offset becomes a byte offset only after the range check, with its own overflow
    // check.
    SUPPORT_TRY(const std::uint64_t byte_offset, element_bytes(offset, element_size));
    // Queue writes move whole 4-byte words; every element type in use is.
    support::fault_unless(element_size % 4 == 0, "invariant: device elements are whole 4-byte words");
    queue_write(target.get(), byte_offset, host);
    return {};
}

// ---- Pools -------------------------------------------------------------------

TarvokResult<PoolBuffer> GpuDevice::get_pooled(std::uint64_t bytes, std::uint64_t align, bool staging) const {
    // The request is rounded first, so the pool lookup and a fresh buffer use the same size. A
    // pooled buffer may be larger than asked.
    SUPPORT_TRY(const std::uint64_t rounded, aligned_size(bytes, align));
    auto& pool = staging ? shared_->staging_pool : shared_->uniform_pool;
    // A pool hit is returned as is. Only on a miss is a buffer created: map-read usage for
    // staging, uniform usage otherwise, and copy-destination usage in both cases.
    if (std::optional<PoolBuffer> pooled = pool.take_at_least(rounded)) return std::move(*pooled);
    const WGPUBufferUsage usage = staging ? (WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst)
                                          : (WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    SUPPORT_TRY(handle::Buffer buffer,
                create_buffer(staging ? "tarvok-recycled-staging" : "tarvok-recycled-uniform", usage, rounded));
    // The recorded size is the rounded one, which later pool lookups compare against.
    return PoolBuffer{std::move(buffer), rounded};
}

TarvokResult<PoolBuffer> GpuDevice::get_staging_buffer(std::uint64_t bytes) const {
    // Staging requests round to 8 bytes, so 13 bytes borrow a buffer of at least 16.
    return get_pooled(bytes, 8, /*staging=*/true);
}

TarvokResult<PoolBuffer> GpuDevice::get_uniform_buffer(std::uint64_t bytes) const {
    // Uniform requests round to 4 bytes, so 13 bytes borrow a buffer of at least 16 and 16 bytes
    // borrow exactly 16.
    return get_pooled(bytes, 4, /*staging=*/false);
}

void GpuDevice::recycle_staging_buffer(PoolBuffer buffer) const {
    // The layer lock guards both the map-state query and the pool update.
    auto lock = lock_layer();
    // A read-back that failed half-way may leave its buffer mapped, or with
    // a mapping still pending; neither may be lent out again as it is.
    switch (wgpuBufferGetMapState(buffer.raw())) {
        case WGPUBufferMapState_Mapped: wgpuBufferUnmap(buffer.raw()); break;
        case WGPUBufferMapState_Pending: return;  // dropped: the layer aborts the mapping
        default: break;
    }
    // Only buffers that were unmapped or never mapped reach the pool.
    shared_->staging_pool.recycle(std::move(buffer));
}

void GpuDevice::recycle_uniform_buffer(PoolBuffer buffer) const {
    auto lock = lock_layer();
    shared_->uniform_pool.recycle(std::move(buffer));
}

// Empties the staging pool, then the uniform pool, under one layer lock.
void GpuDevice::clear_pools() const {
    auto lock = lock_layer();
    shared_->staging_pool.clear();
    shared_->uniform_pool.clear();
}

}  // namespace tarvok_gpu::infrastructure::device
