#pragma once
// Householder reflectors H = I - beta * v * v^T, shared by every Householder
// reduction of the host.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace pellam_ops::application::linalg::householder {

// The reflector that maps x to alpha * e1. v and beta are formed in the
// units of support/scaled_squares.hpp (x's own unless its norm lies far from
// 1), which leaves H unchanged; alpha is in x's units.
struct HouseholderReflector {
    std::vector<float> vector;  // v, as long as x
    float beta;                 // 2 / (v . v)
    float alpha;
};

// The reflector of x; none when x is empty or exactly zero (or v . v <= 0).
// alpha takes the sign opposite to x[0] (-0.0 counts as non-negative).
std::optional<HouseholderReflector> reflector(std::span<const float> x);

// Applies H from the left to rows first_row .. first_row + len(v) - 1 and
// columns first_col .. end_col - 1 of the row-major matrix in `data`, rows
// `row_stride` apart. `scratch` is reused between calls; its contents on entry
// do not matter. A block outside `data` is an internal fault.
void apply_left(const HouseholderReflector& h, std::span<float> data, std::size_t row_stride,
                std::size_t first_row, std::size_t first_col, std::size_t end_col, std::vector<float>& scratch);

}  // namespace pellam_ops::application::linalg::householder
