/*
 * Plans the GPU dispatch of matrix products, batched matrix products and Kronecker products. Each
 * plan_* function derives the expected output shape and runs the shared operand checks. It then
 * packs every operand's layout into a MatrixLayout block of 32-bit words and sizes a
 * two-dimensional workgroup grid over the output. An output with no elements passes validation but
 * yields an empty optional, meaning there is nothing to dispatch. MatrixLayout::bytes turns one
 * block into the little-endian uniform bytes the kernel reads.
 */
#include "tarvok_core/domain/product_plan.hpp"

#include <bit>
#include <cstring>
#include <span>
#include <string_view>

#include "support/checked.hpp"
#include "support/format.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_core::domain::planning {
namespace {

using pellam::domain::layout::Layout;

template <std::size_t N>
std::string shape_text(const std::array<std::size_t, N>& shape) {
    return support::display_list(std::span<const std::size_t>(shape));
}

TarvokError dispatch_error(std::string text) { return TarvokError::kernel_dispatch_failed(std::move(text)); }

constexpr std::string_view kAliasMessage = "output buffer must not alias either input buffer";

// Fails when the layout would reach outside a buffer of len elements, converting the layout error
// with map_layout_err.
template <std::size_t N>
TarvokStatus validate(const Layout<N>& layout, std::size_t len) {
    if (auto s = layout.validate_storage(len); !s) return support::err(map_layout_err(s.error()));
    return {};
}

// An operand with an empty inner extent is never read: its strides and
// offset play no part and must not fail the narrowing.
Layout<2> as_read(const Layout<2>& layout) {
    // Example: shape {4, 0} with strides {-9, 3} and offset 1000 becomes strides {0, 0} and offset
    // 0, which then narrows without error.
    if (layout.shape[0] != 0 && layout.shape[1] != 0) return layout;
    return Layout<2>{layout.shape, {0, 0}, 0};
}

// The three blocks and the grid over an m x n output.
TarvokResult<ProductDispatch> dispatch_for(const Layout<2>& lhs, const Layout<2>& rhs, const Layout<2>& out,
                                           std::uint64_t grid_rows, std::uint64_t grid_cols,
                                           std::string_view x_label, std::string_view y_label) {
    // Groups along x cover the output columns and groups along y cover its rows. The lhs and rhs
    // blocks describe the operands after as_read.
    ProductDispatch d;
    SUPPORT_TRY(d.lhs, map_layout(as_read(lhs)));
    SUPPORT_TRY(d.rhs, map_layout(as_read(rhs)));
    SUPPORT_TRY(d.out, map_layout(out));
    SUPPORT_TRY(d.groups_x, to_u32(tiles(grid_cols), x_label));
    SUPPORT_TRY(d.groups_y, to_u32(tiles(grid_rows), y_label));
    return d;
}

// The checks every product makes first, in this order: the output's shape,
// aliasing, then the three storage checks.
template <std::size_t N>
TarvokStatus check_operands(std::string_view mismatch, const Layout<N>& lhs, std::size_t lhs_len, const Layout<N>& rhs,
                            std::size_t rhs_len, const Layout<N>& out, std::size_t out_len,
                            const std::array<std::size_t, N>& expected, bool out_aliases_input) {
    // The mismatch text must hold three placeholders, filled with the lhs, rhs and out shapes in
    // that order.
    if (out.shape != expected) {
        return support::err(dispatch_error(
            support::format(mismatch, shape_text(lhs.shape), shape_text(rhs.shape), shape_text(out.shape))));
    }
    // Aliasing is reported before any storage check, so an aliased output with a short buffer
    // still fails with the alias message.
    if (out_aliases_input) return support::err(dispatch_error(std::string(kAliasMessage)));
    // Storage is checked for lhs, then rhs, then out, and the first failure is returned.
    SUPPORT_TRY_VOID(validate(lhs, lhs_len));
    SUPPORT_TRY_VOID(validate(rhs, rhs_len));
    return validate(out, out_len);
}

// Two output elements must never share a buffer element.
TarvokStatus check_no_zero_stride(const Layout<2>& out, std::string_view message) {
    if (pellam::domain::layout::has_zero_stride_aliasing(out)) return support::err(dispatch_error(std::string(message)));
    return {};
}

constexpr std::string_view kMatmulZeroStride = "matmul output layout must not contain zero-stride aliasing";

}  // namespace

