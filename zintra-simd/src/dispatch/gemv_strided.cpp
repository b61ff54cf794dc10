/*
 * Routes the strided matrix-vector update to the active instance's entry or the portable kernel
 * over Scalar, with the arguments unchanged.
 */
#include "zintra_simd/dispatch/gemv_strided.hpp"

#include "../kernels/gemv.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::gemv_strided {

std::uint8_t dispatch_gemv_strided(const float* a, std::size_t a_len, const float* x, std::size_t x_len, float* y,
                                   std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t row_stride) {
    using zintra_simd_intrinsics::portable::Scalar;
    // rows, cols and row_stride share one type, so a swapped order here would still compile.
    return route<dispatch_gemv_strided_avx512f, dispatch_gemv_strided_avx2_fma,
                 dispatch_gemv_strided_kernel<Scalar>>(a, a_len, x, x_len, y, y_len, rows, cols, row_stride);
}

}  // namespace zintra_simd::dispatch::gemv_strided
