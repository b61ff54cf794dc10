#include "pellam_ops/application/linalg/bunch_kaufman.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/symmetry.hpp"

namespace pellam_ops::application::linalg::bunch_kaufman {

using pellam::domain::error::StorageError;

Array<float, 2> BunchKaufmanDecomposition::d() const {
    return owned_matrix(d_values, n, n, "D shape matches storage");
}

Array<float, 2> BunchKaufmanDecomposition::l() const {
    return owned_matrix(l_values, n, n, "L shape matches storage");
}

namespace decompose {

namespace {

using power_of_two_scale::PowerOfTwoScale;

// (1 + √17) / 8: the growth bound of one 2 x 2 step equals that of two
// 1 x 1 steps.
constexpr float kAlpha = 0.6403882f;
static_assert(std::bit_cast<std::uint32_t>(kAlpha) == 0x3F23F07Bu);

}  // namespace

void symmetric_swap(std::vector<float>& a, std::vector<float>& l, std::vector<std::size_t>& perm,
                    std::size_t i, std::size_t j, std::size_t done, std::size_t n) {
    if (i == j) return;
    if (j < i) std::swap(i, j);
    // Row and column i and j of the lower triangle: the entries left of i
    // trade whole, those between meet across the diagonal, those below trade
    // within their rows; a[j][i] stays where it is.
    std::swap_ranges(&a[i * n], &a[i * n] + i, &a[j * n]);
    std::swap(a[i * n + i], a[j * n + j]);
    for (std::size_t r = i + 1; r < j; ++r) std::swap(a[r * n + i], a[j * n + r]);
    for (std::size_t r = j + 1; r < n; ++r) std::swap(a[r * n + i], a[r * n + j]);
    std::swap_ranges(&l[i * n], &l[i * n] + done, &l[j * n]);
    std::swap(perm[i], perm[j]);
}

Status eliminate_2x2(std::vector<float>& a, std::vector<float>& l, std::vector<float>& d,
                     std::vector<bool>& two_by_two, std::size_t k, std::size_t n) {
    const float x = a[k * n + k];
    const float b = a[(k + 1) * n + k];
    const float c = a[(k + 1) * n + k + 1];
    // The pivot rule keeps |x·c| below alpha²·b², so the determinant is −b²
    // within a factor of 0.59 to 1.41. In units where |b| lies in [1, 2) it
    // neither overflows nor vanishes, and the inverse's entries are as large
    // as the block's ratios and no larger, whatever the block's scale. The
    // units are exact: inside the float range the results are the plain ones.
    const PowerOfTwoScale units = PowerOfTwoScale::for_max_magnitude(
        std::fabs(b), support::power_of_two_scale::kUnitExponent, support::power_of_two_scale::kUnitExponent);
    const float xu = units.apply(x);
    const float bu = units.apply(b);
    const float cu = units.apply(c);
    const float det = xu * cu - bu * bu;
    if (det == 0.0f) return support::err(StorageError{"Bunch-Kaufman encountered a singular 2x2 pivot"});
    d[k * n + k] = x;
    d[k * n + k + 1] = b;
    d[(k + 1) * n + k] = b;
    d[(k + 1) * n + k + 1] = c;
    two_by_two[k] = true;
    // The inverse in the block's units, brought back once where it fits as
    // it is (then it is the plain inverse, bit for bit); otherwise each
    // multiplier is formed in the block's units and brought back.
    const float pu = -bu / det;
    const float qu = xu / det;
    const float su = cu / det;
    const float p = units.apply(pu);
    const float q = units.apply(qu);
    const float s = units.apply(su);
    const bool fits = units.undo(p) == pu && units.undo(q) == qu && units.undo(s) == su;
    // Rows k and k + 1 of the symmetric matrix are its columns k and k + 1.
    std::vector<float> row0(n), row1(n);
    for (std::size_t i = k + 2; i < n; ++i) {
        const float u = a[i * n + k];
        const float w = a[i * n + k + 1];
        row0[i] = u;
        row1[i] = w;
        if (fits) {
            l[i * n + k] = p * w + s * u;
            l[i * n + k + 1] = q * w + p * u;
        } else {
            l[i * n + k] = units.apply(pu * w + su * u);
            l[i * n + k + 1] = units.apply(qu * w + pu * u);
        }
    }
    for (std::size_t i = k + 2; i < n; ++i) {
        const float l0 = l[i * n + k];
        const float l1 = l[i * n + k + 1];
        float* row = &a[i * n];
        for (std::size_t j = k + 2; j <= i; ++j) row[j] = row[j] - (row1[j] * l1 + row0[j] * l0);
    }
    return {};
}

Result<BunchKaufmanDecomposition> factor(const ArrayView<float>& view) {
    SUPPORT_TRY(const std::size_t n, operand::require_square(view));
    BunchKaufmanDecomposition out;
    if (n == 0) return out;
    std::vector<float> a = operand::copy_row_major(view);
    SUPPORT_TRY_VOID(operand::require_finite(a, "Bunch-Kaufman input contains a non-finite value"));
    const float largest = power_of_two_scale::max_magnitude(a);
    if (!symmetry::is_symmetric(a, n, symmetry::tolerance(largest, n))) {
        return support::err(StorageError{"Bunch-Kaufman requires a symmetric matrix"});
    }
    // Only the ends of the float range are moved away from: the elimination
    // itself is indifferent to scale.
    const auto scale = PowerOfTwoScale::into_window(largest, support::power_of_two_scale::kEliminationMinExponent,
                                                    support::power_of_two_scale::kEliminationMaxExponent);
    scale.apply(a);

    out.n = n;
    out.l_values.assign(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) out.l_values[i * n + i] = 1.0f;
    out.d_values.assign(n * n, 0.0f);
    out.perm.resize(n);
    std::iota(out.perm.begin(), out.perm.end(), std::size_t{0});
    out.two_by_two.assign(n, false);
    std::vector<float>& l = out.l_values;
    std::vector<float>& d = out.d_values;
    // The elimination keeps one symmetric matrix in the lower triangle: two
    // triangles updated apart round apart, and reading pivots from one and
    // rows from the other factors a matrix that is neither.
    auto at = [&](std::size_t i, std::size_t j) { return std::fabs(i >= j ? a[i * n + j] : a[j * n + i]); };
    std::vector<float> pivot_row(n);

    std::size_t k = 0;
    while (k < n) {
        float lambda = 0.0f;
        std::size_t r = k;
        for (std::size_t i = k + 1; i < n; ++i) {
            if (at(i, k) > lambda) lambda = at(i, k), r = i;
        }
        if (k == n - 1 || lambda == 0.0f) {
            d[k * n + k] = a[k * n + k];
            k += 1;
            continue;
        }
        const float akk = at(k, k);
        bool one_by_one = akk >= kAlpha * lambda;
        if (!one_by_one) {
            float sigma = 0.0f;
            for (std::size_t j = k; j < n; ++j) {
                if (j != r) sigma = std::max(sigma, at(j, r));
            }
            // |a_kk|·sigma ≥ alpha·lambda² as a ratio: lambda ≤ sigma, so
            // nothing overflows at any scale. A zero diagonal never makes a
            // 1 x 1 pivot, even when the right side underflows.
            if (akk != 0.0f && akk >= kAlpha * lambda * (lambda / sigma)) {
                one_by_one = true;
            } else if (at(r, r) >= kAlpha * sigma) {
                symmetric_swap(a, l, out.perm, k, r, k, n);
                one_by_one = true;
            } else {
                symmetric_swap(a, l, out.perm, k + 1, r, k, n);
                SUPPORT_TRY_VOID(eliminate_2x2(a, l, d, out.two_by_two, k, n));
                k += 2;
                continue;
            }
        }
        const float pivot = a[k * n + k];
        d[k * n + k] = pivot;
        for (std::size_t i = k + 1; i < n; ++i) {
            pivot_row[i] = a[i * n + k];
            l[i * n + k] = pivot_row[i] / pivot;
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const float factor = l[i * n + k];
            float* row = &a[i * n];
            for (std::size_t j = k + 1; j <= i; ++j) row[j] = row[j] - pivot_row[j] * factor;
        }
        k += 1;
    }
    scale.undo(d);
    return out;
}

}  // namespace decompose

}  // namespace pellam_ops::application::linalg::bunch_kaufman
