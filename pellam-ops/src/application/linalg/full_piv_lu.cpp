#include "pellam_ops/application/linalg/full_piv_lu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::full_piv_lu::decompose {

Result<FullPivLuDecomposition> factor(const ArrayView<float>& a) {
    SUPPORT_TRY(const std::size_t n, operand::require_square(a));
    std::vector<float> m = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(operand::require_finite(m, "FullPivLU input contains a non-finite value"));
    const float largest = power_of_two_scale::max_magnitude(m);
    // A pivot at or below n·eps of the largest entry is rounding noise of
    // the elimination, not evidence of rank. The elimination still runs past
    // such pivots, down to an exactly zero block, so that L·U is P·A·Q
    // whatever the rank and complete pivoting keeps every multiplier within 1.
    const float tol = static_cast<float>(n) * std::numeric_limits<float>::epsilon() * largest;

    FullPivLuDecomposition out;
    out.n = n;
    out.row_perm.resize(n);
    out.col_perm.resize(n);
    std::iota(out.row_perm.begin(), out.row_perm.end(), std::size_t{0});
    std::iota(out.col_perm.begin(), out.col_perm.end(), std::size_t{0});
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k, q = k;
        float best = std::fabs(m[k * n + k]);
        for (std::size_t i = k; i < n; ++i) {
            const float* row = &m[i * n];
            for (std::size_t j = k; j < n; ++j) {
                if (std::fabs(row[j]) > best) best = std::fabs(row[j]), p = i, q = j;
            }
        }
        if (best == 0.0f) break;
        if (best > tol) ++out.rank;
        if (p != k) {
            std::swap_ranges(&m[k * n], &m[k * n] + n, &m[p * n]);
            std::swap(out.row_perm[k], out.row_perm[p]);
            out.parity = static_cast<std::int8_t>(-out.parity);
        }
        if (q != k) {
            for (std::size_t i = 0; i < n; ++i) std::swap(m[i * n + k], m[i * n + q]);
            std::swap(out.col_perm[k], out.col_perm[q]);
            out.parity = static_cast<std::int8_t>(-out.parity);
        }
        const float d = m[k * n + k];
        const float* pivot_row = &m[k * n];
        for (std::size_t i = k + 1; i < n; ++i) {
            float* row = &m[i * n];
            row[k] = row[k] / d;
            const float factor = row[k];
            for (std::size_t j = k + 1; j < n; ++j) row[j] = row[j] - pivot_row[j] * factor;
        }
    }
    // Near the top of the float range a step's difference can overflow; the
    // factor then holds entries that are not finite, and the device routines
    // refuse it.
    out.lu_values = std::move(m);
    return out;
}

}  // namespace pellam_ops::application::linalg::full_piv_lu::decompose
