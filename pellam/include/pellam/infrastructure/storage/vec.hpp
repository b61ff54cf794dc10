#pragma once
// VecStorage: the owning, contiguous, growable element vector behind a host
// Array. It moves a std::vector in and out without copying.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellam::infrastructure::storage::vec {

template <class T>
class VecStorage {
public:
    VecStorage() = default;
    explicit VecStorage(std::vector<T> elements) noexcept : elements_(std::move(elements)) {}

    // `len` copies of `value`. An all-zero bit pattern (+0.0, not -0.0) takes
    // a zero-filled allocation instead of a per-element write.
    static VecStorage filled(std::size_t len, const T& value) {
        if constexpr (std::is_trivially_default_constructible_v<T> &&
                      std::is_trivially_copyable_v<T>) {
            if (all_zero_bits(value)) return VecStorage(std::vector<T>(len));
        }
        return VecStorage(std::vector<T>(len, value));
    }

    std::size_t size() const noexcept { return elements_.size(); }
    bool empty() const noexcept { return elements_.empty(); }
    std::span<const T> as_slice() const noexcept { return elements_; }
    std::span<T> as_mut_slice() noexcept { return elements_; }
    const std::vector<T>& vec() const noexcept { return elements_; }
    std::vector<T> into_vec() && noexcept { return std::move(elements_); }

private:
    static bool all_zero_bits(const T& value) {
        auto bytes = std::bit_cast<std::array<std::byte, sizeof(T)>>(value);
        return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
    }

    std::vector<T> elements_;
};

}  // namespace pellam::infrastructure::storage::vec
