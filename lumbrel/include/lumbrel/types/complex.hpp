#pragma once
// A single-precision complex value laid out as NumPy's complex64: the real
// part first, then the imaginary part, 8 bytes, no padding. Device buffers
// and host arrays of it are copied byte for byte.

#include <cstddef>
#include <type_traits>

namespace lumbrel::types {

struct Complex {
    float re = 0.0f;
    float im = 0.0f;

    friend constexpr bool operator==(const Complex&, const Complex&) = default;
};

static_assert(sizeof(Complex) == 8, "complex64 is 8 bytes");
static_assert(alignof(Complex) == 4, "complex64 is aligned like its float parts");
static_assert(offsetof(Complex, re) == 0 && offsetof(Complex, im) == 4, "real part first");
static_assert(std::is_trivially_copyable_v<Complex> && std::is_standard_layout_v<Complex>);

}  // namespace lumbrel::types
