/*
 * Checks that the buffers of the tiled product hold the m*k, k*n and m*n elements it touches,
 * giving a status, never a fault.
 */
#include "zintra_simd_core/tiling.hpp"

#include "support/checked.hpp"
#include "zintra_simd_core/kernel.hpp"

namespace zintra_simd_core::tiling {

// Each product is checked for overflow before any comparison; m=2, n=3, k=4 need 8, 12 and 6
// elements. A zero extent needs 0, so any lengths pass.
std::uint8_t check_tiled_gemm_dimensions(std::size_t a_len, std::size_t b_len, std::size_t c_len, std::size_t m,
                                         std::size_t n, std::size_t k) noexcept {
    const auto a_needed = support::checked_mul(m, k);
    if (!a_needed) return kernel::STATUS_FAILED;
    const auto b_needed = support::checked_mul(k, n);
    if (!b_needed) return kernel::STATUS_FAILED;
    const auto c_needed = support::checked_mul(m, n);
    if (!c_needed) return kernel::STATUS_FAILED;
    const bool fits = a_len >= *a_needed && b_len >= *b_needed && c_len >= *c_needed;
    return fits ? kernel::STATUS_DONE : kernel::STATUS_FAILED;
}

}  // namespace zintra_simd_core::tiling
