#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"

#include <algorithm>
#include <cfloat>

#include "pellam/application/constructors.hpp"
#include "pellam_ops/application/linalg/inline_buffer.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/svd/jacobi.hpp"

namespace pellam_ops::application::linalg::svd::pseudoinverse {

Result<Array<float, 2>> pinv(const ArrayView<float>& a) {
    // The SVD's tolerance is absolute: a matrix far from unit scale would lose
    // every singular vector to it. It factors the matrix brought near 1 by a
    // power of two instead, and the inverse is scaled back (pinv(2^e·A) =
    // 2^-e·pinv(A)), which changes no rounding.
    Array<float, 2> dense = a.to_contiguous();
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(dense.as_slice());
    scale.apply(dense.as_mut_slice());
    SUPPORT_TRY(auto svd, jacobi::svd_rank_revealing_with_tolerance(
                              scale.active() ? ArrayView<float>(dense) : a, kPinvTolerance));
    const auto [m, n] = a.shape();
    const std::size_t k = svd.s.size();
    float largest = 0.0F;
    for (float x : svd.s) largest = std::max(largest, x);  // NaN passed over
    // Values within rounding noise of the largest are dropped, not inverted.
    const float cutoff = largest * (static_cast<float>(std::max(m, n)) * FLT_EPSILON);
    inline_buffer::InlineBuffer<128> inv(k);
    for (std::size_t l = 0; l < k; ++l) {
        // A value at or below the SVD's tolerance has a zero vector: it adds
        // nothing, and its reciprocal may be infinite (∞·0 would be NaN).
        const bool kept = svd.s[l] > cutoff && svd.s[l] > kPinvTolerance;
        inv[l] = kept ? 1.0F / svd.s[l] : 0.0F;
    }

    // P[i, j] = Σ_l (inv[l]·V[i, l])·U[j, l], each chain in ascending l: row i
    // of P gathers the rows of Uᵀ weighted by inv[l]·V[i, l].
    const auto uv = svd.u.as_slice();
    const auto vv = svd.v.as_slice();
    std::vector<float> ut(k * m);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t l = 0; l < k; ++l) ut[l * m + j] = uv[j * k + l];
    }
    std::vector<float> p(n * m, 0.0F);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = p.data() + i * m;
        for (std::size_t l = 0; l < k; ++l) {
            const float w = inv[l] * vv[i * k + l];
            const float* u_row = ut.data() + l * m;
            for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + w * u_row[j];
        }
    }
    scale.apply(p);
    return pellam::application::constructors::from_vec<float, 2>({n, m}, std::move(p))
        .expect("pseudoinverse shape [cols, rows] matches storage",
                [](const pellam::domain::error::PellamError& e) { return e.debug(); });
}

}  // namespace pellam_ops::application::linalg::svd::pseudoinverse
