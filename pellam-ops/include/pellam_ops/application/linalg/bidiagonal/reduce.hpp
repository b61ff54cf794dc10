#pragma once
// The row-major core of bidiagonalize and its pieces.

#include <cstddef>
#include <span>
#include <vector>

#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::bidiagonal::reduce {

using pellam::application::view::ArrayView;
using pellam::domain::error::Result;
using power_of_two_scale::PowerOfTwoScale;

// How much of U is formed: all of it (m x m, row-major), or the n columns a
// thin SVD keeps, stored transposed (n x m; row j is column j of U).
enum class LeftFactor { Full, ThinTransposed };

// U (as LeftFactor says), row-major B (m x n) and V (n x n).
struct Factors {
    std::vector<float> u;
    std::vector<float> b;
    std::vector<float> v;
};

// The factors of A itself.
Result<Factors> reduce_to_bidiagonal(const ArrayView<float>& a, std::size_t m, std::size_t n);

// The factors of 2^k·A, with 2^k the exact prescale of A (none inside the safe
// window): for callers that finish their work in scaled units.
struct ScaledFactors {
    Factors factors;
    PowerOfTwoScale scale;
};
Result<ScaledFactors> reduce_to_bidiagonal_scaled(const ArrayView<float>& a, std::size_t m, std::size_t n,
                                                  LeftFactor form);

// target (dim x dim, row-major) ← target·(I − βᵢ·vᵢ·vᵢᵀ) for i = 0, 1, … in
// order, vᵢ being vectors[i·dim, (i+1)·dim).
void apply_reflectors_right(std::span<const float> vectors, std::span<const float> betas, std::span<float> target,
                            std::size_t dim);

// The n x n identity, row-major.
std::vector<float> identity(std::size_t n);

}  // namespace pellam_ops::application::linalg::bidiagonal::reduce
