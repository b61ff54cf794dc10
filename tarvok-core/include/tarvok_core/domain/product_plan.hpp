#pragma once
// Planning of the dense products: output shapes, the 32-byte `MatrixLayout`
// uniform block of each operand, and the checks of the matrix, batched and
// Kronecker products in their fixed order. A plan carries everything a launch
// writes into uniforms and the workgroup grid; no plan means nothing to do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "support/checked.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokResult;
using Shape2 = std::array<std::size_t, 2>;
using Shape3 = std::array<std::size_t, 3>;

// Tile edge of the tiled kernels: the products, the Kronecker product and the
// trailing updates of the decompositions (kProductTile^2 workgroups).
inline constexpr std::uint32_t kProductTile = 16;

// The tiles covering `extent`.
constexpr std::uint64_t tiles(std::uint64_t extent) { return support::ceil_div(extent, kProductTile); }

// WGSL `MatrixLayout`: shape vec2<u32>, strides vec2<i32>, offset u32, then
// for the batched product the distance between matrices (i32) and their
// count (u32); the host writes 32 bytes, the last 4 zero (the last 12 for a
// single matrix). The kernels read the last word as a zero the shader
// compiler cannot see (`fence`).
struct MatrixLayout {
    static constexpr std::size_t kBytes = 32;

    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::int32_t row_stride = 0;
    std::int32_t col_stride = 0;
    std::uint32_t offset = 0;
    std::int32_t batch_stride = 0;
    std::uint32_t batches = 0;

    std::array<std::byte, kBytes> bytes() const noexcept;
    friend bool operator==(const MatrixLayout&, const MatrixLayout&) = default;
};

// One dispatch of a product kernel: the three blocks and the (x, y) grid.
struct ProductDispatch {
    MatrixLayout lhs;
    MatrixLayout rhs;
    MatrixLayout out;
    std::uint32_t groups_x = 0;
    std::uint32_t groups_y = 0;
    friend bool operator==(const ProductDispatch&, const ProductDispatch&) = default;
};

TarvokResult<Shape2> matmul_output_shape(const Shape2& lhs, const Shape2& rhs);
TarvokResult<Shape3> batched_matmul_output_shape(const Shape3& lhs, const Shape3& rhs);
TarvokResult<Shape2> kron_output_shape(const Shape2& lhs, const Shape2& rhs);

// Narrowed in order: rows, columns ("dimension"), strides ("stride"), offset ("offset").
TarvokResult<MatrixLayout> map_layout(const pellam::domain::layout::Layout<2>& layout);

// `out_aliases_input`: the output is the same device buffer as either input.
// An empty inner extent still dispatches, so the output reads as zeros.
TarvokResult<std::optional<ProductDispatch>> plan_matmul(const pellam::domain::layout::Layout<2>& lhs,
                                                         std::size_t lhs_len,
                                                         const pellam::domain::layout::Layout<2>& rhs,
                                                         std::size_t rhs_len,
                                                         const pellam::domain::layout::Layout<2>& out,
                                                         std::size_t out_len, bool out_aliases_input);

// One dispatch for every batch: the blocks of the first matrices, each with
// its batch stride and the batch count; none when there is nothing to do.
TarvokResult<std::optional<ProductDispatch>> plan_batched_matmul(const pellam::domain::layout::Layout<3>& lhs,
                                                               std::size_t lhs_len,
                                                               const pellam::domain::layout::Layout<3>& rhs,
                                                               std::size_t rhs_len,
                                                               const pellam::domain::layout::Layout<3>& out,
                                                               std::size_t out_len, bool out_aliases_input);

TarvokResult<std::optional<ProductDispatch>> plan_kron(const pellam::domain::layout::Layout<2>& lhs,
                                                       std::size_t lhs_len,
                                                       const pellam::domain::layout::Layout<2>& rhs,
                                                       std::size_t rhs_len,
                                                       const pellam::domain::layout::Layout<2>& out,
                                                       std::size_t out_len, bool out_aliases_input);

}  // namespace tarvok_core::domain::planning
