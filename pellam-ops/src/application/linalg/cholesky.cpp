/*
 * Factors a square, finite matrix as L·Lᵀ in place, row by row, reading only the lower triangle
 * and L's earlier entries. Each entry subtracts the dot product of the finished parts of rows i
 * and j, then divides by L[j][j], or takes a square root on the diagonal.
 */
#include "pellam_ops/application/linalg/cholesky.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam_ops::application::linalg::cholesky {

Result<std::pair<Array<float, 2>, std::size_t>> cholesky_decompose(const ArrayView<float>& a) {
    SUPPORT_TRY(const std::size_t n, operand::require_square(a));
    std::vector<float> m = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(operand::require_finite(m, "Cholesky input contains a non-finite value"));
    const std::span<float> all(m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            const float s = F32::dot_slice(all.subspan(i * n, j), all.subspan(j * n, j));
            // For [[4, 2], [2, 5]]: L₀₀ = √4 = 2, L₁₀ = 2 / 2 = 1, then d = 5 − 1·1 = 4 and L₁₁ =
            // 2.
            const float d = m[i * n + j] - s;
            if (j < i) {
                m[i * n + j] = d / m[j * n + j];
            } else if (!(d > 0.0f)) {
                // Overflow inside the factorisation makes d NaN: refused like
                // any other pivot that is not positive.
                return support::err(pellam::domain::error::StorageError{support::format(
                    "Cholesky pivot {} is non-positive: matrix is not positive-definite", i)});
            } else {
                m[i * n + i] = std::sqrt(d);
            }
        }
        // Later rows never read above the diagonal, so these entries are zeroed only to leave L.
        std::fill(all.begin() + i * n + i + 1, all.begin() + (i + 1) * n, 0.0f);
    }
    return std::pair{owned_matrix(std::move(m), n, n, "square factor storage"), n};
}

}  // namespace pellam_ops::application::linalg::cholesky
