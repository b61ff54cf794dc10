#pragma once
// A growable vector whose storage is aligned to A::ALIGN bytes, taken from the
// system allocator. It holds the packed panels of the tiled matrix product.
//
// Every member is defined out of line in one translation unit built for the
// baseline instruction set: kernels compiled for wider sets use this class,
// and no copy of its code may be compiled with their flags.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zintra_simd_core/align.hpp"
#include "zintra_simd_core/numa/allocator.hpp"

namespace zintra_simd_core::vec {

template <class T, class A>
class AlignedVec {
public:
    // Room for `capacity` elements, length 0. Capacity 0 allocates nothing.
    // A size that cannot be represented is an internal fault; exhausted memory
    // ends the process.
    static AlignedVec with_capacity(std::size_t capacity);

    AlignedVec() noexcept;
    AlignedVec(AlignedVec&& other) noexcept;
    AlignedVec& operator=(AlignedVec&& other) noexcept;
    AlignedVec(const AlignedVec&) = delete;
    AlignedVec& operator=(const AlignedVec&) = delete;
    ~AlignedVec();

    T* data() noexcept;
    const T* data() const noexcept;
    std::size_t len() const noexcept;
    std::size_t capacity() const noexcept;
    std::uint32_t alignment() const noexcept;
    std::optional<numa::allocator::NumaNodeId> node() const noexcept;

    // Makes the first `len` elements (at most the capacity) the contents; the
    // caller overwrites whatever they held.
    void set_len(std::size_t len);

private:
    void release() noexcept;

    T* ptr_;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    std::uint32_t align_ = A::ALIGN;
    std::optional<numa::allocator::NumaNodeId> node_;
};

using AlignedVecF32 = AlignedVec<float, align::Aligned<64>>;

extern template class AlignedVec<float, align::Aligned<64>>;

}  // namespace zintra_simd_core::vec
