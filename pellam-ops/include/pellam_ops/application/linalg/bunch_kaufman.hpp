#pragma once
// The symmetric indefinite factorisation P·A·Pᵀ = L·D·Lᵀ with 1 x 1 and
// 2 x 2 pivots chosen by the Bunch-Kaufman rule.

#include <cstddef>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::bunch_kaufman {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;
using pellam::domain::error::Status;

struct BunchKaufmanDecomposition {
    std::vector<float> l_values;  // n x n unit-lower
    std::vector<float> d_values;  // n x n block-diagonal
    std::vector<std::size_t> perm;  // position k holds row and column perm[k] of A
    std::vector<bool> two_by_two;  // true at the first index of each 2 x 2 block
    std::size_t n = 0;

    Array<float, 2> d() const;
    Array<float, 2> l() const;
};

namespace decompose {

Result<BunchKaufmanDecomposition> factor(const ArrayView<float>& a);

// The working matrix a is symmetric and held in its lower triangle; its
// upper triangle is never read.
//
// Exchanges rows and columns i and j of a, the first `done` entries of rows
// i and j of l, and perm[i] with perm[j].
void symmetric_swap(std::vector<float>& a, std::vector<float>& l, std::vector<std::size_t>& perm,
                    std::size_t i, std::size_t j, std::size_t done, std::size_t n);

// The 2 x 2 pivot at rows k and k + 1; refuses an exactly singular block.
Status eliminate_2x2(std::vector<float>& a, std::vector<float>& l, std::vector<float>& d,
                     std::vector<bool>& two_by_two, std::size_t k, std::size_t n);

}  // namespace decompose

}  // namespace pellam_ops::application::linalg::bunch_kaufman
