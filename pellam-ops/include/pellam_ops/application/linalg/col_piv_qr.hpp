#pragma once
// Householder QR with column pivoting, A·P = Q·R, for any m x n matrix. The
// rank is the number of steps taken before the largest remaining column norm
// is rounding noise; the factorisation runs to the end all the same, so |R_kk|
// does not increase down the diagonal.

#include <cstddef>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::col_piv_qr {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

struct ColPivQrDecomposition {
    std::vector<float> q_values;  // m x m, orthogonal
    std::vector<float> r_values;  // m x n, zero below the diagonal
    std::vector<std::size_t> perm;  // column j of A·P is column perm[j] of A
    std::size_t rank = 0;  // pivots above max(m, n)·ε times the largest column norm
    std::size_t rows = 0;
    std::size_t cols = 0;

    Array<float, 2> q() const;
    Array<float, 2> r() const;
};

namespace decompose {

Result<ColPivQrDecomposition> factor(const ArrayView<float>& a);

}  // namespace decompose

}  // namespace pellam_ops::application::linalg::col_piv_qr
