/*
 * Factors a square float matrix as P·A = L·U by Gaussian elimination with partial pivoting,
 * keeping L's multipliers below the diagonal and U on and above it in one row-major n×n array,
 * with L's unit diagonal implied. perm[i] names the row of A that became row i, and parity is the
 * permutation's sign. solve_in_place runs both triangular solves on a right-hand side that is
 * already permuted, inv feeds it permuted identity columns, and the free inv factors and inverts
 * in one call.
 */
#include "pellam_ops/application/linalg/lu.hpp"

#include <cmath>
#include <utility>

#include "pellam/application/constructors.hpp"
#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam_ops::application::linalg::lu {

Result<LuDecomposition> lu_decompose(const ArrayView<float>& a) {
    SUPPORT_TRY(const std::size_t n, operand::require_square(a));
    std::vector<float> m = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(operand::require_finite(m, "LU input contains a non-finite value"));
    auto row = [&](std::size_t i, std::size_t from) { return std::span<float>(m).subspan(i * n + from, n - from); };

    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::int8_t parity = 1;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        // The pivot is the largest magnitude at or below the diagonal in column k, and ties keep
        // the earliest row.
        float best = std::fabs(m[k * n + k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const float magnitude = std::fabs(m[i * n + k]);
            if (magnitude > best) {
                p = i;
                best = magnitude;
            }
        }
        // Only an exactly zero column below the diagonal is refused, so a tiny nonzero pivot
        // passes.
        if (best == 0.0f) {
            return support::err(pellam::domain::error::StorageError{
                support::format("LU pivot column {} is exactly zero: matrix is singular", k)});
        }
        if (p != k) {
            // Whole rows move, including multipliers already stored, so L stays consistent with
            // perm.
            std::swap_ranges(row(k, 0).begin(), row(k, 0).end(), row(p, 0).begin());
            std::swap(perm[k], perm[p]);
            parity = static_cast<std::int8_t>(-parity);
        }
        const float d = m[k * n + k];
        for (std::size_t i = k + 1; i < n; ++i) {
            float& multiplier = m[i * n + k];
            // The multiplier overwrites the entry it eliminates, which builds L in place.
            multiplier = multiplier / d;
            F32::axpy_slice(-multiplier, row(k, k + 1), row(i, k + 1));
        }
    }
    return LuDecomposition{owned_matrix(std::move(m), n, n, "square factor storage"), std::move(perm), parity};
}

void LuDecomposition::solve_in_place(std::span<float> b) const {
    const std::size_t n = perm.size();
    if (b.size() < n) {
        support::raise_fault("right-hand side shorter than the factor",
                             support::format("{} < {}", b.size(), n));
    }
    const std::span<const float> f = packed.as_slice();
    for (std::size_t i = 1; i < n; ++i) {
        // Forward substitution with L's implied unit diagonal needs no division, and b[0] is left
        // unchanged.
        b[i] = b[i] - F32::dot_slice(f.subspan(i * n, i), b.first(i));
    }
    // The i-- > 0 test visits n−1 down to 0 and does nothing for n = 0.
    for (std::size_t i = n; i-- > 0;) {
        const float s = F32::dot_slice(f.subspan(i * n + i + 1, n - i - 1), b.subspan(i + 1, n - i - 1));
        b[i] = (b[i] - s) / f[i * n + i];
    }
}

Result<Array<float, 2>> LuDecomposition::inv() const {
    const std::size_t n = perm.size();
    std::vector<float> r(n * n, 0.0f);
    std::vector<float> e(n);
    for (std::size_t c = 0; c < n; ++c) {
        // e = P·e_c. With perm = {2, 0, 1} and c = 0, e = (0, 1, 0), so the solve yields column c
        // of A⁻¹.
        for (std::size_t j = 0; j < n; ++j) e[j] = perm[j] == c ? 1.0f : 0.0f;
        solve_in_place(e);
        for (std::size_t k = 0; k < n; ++k) r[k * n + c] = e[k];
    }
    return pellam::application::constructors::from_vec<float, 2>({n, n}, std::move(r));
}

Result<Array<float, 2>> inv(const ArrayView<float>& a) {
    SUPPORT_TRY(const LuDecomposition lu, lu_decompose(a));
    return lu.inv();
}

}  // namespace pellam_ops::application::linalg::lu
