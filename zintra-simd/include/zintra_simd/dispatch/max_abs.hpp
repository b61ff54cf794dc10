#pragma once

#include <cstddef>

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd::dispatch::max_abs {

using zintra_simd_core::kernel::MaxAbsResult;

// The first index of the largest |x[i]|, NaN entries passed over; len when
// no entry exceeds zero. The status is always done.
MaxAbsResult dispatch_max_abs(const float* x, std::size_t len);

}  // namespace zintra_simd::dispatch::max_abs
