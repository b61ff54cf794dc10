#pragma once
// LU with complete pivoting, P·A·Q = L·U, for a square matrix, with every
// multiplier at most 1 in magnitude. The rank is the number of pivots that
// stand above the rounding noise of the elimination.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::full_piv_lu {

using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

struct FullPivLuDecomposition {
    // n x n: unit-lower multipliers below the diagonal, U on and above. The
    // elimination stops only at an exactly zero trailing block, which stays.
    std::vector<float> lu_values;
    std::vector<std::size_t> row_perm;  // row k of P·A·Q comes from row row_perm[k] of A
    std::vector<std::size_t> col_perm;  // column k comes from column col_perm[k] of A
    std::size_t rank = 0;  // pivots above n·eps·max|a|
    std::size_t n = 0;
    std::int8_t parity = 1;  // sign of both permutations together
};

namespace decompose {

Result<FullPivLuDecomposition> factor(const ArrayView<float>& a);

}  // namespace decompose

}  // namespace pellam_ops::application::linalg::full_piv_lu
