/*
 * Computes the singular value decomposition of a float matrix. A wide input is transposed, and U
 * and V of the result are swapped back at the end. The tall path reduces the matrix to bidiagonal
 * form with a power-of-two scale, and keeps U and V as transposes so that rotations act on
 * contiguous rows. Bidiagonal QR then drives the superdiagonal to zero. Signs are folded into Uᵀ,
 * the values are ordered descending and unscaled, and the rows are written out as columns.
 * singular_values follows the same route without factors.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "../owned_matrix.hpp"
#include "pellam_ops/application/linalg/bidiagonal/colmajor.hpp"
#include "pellam_ops/application/linalg/bidiagonal/reduce.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/ordering.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/bidiagonal_qr.hpp"

namespace pellam_ops::application::linalg::svd {
namespace {

using bidiagonal::reduce::LeftFactor;
using pellam::domain::error::ShapeMismatch;
using power_of_two_scale::PowerOfTwoScale;
using pellam::domain::error::StorageError;

// Reachable only if the iteration met a non-finite intermediate.
Status check_no_nan(const std::vector<float>& d) {
    for (float x : d) {
        if (std::isnan(x)) return support::err(StorageError{"SVD produced a NaN singular value"});
    }
    return {};
}

// The tolerance applies to the matrix brought to unit scale (largest entry in
// [1, 2)) by a power of two, so a matrix and any multiple of it are refused
// alike; matrices already at unit scale meet the tolerance unchanged.
bool rank_deficient(const ArrayView<float>& a, const std::vector<float>& s) {
    // An empty value list has no smallest value to test, so it is not reported as deficient.
    if (s.empty()) return false;
    const auto unit = PowerOfTwoScale::for_max_magnitude(operand::max_magnitude(a), support::power_of_two_scale::kUnitExponent,
                                                         support::power_of_two_scale::kUnitExponent);
    // s is sorted descending, so s.back() is the smallest value; for example, with entries
    // reaching 8 it is compared as if the matrix were divided by 8.
    return std::ldexp(static_cast<double>(s.back()), unit.exponent()) <= kSvdTolerance;
}

}  // namespace

Result<SvdDecomposition> svd_tall(const ArrayView<float>& a) {
    const auto [m, n] = a.shape();
    // Refused as the bidiagonalisation refuses it.
    if (m < n) return support::err(ShapeMismatch{{m, n}, {n, n}});
    // Rotations and the output touch only the first n columns of U: rows of
    // Uᵀ. A square U is formed whole, as bidiagonalize forms it.
    const auto form = m == n ? LeftFactor::Full : LeftFactor::ThinTransposed;
    SUPPORT_TRY(auto scaled, bidiagonal::reduce::reduce_to_bidiagonal_scaled(a, m, n, form));
    auto& [u, b, v] = scaled.factors;
    std::vector<float> ut = form == LeftFactor::Full ? transpose_square(u, m) : std::move(u);
    std::vector<float> vt = transpose_square(v, n);
    // e has n entries with the last always zero; diagonalize reads only e[lo..hi−1].
    std::vector<float> d(n), e(n, 0.0F);
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = b[j * n + j];
        if (j + 1 < n) e[j] = b[j * n + j + 1];
    }
    // A single diagonal entry is already a singular value up to sign, so no iteration runs.
    if (n > 1) {
        std::size_t sweeps = 0;
        SUPPORT_TRY_VOID(bidiagonal_qr::diagonalize(d, e, sweeps, {ut, m, vt, n}));
    }
    for (std::size_t j = 0; j < n; ++j) {
        // Negating d[j] together with row j of Uᵀ leaves U·S·Vᵀ unchanged while making every value
        // nonnegative.
        if (d[j] < 0.0F) {
            d[j] = -d[j];
            for (std::size_t i = 0; i < m; ++i) ut[j * m + i] = -ut[j * m + i];
        }
    }
    // The check runs before sorting, so the ordering never has to place a NaN.
    SUPPORT_TRY_VOID(check_no_nan(d));
    // The stable order keeps equal values in their index order, so matching U and V columns stay
    // paired.
    const auto order = ordering::stable_order(d, ordering::DescendingNanLast{});

    std::vector<float> s(n), u_out(m * n), v_out(n * n);
    for (std::size_t j = 0; j < n; ++j) {
        // Undoes the reduction's power-of-two scale, so s is in the input's units while U and V
        // need no change.
        s[j] = scaled.scale.undo(d[order[j]]);
        const float* urow = ut.data() + order[j] * m;
        // Row order[j] of Uᵀ becomes column j of U, keeping each vector next to its singular
        // value.
        for (std::size_t i = 0; i < m; ++i) u_out[i * n + j] = urow[i];
        const float* vrow = vt.data() + order[j] * n;
        for (std::size_t i = 0; i < n; ++i) v_out[i * n + j] = vrow[i];
    }
    return SvdDecomposition{owned_matrix(std::move(u_out), m, n, "U shape matches storage"), std::move(s),
                            owned_matrix(std::move(v_out), n, n, "V shape matches storage")};
}

Result<SvdDecomposition> svd_decompose(const ArrayView<float>& a) {
    SUPPORT_TRY_VOID(validate_input(a, kSvdTolerance));
    const auto [m, n] = a.shape();
    Result<SvdDecomposition> result = [&]() -> Result<SvdDecomposition> {
        if (m >= n) return svd_tall(a);
        // Aᵀ = U′·S·V′ᵀ gives A = V′·S·U′ᵀ.
        SUPPORT_TRY(auto at, transpose_to_owned(a));
        SUPPORT_TRY(auto flipped, svd_tall(ArrayView<float>(at)));
        // Swapping U and V turns the factors of Aᵀ into those of A.
        return SvdDecomposition{std::move(flipped.v), std::move(flipped.s), std::move(flipped.u)};
    }();
    // A failure from either path is returned before the rank test, which needs s.
    if (!result) return result;
    if (rank_deficient(a, result->s)) return support::err(StorageError{"SVD input is rank-deficient"});
    return result;
}

Result<std::vector<float>> singular_values(const ArrayView<float>& a) {
    SUPPORT_TRY_VOID(validate_input(a, kSvdTolerance));
    const auto [m, n] = a.shape();
    auto values = [](const ArrayView<float>& tall) -> Result<std::vector<float>> {
        SUPPORT_TRY(auto scaled, bidiagonal::colmajor::bidiagonal_diag_colmajor_scaled(tall));
        auto& d = scaled.d;
        if (d.size() >= 2) {
            std::size_t sweeps = 0;
            SUPPORT_TRY_VOID(bidiagonal_qr::diagonalize(d, scaled.e, sweeps));
        }
        // Without factors to adjust, taking absolute values is enough.
        for (float& x : d) x = std::fabs(x);
        SUPPORT_TRY_VOID(check_no_nan(d));
        // Undoes the scale before sorting; a common power-of-two factor leaves the order
        // unchanged.
        scaled.scale.undo(d);
        std::stable_sort(d.begin(), d.end(), ordering::DescendingNanLast{});
        return std::move(d);
    };
    if (m >= n) return values(a);
    SUPPORT_TRY(auto at, transpose_to_owned(a));
    return values(ArrayView<float>(at));
}

}  // namespace pellam_ops::application::linalg::svd
