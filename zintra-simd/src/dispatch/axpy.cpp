/*
 * Routes each axpy form to the AVX-512F or AVX2-with-FMA entry when that instance is active, else
 * to the portable kernel instantiated here over Scalar. Arguments pass through unchanged, so every
 * check and status byte comes from the kernel that runs.
 */
#include "zintra_simd/dispatch/axpy.hpp"

#include "../kernels/level1.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::axpy {

using zintra_simd_intrinsics::portable::Scalar;

// The active instance is read again on each call, so a forced instance applies from the next call
// on.
std::uint8_t dispatch_axpy(const float* x, std::size_t x_len, float* y, std::size_t y_len, float alpha) {
    return route<dispatch_axpy_avx512f, dispatch_axpy_avx2_fma, dispatch_axpy_kernel<Scalar>>(x, x_len, y, y_len,
                                                                                                alpha);
}

std::uint8_t dispatch_axpy_rows(const float* alpha, std::size_t alpha_len, const float* x, std::size_t x_len,
                                float* y, std::size_t y_len, std::size_t y_stride, std::size_t rows,
                                std::size_t cols) {
    return route<dispatch_axpy_rows_avx512f, dispatch_axpy_rows_avx2_fma, dispatch_axpy_rows_kernel<Scalar>>(
        alpha, alpha_len, x, x_len, y, y_len, y_stride, rows, cols);
}

// entries.hpp declares only the two vector entries, so the portable choice has to be this template
// over Scalar.
std::uint8_t dispatch_axpy_rows_batch(const float* coeffs, std::size_t coeffs_len, const float* b,
                                      std::size_t b_len, float* c, std::size_t c_len, std::size_t c_stride,
                                      std::size_t rows, std::size_t depth, std::size_t cols) {
    return route<dispatch_axpy_rows_batch_avx512f, dispatch_axpy_rows_batch_avx2_fma,
                 dispatch_axpy_rows_batch_kernel<Scalar>>(coeffs, coeffs_len, b, b_len, c, c_len, c_stride, rows,
                                                          depth, cols);
}

}  // namespace zintra_simd::dispatch::axpy
