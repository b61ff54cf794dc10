#pragma once
// The host matrix product out = a * b over two-dimensional views with any
// strides. The three layouts pick one of four strategies (a dot product per
// element, two row-update forms and a general blocked form); a product with
// at least 64 rows and 262144 multiply-adds runs its row blocks as a parallel
// loop on the global executor. Each element of out is computed by the same
// operations whichever thread runs it, so results do not depend on the
// number of workers.

#include <array>
#include <cstddef>
#include <cstdint>

#include "pellam/application/view.hpp"
#include "pellam/application/view_mut.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::matmul {

using pellam::application::view::ArrayView;
using pellam::application::view::ArrayViewMut;
using pellam::domain::error::Result;
using pellam::domain::error::Status;

// a is m x k, b is k x n, out is m x n; strides are (row, column).
struct MatmulDims {
    std::size_t m;
    std::size_t k;
    std::size_t n;
    std::array<std::int64_t, 2> lhs_strides;
    std::array<std::int64_t, 2> rhs_strides;
    std::array<std::int64_t, 2> out_strides;
    std::size_t lhs_offset;
    std::size_t rhs_offset;
    std::size_t out_offset;
};

// The shapes (ShapeMismatch naming a's and b's shapes), each layout against
// its slice, and out free of zero-stride aliasing, in that order.
Result<MatmulDims> validate_matmul(const ArrayView<float>& a, const ArrayView<float>& b,
                                   const ArrayViewMut<float>& out);

// out = a * b for any layouts. Every check runs before out is written, so a
// failing call leaves out untouched. An out that shares memory with a or b
// receives the product through a temporary.
Status matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out);

// Chooses and runs the strategy; correct for any out that shares no memory
// with a or b, reached with a row-major one.
Status route_matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out);

// Adds lhs rows row_start .. row_end - 1 times rhs into the same rows of out.
// The pointers are the starts of the operands' slices, which dims describes;
// rhs and out have column stride 1.
void row_blocked_matmul(const float* lhs, const float* rhs, float* out, std::size_t row_start,
                        std::size_t row_end, const MatmulDims& dims);

}  // namespace pellam_ops::application::linalg::matmul
