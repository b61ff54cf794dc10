#pragma once
// The right-hand application of a Householder reflector: each of `rows`
// rows of a row-major matrix, from column `first_col` over len(v) columns,
// becomes row·(I − beta·v·vᵀ). It is how Q = H₁·H₂·… accumulates.

#include <cstddef>
#include <span>

#include "pellam_ops/application/linalg/householder.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"

namespace pellam_ops::application::linalg::householder {

inline void apply_right_rows(const HouseholderReflector& h, std::span<float> data, std::size_t row_stride,
                             std::size_t rows, std::size_t first_col) {
    const std::size_t len = h.vector.size();
    for (std::size_t i = 0; i < rows; ++i) {
        std::span<float> row = data.subspan(i * row_stride + first_col, len);
        const float t = F32::dot_slice(row, h.vector);
        F32::axpy_slice(-(t * h.beta), h.vector, row);
    }
}

}  // namespace pellam_ops::application::linalg::householder