// Packs eight 32-bit words in this order: rows, cols, row stride, col stride, offset, batch
// stride, batch count and a zero word. Signed strides are bit-cast, so -2 is stored as 0xFFFFFFFE.
std::array<std::byte, MatrixLayout::kBytes> MatrixLayout::bytes() const noexcept {
    static_assert(std::endian::native == std::endian::little, "uniform blocks are little-endian");
    const std::uint32_t words[8] = {rows,
                                    cols,
                                    std::bit_cast<std::uint32_t>(row_stride),
                                    std::bit_cast<std::uint32_t>(col_stride),
                                    offset,
                                    std::bit_cast<std::uint32_t>(batch_stride),
                                    batches,
                                    0};
    std::array<std::byte, kBytes> out;
    // Copies kBytes bytes out of the eight-word array, so kBytes must not exceed the 32 bytes
    // those words occupy.
    std::memcpy(out.data(), words, kBytes);
    return out;
}

TarvokResult<Shape2> matmul_output_shape(const Shape2& lhs, const Shape2& rhs) {
    // The inner dimensions must agree: [2, 3] times [3, 4] gives [2, 4], while [2, 3] times [4, 3]
    // is an error.
    if (lhs[1] != rhs[0]) {
        return support::err(dispatch_error(
            support::format("matmul dimension mismatch: lhs {}, rhs {}", shape_text(lhs), shape_text(rhs))));
    }
    return Shape2{lhs[0], rhs[1]};
}

TarvokResult<Shape3> batched_matmul_output_shape(const Shape3& lhs, const Shape3& rhs) {
    const std::size_t a = lhs[0];
    const std::size_t b = rhs[0];
    // Batch counts pair when they are equal or when either one is 1, which broadcasts that
    // operand. A zero batch count pairs only with zero, since 0 against 1 fails all three tests.
    const bool batches_pair = a == b || (a < b && a == 1) || (a > b && b == 1);
    if (!batches_pair || lhs[2] != rhs[1]) {
        return support::err(dispatch_error(
            support::format("batched matmul shape mismatch: lhs {}, rhs {}", shape_text(lhs), shape_text(rhs))));
    }
    // Example: lhs [1, 2, 3] and rhs [4, 3, 5] give [4, 2, 5].
    return Shape3{a > b ? a : b, lhs[1], rhs[2]};
}

TarvokResult<Shape2> kron_output_shape(const Shape2& lhs, const Shape2& rhs) {
    // Operands [2, 3] and [4, 5] give [8, 15]. Each product is checked on its own, so the message
    // names the pair that overflows.
    auto rows = support::checked_mul(lhs[0], rhs[0]);
    if (!rows) {
        return support::err(
            dispatch_error(support::format("Kronecker row count overflows usize: {} * {}", lhs[0], rhs[0])));
    }
    auto cols = support::checked_mul(lhs[1], rhs[1]);
    if (!cols) {
        return support::err(
            dispatch_error(support::format("Kronecker column count overflows usize: {} * {}", lhs[1], rhs[1])));
    }
    return Shape2{*rows, *cols};
}

// Only the two-dimensional fields are written here. The batch stride and batch count are left as
// MatrixLayout initialises them until plan_batched_matmul overwrites them.
TarvokResult<MatrixLayout> map_layout(const Layout<2>& layout) {
    MatrixLayout m;
    SUPPORT_TRY(m.rows, to_u32(layout.shape[0], "dimension"));
    SUPPORT_TRY(m.cols, to_u32(layout.shape[1], "dimension"));
    // Strides may be negative, so they narrow to i32, while extents and the offset narrow to u32.
    SUPPORT_TRY(m.row_stride, to_i32(layout.strides[0], "stride"));
    SUPPORT_TRY(m.col_stride, to_i32(layout.strides[1], "stride"));
    SUPPORT_TRY(m.offset, to_u32(layout.offset, "offset"));
    return m;
}

TarvokResult<std::optional<ProductDispatch>> plan_matmul(const Layout<2>& lhs, std::size_t lhs_len,
                                                         const Layout<2>& rhs, std::size_t rhs_len,
                                                         const Layout<2>& out, std::size_t out_len,
                                                         bool out_aliases_input) {
    // Order of failure: input dimension mismatch, then output shape, aliasing, storage, and last
    // zero-stride aliasing in the output.
    SUPPORT_TRY(const Shape2 expected, matmul_output_shape(lhs.shape, rhs.shape));
    SUPPORT_TRY_VOID(check_operands("matmul dimension mismatch: lhs {}, rhs {}, out {}", lhs, lhs_len, rhs, rhs_len,
                                    out, out_len, expected, out_aliases_input));
    SUPPORT_TRY_VOID(check_no_zero_stride(out, kMatmulZeroStride));
    const std::size_t m = expected[0];
    const std::size_t n = expected[1];
    // The empty check comes after validation, so an empty output that is wrongly shaped or too
    // short is still rejected. An empty inner dimension k with m and n nonzero still dispatches,
    // with the unread inputs reduced by as_read.
    if (m == 0 || n == 0) return std::optional<ProductDispatch>{};
    SUPPORT_TRY(auto d, dispatch_for(lhs, rhs, out, m, n, "matmul workgroup_x", "matmul workgroup_y"));
    return std::optional<ProductDispatch>{d};
}

