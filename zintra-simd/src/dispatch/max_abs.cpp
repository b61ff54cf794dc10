/*
 * Routes dispatch_max_abs to the active instance's entry or the portable kernel over Scalar; with
 * one pointer and one length there is no mismatch to reject.
 */
#include "zintra_simd/dispatch/max_abs.hpp"

#include "../kernels/level1.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::max_abs {

MaxAbsResult dispatch_max_abs(const float* x, std::size_t len) {
    using zintra_simd_intrinsics::portable::Scalar;
    return route<dispatch_max_abs_avx512f, dispatch_max_abs_avx2_fma, dispatch_max_abs_kernel<Scalar>>(x, len);
}

}  // namespace zintra_simd::dispatch::max_abs
