/*
 * Reduces a square matrix to upper Hessenberg form by Householder similarity steps on a
 * power-of-two-scaled copy, optionally accumulating the orthogonal Q. hessenberg checks
 * squareness, requests Q, then undoes the scale on H.
 */
#include "pellam_ops/application/linalg/hessenberg.hpp"

#include <span>
#include <utility>

#include "pellam_ops/application/linalg/householder.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "reflect_rows.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::hessenberg {


Result<Reduction> reduce_to_hessenberg(const ArrayView<float>& a, Accumulate accumulate, Prescale prescale) {
    Reduction out;
    // n comes from the first dimension alone, so callers must pass a square operand, as hessenberg
    // does.
    out.n = a.shape()[0];
    const std::size_t n = out.n;
    out.h = operand::copy_row_major(a);
    std::vector<float>& h = out.h;
    SUPPORT_TRY_VOID(operand::require_finite(h, kNonFiniteInput));
    using power_of_two_scale::PowerOfTwoScale;
    namespace window = support::power_of_two_scale;
    // Unit prescale scales toward unit size; otherwise the largest magnitude is moved into the
    // spectrum exponent window.
    out.scale = prescale == Prescale::unit
                    ? PowerOfTwoScale::for_values(h)
                    : PowerOfTwoScale::into_window(power_of_two_scale::max_magnitude(h), window::kSpectrumMinExponent,
                                                   window::kSpectrumMaxExponent);
    out.scale.apply(h);
    if (accumulate == Accumulate::yes) {
        out.q.assign(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) out.q[i * n + i] = 1.0f;
    }

    std::vector<float> column;
    std::vector<float> scratch;
    column.reserve(n);
    // Only n−2 steps: column n−2 has a single entry below the diagonal and nothing beneath it to
    // zero.
    for (std::size_t k = 0; k + 2 < n; ++k) {
        column.clear();
        for (std::size_t i = k + 1; i < n; ++i) column.push_back(h[i * n + k]);
        auto reflector = householder::reflector(column);
        // When no reflector is returned, step k leaves h and q unchanged.
        if (!reflector) continue;
        householder::apply_left(*reflector, h, n, k + 1, k, n, scratch);
        // Applying the same reflector on the right keeps the step a similarity, so eigenvalues are
        // kept.
        householder::apply_right_rows(*reflector, h, n, n, k + 1);
        if (accumulate == Accumulate::yes) householder::apply_right_rows(*reflector, out.q, n, n, k + 1);
    }
    // Stores exact zeros below the subdiagonal in place of the rounding the reflections leave
    // there.
    for (std::size_t j = 2; j < n; ++j) {
        for (std::size_t i = 0; i + 1 < j; ++i) h[j * n + i] = 0.0f;
    }
    return out;
}

Result<HessenbergDecomposition> hessenberg(const ArrayView<float>& a) {
    SUPPORT_TRY(std::size_t n, operand::require_square(a));
    SUPPORT_TRY(Reduction r, reduce_to_hessenberg(a, Accumulate::yes));
    // Only H is rescaled, because the reflectors, and so Q, do not change when a column is scaled.
    r.scale.undo(r.h);
    return HessenbergDecomposition{owned_matrix(std::move(r.q), n, n, "Q shape matches storage"),
                                   owned_matrix(std::move(r.h), n, n, "H shape matches storage")};
}

}  // namespace pellam_ops::application::linalg::hessenberg
