#pragma once
// Alignment marker of AlignedVec: the byte alignment as a type.

#include <cstddef>
#include <cstdint>

namespace zintra_simd_core::align {

template <std::uint32_t Bytes>
struct Aligned {
    static_assert(Bytes != 0 && (Bytes & (Bytes - 1)) == 0, "alignment must be a power of two");
    static constexpr std::uint32_t ALIGN = Bytes;
};

}  // namespace zintra_simd_core::align
