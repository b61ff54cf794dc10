#pragma once

#include <cstddef>

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd::dispatch::dot {

using zintra_simd_core::kernel::DotResult;

// Sum of a[i] * b[i]; status 0 when the lengths differ. The rounding depends
// on the instance (lane count, split of the tail, reduction tree).
DotResult dispatch_dot(const float* a, std::size_t a_len, const float* b, std::size_t b_len);

}  // namespace zintra_simd::dispatch::dot
