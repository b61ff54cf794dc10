/*
 * Routes the tiled product to the active instance's entry or the portable kernel over Scalar. Each
 * instance keeps the same fused chain for every element of C, so the choice changes speed, not
 * bits.
 */
#include "zintra_simd/dispatch/gemm.hpp"

#include "../kernels/gemm.hpp"
#include "entries.hpp"
#include "route.hpp"
#include "zintra_simd_intrinsics/portable.hpp"

namespace zintra_simd::dispatch::gemm {

std::uint8_t dispatch_tiled_gemm(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                 std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
    using zintra_simd_intrinsics::portable::Scalar;
    return route<dispatch_tiled_gemm_avx512f, dispatch_tiled_gemm_avx2_fma, dispatch_tiled_gemm_kernel<Scalar>>(
        a, a_len, b, b_len, c, c_len, m, n, k);
}

}  // namespace zintra_simd::dispatch::gemm
