#pragma once
// Parameter blocks of the decomposition kernels, byte for byte as their WGSL
// twins lay them out, and the rectangle the region transfers move.

#include <cstddef>
#include <cstdint>

namespace tarvok_gpu::application::decomposition {

// A rectangle of a row-major matrix of `stride` elements per row. Its compact
// form is its rows x cols elements, row-major.
struct MatrixRegion {
    std::size_t stride = 0;
    std::size_t row_start = 0;
    std::size_t col_start = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// One Householder reflector: where its vector starts in the vector buffer,
// and its coefficient.
struct HhReflectorMeta {
    std::uint32_t vector_offset = 0;
    float beta = 0.0f;
};
static_assert(sizeof(HhReflectorMeta) == 8);

// C -= A B: shape (m, n, k, 0), row strides (C, A, B, 0), element offsets (C, A, B, 0).
// The kernel reads the shape's zero as its fence (a zero the compiler cannot see).
struct GemmMeta {
    std::uint32_t shape[4];
    std::uint32_t strides[4];
    std::uint32_t offsets[4];
};
static_assert(sizeof(GemmMeta) == 48);

// Lower triangle of C -= P P^T.
struct SyrkMeta {
    std::uint32_t rows;
    std::uint32_t cols;
    std::uint32_t row_stride;
    std::uint32_t col_stride;
    std::uint32_t offset;
    std::uint32_t panel_cols;
    std::uint32_t panel_offset;
    std::uint32_t panel_stride;
};
static_assert(sizeof(SyrkMeta) == 32);

struct HhMeta {
    std::uint32_t panel_rows;
    std::uint32_t reflector_count;
    std::uint32_t trail_cols;
    std::uint32_t matrix_cols;
    std::uint32_t k;
};
static_assert(sizeof(HhMeta) == 20);

// The LU's panel exchanges and block row: the matrix order, the panel's
// first row and column, its width, the columns outside it, and the row
// exchanged with row first + e at step e (whole-matrix rows, four to a vec4).
inline constexpr std::size_t kLuExchangeCapacity = 64;
inline constexpr std::uint32_t kLuExchangeWidth = 64;  // invocations per workgroup
struct LuExchangeMeta {
    std::uint32_t order;
    std::uint32_t first;
    std::uint32_t width;
    std::uint32_t columns;
    std::uint32_t pivots[kLuExchangeCapacity];
};
static_assert(sizeof(LuExchangeMeta) == 16 + 4 * kLuExchangeCapacity && kLuExchangeCapacity % 4 == 0);

struct RegionCopyMeta {
    std::uint32_t stride;
    std::uint32_t row_start;
    std::uint32_t col_start;
    std::uint32_t rows;
    std::uint32_t cols;
};
static_assert(sizeof(RegionCopyMeta) == 20);

}  // namespace tarvok_gpu::application::decomposition