TarvokResult<std::optional<ProductDispatch>> plan_batched_matmul(const Layout<3>& lhs, std::size_t lhs_len,
                                                               const Layout<3>& rhs, std::size_t rhs_len,
                                                               const Layout<3>& out, std::size_t out_len,
                                                               bool out_aliases_input) {
    // Unlike plan_matmul, this function returns for an empty output before the zero-stride check
    // on the output runs.
    SUPPORT_TRY(const Shape3 expected, batched_matmul_output_shape(lhs.shape, rhs.shape));
    SUPPORT_TRY_VOID(check_operands("batched matmul shape mismatch: lhs {}, rhs {}, out {}", lhs, lhs_len, rhs,
                                    rhs_len, out, out_len, expected, out_aliases_input));
    const std::size_t batches = expected[0];
    // k is not part of the output shape, so it is read from lhs. m and n match expected[1] and
    // expected[2].
    const std::size_t m = lhs.shape[1];
    const std::size_t k = lhs.shape[2];
    const std::size_t n = rhs.shape[2];
    if (batches == 0 || m == 0 || n == 0) return std::optional<ProductDispatch>{};
    // The batches run side by side: two of them must never write one element.
    if (pellam::domain::layout::has_zero_stride_aliasing(out)) {
        return support::err(dispatch_error(std::string(kMatmulZeroStride)));
    }

    // A broadcast operand (one matrix) and an empty one (k = 0, never read)
    // stay in place from batch to batch.
    auto first = [](const Layout<3>& layout, std::size_t rows, std::size_t cols) {
        return Layout<2>{{rows, cols}, {layout.strides[1], layout.strides[2]}, layout.offset};
    };
    auto batch_stride = [](const Layout<3>& layout, std::size_t rows, std::size_t cols) -> std::int64_t {
        // Example: lhs [1, 4, 3] with strides [12, 3, 1] gets batch stride 0, so every batch reads
        // the same matrix; lhs [5, 4, 3] with the same strides keeps 12.
        return layout.shape[0] == 1 || rows == 0 || cols == 0 ? 0 : layout.strides[0];
    };
    // The grid covers a single m by n matrix; the batch count travels in the blocks, not in the
    // grid.
    SUPPORT_TRY(ProductDispatch d, dispatch_for(first(lhs, m, k), first(rhs, k, n), first(out, m, n), m, n,
                                                "batched_matmul workgroup_x", "batched_matmul workgroup_y"));
    SUPPORT_TRY(d.lhs.batch_stride, to_i32(batch_stride(lhs, m, k), "stride"));
    SUPPORT_TRY(d.rhs.batch_stride, to_i32(batch_stride(rhs, k, n), "stride"));
    SUPPORT_TRY(d.out.batch_stride, to_i32(batch_stride(out, m, n), "stride"));
    // The count is narrowed once and written into all three blocks, so they always agree.
    SUPPORT_TRY(const std::uint32_t count, to_u32(batches, "dimension"));
    d.lhs.batches = d.rhs.batches = d.out.batches = count;
    return std::optional<ProductDispatch>{d};
}

TarvokResult<std::optional<ProductDispatch>> plan_kron(const Layout<2>& lhs, std::size_t lhs_len,
                                                       const Layout<2>& rhs, std::size_t rhs_len,
                                                       const Layout<2>& out, std::size_t out_len,
                                                       bool out_aliases_input) {
    // The grid spans the full Kronecker output, for example 8 by 15 for [2, 3] and [4, 5]
    // operands. The checks run in the same order as in plan_matmul.
    SUPPORT_TRY(const Shape2 expected, kron_output_shape(lhs.shape, rhs.shape));
    SUPPORT_TRY_VOID(check_operands("Kronecker output shape mismatch: lhs {}, rhs {}, out {}", lhs, lhs_len, rhs,
                                    rhs_len, out, out_len, expected, out_aliases_input));
    SUPPORT_TRY_VOID(check_no_zero_stride(out, "Kronecker output layout must not contain zero-stride aliasing"));
    if (expected[0] == 0 || expected[1] == 0) return std::optional<ProductDispatch>{};
    SUPPORT_TRY(auto d, dispatch_for(lhs, rhs, out, expected[0], expected[1], "Kronecker workgroups x",
                                     "Kronecker workgroups y"));
    return std::optional<ProductDispatch>{d};
}

}  // namespace tarvok_core::domain::planning
