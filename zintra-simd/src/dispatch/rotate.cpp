/*
 * Routes both plane rotations to the active instance's entry or the portable kernel over Scalar,
 * updating x and y in place.
 */
#include "zintra_simd/dispatch/rotate.hpp"

#include "../kernels/level1.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::rotate {

std::uint8_t dispatch_rotate(float* x, std::size_t x_len, float* y, std::size_t y_len, float c, float s) {
    using zintra_simd_intrinsics::portable::Scalar;
    return route<dispatch_rotate_avx512f, dispatch_rotate_avx2_fma, dispatch_rotate_kernel<Scalar>>(x, x_len, y,
                                                                                                   y_len, c, s);
}

// Here the floats after y_len are s and then tau, unlike dispatch_rotate, where c comes first.
std::uint8_t dispatch_rotate_tau(float* x, std::size_t x_len, float* y, std::size_t y_len, float s, float tau) {
    using zintra_simd_intrinsics::portable::Scalar;
    return route<dispatch_rotate_tau_avx512f, dispatch_rotate_tau_avx2_fma, dispatch_rotate_tau_kernel<Scalar>>(
        x, x_len, y, y_len, s, tau);
}

}  // namespace zintra_simd::dispatch::rotate
