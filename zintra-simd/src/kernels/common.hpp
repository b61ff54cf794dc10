#pragma once
// What every kernel template uses of the interface, visible in all the
// dispatch namespaces.
//
// The kernel headers are included only by the translation units that
// instantiate them, each for one instruction set. Everything in them is a
// template over K, so every instance carries its instruction set's namespace
// in its symbol names and instances built with different flags can never be
// merged by the linker.

#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd::dispatch {

using zintra_simd_core::kernel::DotResult;
using zintra_simd_core::kernel::SimdKernel;
using zintra_simd_core::kernel::STATUS_DONE;
using zintra_simd_core::kernel::STATUS_FAILED;

}  // namespace zintra_simd::dispatch
