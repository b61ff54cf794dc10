#pragma once
// The device interface of the compute domain. Devices are used through
// templates only (static dispatch); a device type D satisfies ComputeDevice
// when it names its buffer type as `D::Buffer<T>` and offers
//   upload_with_hint(std::span<const T>, PlacementHint) -> TarvokResult<Buffer<T>>
//   alloc_zeroed_with_hint<T>(std::size_t, PlacementHint) -> TarvokResult<Buffer<T>>
// for the element types the system moves: floats, complex values and u32
// indices upload; floats and complex values allocate zero-filled.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "corvath/law.hpp"
#include "lumbrel/types/complex.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::device {

using corvath::law::memory::MemoryTier;
using error::TarvokError;
using error::TarvokResult;

// Where a new device buffer should live: the device's own choice (the
// default, which every caller in the system passes) or a specific tier.
class PlacementHint {
public:
    constexpr PlacementHint() noexcept = default;
    static constexpr PlacementHint specific(MemoryTier tier) noexcept { return PlacementHint(tier); }

    constexpr bool is_default() const noexcept { return !tier_.has_value(); }
    constexpr std::optional<MemoryTier> tier() const noexcept { return tier_; }
    // The tier to use on a device whose natural tier is `natural`.
    constexpr MemoryTier resolve(MemoryTier natural) const noexcept { return tier_.value_or(natural); }

    friend constexpr bool operator==(const PlacementHint&, const PlacementHint&) = default;

private:
    constexpr explicit PlacementHint(MemoryTier tier) noexcept : tier_(tier) {}
    std::optional<MemoryTier> tier_;
};

// Element types are plain data copied byte for byte to and from the device.
template <class T>
concept DeviceElement = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> && !std::is_pointer_v<T>;

template <class D, class T>
concept UploadsElement = DeviceElement<T> && requires(const D& device, std::span<const T> host, PlacementHint hint) {
    { device.upload_with_hint(host, hint) } -> std::same_as<TarvokResult<typename D::template Buffer<T>>>;
};

template <class D, class T>
concept AllocatesZeroed = DeviceElement<T> && requires(const D& device, std::size_t n, PlacementHint hint) {
    { device.template alloc_zeroed_with_hint<T>(n, hint) } -> std::same_as<TarvokResult<typename D::template Buffer<T>>>;
};

template <class D>
concept ComputeDevice = UploadsElement<D, float> && UploadsElement<D, lumbrel::types::Complex> &&
                        UploadsElement<D, std::uint32_t> && AllocatesZeroed<D, float> &&
                        AllocatesZeroed<D, lumbrel::types::Complex>;

}  // namespace tarvok_core::domain::device
