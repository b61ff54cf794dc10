#pragma once
// The values-only column-major bidiagonalisation, in scaled units.

#include <vector>

#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::bidiagonal::colmajor {

struct ScaledDiagonals {
    std::vector<float> d;
    std::vector<float> e;
    power_of_two_scale::PowerOfTwoScale scale;  // d and e belong to 2^k·A
};

// bidiagonal_diag_colmajor without the final scaling back.
pellam::domain::error::Result<ScaledDiagonals> bidiagonal_diag_colmajor_scaled(
    const pellam::application::view::ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::bidiagonal::colmajor
