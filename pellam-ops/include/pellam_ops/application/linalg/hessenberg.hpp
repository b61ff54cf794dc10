#pragma once
// Householder reduction of a square matrix to upper Hessenberg form,
// A = Q·H·Qᵀ.

#include <cstddef>
#include <string_view>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::hessenberg {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

struct HessenbergDecomposition {
    Array<float, 2> q;
    Array<float, 2> h;
};

// The refusal of an operand with a NaN or an infinite entry.
inline constexpr std::string_view kNonFiniteInput = "Hessenberg input contains a non-finite value";

enum class Accumulate : bool { no, yes };

// How far an operand outside the whole-operand window is rescaled: its
// largest magnitude into [1, 2), or, for the eigenvalue-only iteration, just
// inside the spectrum window, so that a graded matrix's small entries stay
// normal.
enum class Prescale : bool { unit, spectrum };

// The reduction's working result, n x n row-major. Inputs too large or too
// small to square safely are reduced as A times an exact power of two
// (`scale`), so H holds the Hessenberg form of that scaled matrix; Q is the
// same either way.
struct Reduction {
    std::vector<float> h;
    std::vector<float> q;  // empty without accumulation
    std::size_t n = 0;
    power_of_two_scale::PowerOfTwoScale scale;
};

// Square operands only (callers check). Refuses non-finite input.
Result<Reduction> reduce_to_hessenberg(const ArrayView<float>& a, Accumulate accumulate,
                                       Prescale prescale = Prescale::unit);

Result<HessenbergDecomposition> hessenberg(const ArrayView<float>& a);

}  // namespace pellam_ops::application::linalg::hessenberg
