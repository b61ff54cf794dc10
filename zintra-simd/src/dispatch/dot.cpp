/*
 * Routes dispatch_dot to the active instance's entry or the portable kernel over Scalar; since
 * rounding differs by instance, forcing another instance can change the sum's bits.
 */
#include "zintra_simd/dispatch/dot.hpp"

#include "../kernels/level1.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::dot {

DotResult dispatch_dot(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
    using zintra_simd_intrinsics::portable::Scalar;
    return route<dispatch_dot_avx512f, dispatch_dot_avx2_fma, dispatch_dot_kernel<Scalar>>(a, a_len, b, b_len);
}

}  // namespace zintra_simd::dispatch::dot
