#pragma once
// Real Schur form A = Q·T·Qᵀ and the eigenvalues of a real square matrix.

#include <cstddef>
#include <vector>

#include "lumbrel/types/complex.hpp"
#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::linalg::schur {

using lumbrel::types::Complex;
using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

// T is quasi-upper-triangular: its subdiagonal is exactly 0 outside the
// 2 x 2 blocks of complex pairs; further below the diagonal lies rounding
// residue of the iteration.
struct RealSchur {
    std::vector<float> q_values;
    std::vector<float> t_values;
    std::size_t n = 0;

    Array<float, 2> q() const;
    Array<float, 2> t() const;
};

Result<RealSchur> schur(const ArrayView<float>& a);

// In diagonal order, not sorted; a conjugate pair comes with the positive
// imaginary part first.
Result<std::vector<Complex>> real_eigenvalues(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::schur
