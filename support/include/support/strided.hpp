#pragma once
// `count` entries `stride` apart: a column of a row-major matrix, or any
// contiguous run of floats (a span, a vector, an array).

#include <cstddef>
#include <span>
#include <type_traits>

namespace support {

template <class T>
class Strided {
public:
    Strided() noexcept = default;
    Strided(T* data, std::size_t count, std::size_t stride) noexcept : data_(data), count_(count), stride_(stride) {}
    template <class R>
        requires std::is_convertible_v<R&, std::span<T>>
    Strided(R&& values) noexcept  // NOLINT: a contiguous run reads as a stride-1 column on purpose
        : Strided(std::span<T>(values).data(), std::span<T>(values).size(), 1) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    Strided(const Strided<U>& other) noexcept  // NOLINT: a mutable column reads as a constant one
        : Strided(other.data(), other.size(), other.stride()) {}
    T* data() const noexcept { return data_; }
    std::size_t stride() const noexcept { return stride_; }
    T& operator[](std::size_t i) const noexcept { return data_[i * stride_]; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Entries from i on.
    Strided tail(std::size_t i) const noexcept { return {data_ + i * stride_, count_ - i, stride_}; }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t stride_ = 1;
};

using Column = Strided<const float>;
using MutableColumn = Strided<float>;

}  // namespace support
