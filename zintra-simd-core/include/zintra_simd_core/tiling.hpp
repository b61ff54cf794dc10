#pragma once
// Shape rules of the tiled matrix product C (m x n) += A (m x k) * B (k x n),
// all row-major and dense: the dimension check, the choice between the small
// and the register-tiled path, and when a panel of B is worth packing.

#include <cstddef>
#include <cstdint>

namespace zintra_simd_core::tiling {

std::uint8_t check_tiled_gemm_dimensions(std::size_t a_len, std::size_t b_len, std::size_t c_len, std::size_t m,
                                         std::size_t n, std::size_t k) noexcept;

// Register tile of the large path: `rows` rows of C by `vectors` vectors of
// lanes, held in rows * vectors accumulators across the whole depth loop.
struct TileShape {
    std::size_t rows;
    std::size_t vectors;
};

// 16 lanes afford 24 of the 32 vector registers; narrower sets have 16
// registers and keep 9 accumulators.
constexpr TileShape large_path_tile(std::size_t lanes) noexcept {
    return lanes >= 16 ? TileShape{6, 4} : TileShape{3, 3};
}

inline constexpr std::size_t LARGE_PATH_MIN_M = 16;
inline constexpr std::size_t LARGE_PATH_MIN_N = 16;
inline constexpr std::size_t LARGE_PATH_MIN_K = 32;
// B of at least this many bytes has its panels copied into a dense buffer.
inline constexpr std::size_t PACK_MIN_B_BYTES = 524288;

constexpr bool uses_large_path(std::size_t m, std::size_t n, std::size_t k) noexcept {
    return m >= LARGE_PATH_MIN_M && n >= LARGE_PATH_MIN_N && k >= LARGE_PATH_MIN_K;
}

// 4 * n * k, saturated: a product that overflows or exceeds 2^62 - 1 counts as
// the largest size.
constexpr std::size_t b_byte_size(std::size_t n, std::size_t k) noexcept {
    std::size_t elems = 0;
    constexpr std::size_t limit = (std::size_t{1} << 62) - 1;
    if (__builtin_mul_overflow(n, k, &elems) || elems > limit) return ~std::size_t{0};
    return elems * 4;
}

constexpr bool small_path_packs(std::size_t m, std::size_t n, std::size_t k, std::size_t lanes) noexcept {
    return b_byte_size(n, k) >= PACK_MIN_B_BYTES && m >= 2 && n >= lanes;
}

constexpr bool large_path_packs(std::size_t n, std::size_t k, std::size_t panel_width) noexcept {
    return b_byte_size(n, k) >= PACK_MIN_B_BYTES && n >= panel_width;
}

}  // namespace zintra_simd_core::tiling
