#include "pellam_ops/application/linalg/bidiagonal/colmajor.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/run_sums.hpp"
#include "support/scaled_squares.hpp"
#include "zintra_simd/dispatch/gemv_strided.hpp"
#include "zintra_simd/dispatch/gemv_transpose_strided.hpp"

namespace pellam_ops::application::linalg::bidiagonal {

namespace colmajor {
namespace {

constexpr std::uint8_t kDone = 0xFF;
// The portable instance's vector width: the fewest chains a matrix-vector
// kernel keeps per row.
constexpr std::size_t kFewestLanes = 4;

namespace squares = support::scaled_squares;

// β = ±√(α² + σ): positive when α ≤ 0 (either zero), negative otherwise (NaN too).
float signed_norm(float alpha, float sigma) {
    const float root = std::sqrt(alpha * alpha + sigma);
    return alpha <= 0.0F ? root : -root;
}

// The reflection of the segment (head, tail) onto β·e₁ with leading entry 1:
// tail becomes the reflector's remaining entries. None (tail untouched) when
// the tail's sum of squares is exactly zero. The segment is reflected in the
// squares units of its largest entry, where 1/(head − β) cannot overflow;
// τ and the reflector's entries do not depend on the units.
struct Reflection {
    float beta;
    float tau;
};
std::optional<Reflection> reflect_segment(float head, std::span<float> tail) {
    const float top = std::max(std::fabs(head), support::power_of_two_scale::max_magnitude(std::span<const float>(tail)));
    const auto scale = squares::squares_units(top);
    const float sigma = squares::sum_of_squares(std::span<const float>(tail), scale);
    if (sigma == 0.0F) return std::nullopt;
    const float alpha = scale.apply(head);
    const float beta = signed_norm(alpha, sigma);
    const float inv = 1.0F / (alpha - beta);
    if (scale.active()) {
        for (float& x : tail) x = scale.apply(x) * inv;
    } else {
        for (float& x : tail) x *= inv;
    }
    return Reflection{scale.undo(beta), (beta - alpha) / beta};
}

// The column-major copy: element (i, j) at i + j·m.
std::vector<float> column_major_copy(const ArrayView<float>& a, std::size_t m, std::size_t n) {
    std::vector<float> ac(m * n, 0.0F);
    const auto& layout = a.layout;
    const std::size_t off = layout.offset;
    if (layout.is_row_major() && off <= a.data.size() && m * n <= a.data.size() - off) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) ac[i + j * m] = a.data[off + i * n + j];
        }
        return ac;
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            auto x = a.get(i, j);
            if (!x) support::raise_fault("in bounds", x.error().debug());
            ac[i + j * m] = **x;
        }
    }
    return ac;
}

}  // namespace

Result<ScaledDiagonals> bidiagonal_diag_colmajor_scaled(const ArrayView<float>& a) {
    const auto [m, n] = a.shape();
    if (m < n) return support::err(pellam::domain::error::ShapeMismatch{{m, n}, {n, n}});
    std::vector<float> ac = column_major_copy(a, m, n);
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(ac);
    scale.apply(ac);

    std::vector<float> d(n, 0.0F), e(n, 0.0F), u(m), r(n), m_scratch(m), n_scratch(n);
    if (n == 0) return ScaledDiagonals{std::move(d), std::move(e), scale};
    auto at = [&](std::size_t i, std::size_t j) -> float& { return ac[i + j * m]; };

    for (std::size_t k = 0; k < n; ++k) {
        // Column reflector.
        const float alpha = at(k, k);
        float tau = 0.0F;
        if (m - k == 1) {
            d[k] = alpha;
        } else {
            const auto reflected = reflect_segment(alpha, {&at(k + 1, k), m - k - 1});
            if (!reflected) {
                d[k] = alpha;
            } else {
                tau = reflected->tau;
                at(k, k) = reflected->beta;
                d[k] = reflected->beta;
            }
        }
        u[0] = 1.0F;
        for (std::size_t i = k + 1; i < m; ++i) u[i - k] = at(i, k);

        // Trailing update from the left: columns k+1.. ← (I − τ·u·uᵀ)·columns.
        const std::size_t cols_right = n - k - 1;
        if (tau != 0.0F && cols_right > 0) {
            const std::size_t len = m - k;
            float* w = n_scratch.data();
            std::fill(w, w + cols_right, 0.0F);
            const float* block = ac.data() + k + (k + 1) * m;
            const std::size_t block_len = ac.size() - (k + (k + 1) * m);
            // Each column of the block is a row of stride m for the kernel,
            // which sums it in one chain per lane; a long column in runs.
            support::run_sums::add_in_runs(
                len, support::run_sums::run_length(kFewestLanes), std::span<float>(w, cols_right),
                [&](std::size_t first, std::size_t count, std::span<float> partial) {
                    if (zintra_simd::dispatch::gemv_strided::dispatch_gemv_strided(
                            block + first, block_len - first, u.data() + first, count, partial.data(), cols_right,
                            cols_right, count, m) == kDone) {
                        return;
                    }
                    for (std::size_t j = 0; j < cols_right; ++j) {
                        float sum = 0.0F;
                        for (std::size_t i = first; i < first + count; ++i) sum += block[j * m + i] * u[i];
                        partial[j] += sum;
                    }
                });
            for (std::size_t j = 0; j < cols_right; ++j) w[j] = 0.0F - w[j] * tau;
            F32::axpy_rows(std::span<const float>(w, cols_right), std::span<const float>(u.data(), len),
                                     std::span<float>(ac.data() + k + (k + 1) * m, block_len), m, cols_right, len);
        }

        // Row reflector.
        if (k + 1 >= n) continue;
        for (std::size_t j = 0; j < cols_right; ++j) r[j] = at(k, k + 1 + j);
        const float rho = r[0];
        if (cols_right == 1) {
            e[k] = rho;
            continue;
        }
        const auto reflected = reflect_segment(rho, {r.data() + 1, cols_right - 1});
        if (!reflected) {
            e[k] = rho;
            continue;
        }
        e[k] = reflected->beta;
        r[0] = 1.0F;
        const float tau2 = reflected->tau;
        const std::size_t rows_below = m - k - 1;
        if (tau2 != 0.0F && rows_below > 0) {
            float* y = m_scratch.data();
            std::fill(y, y + rows_below, 0.0F);
            const float* block = ac.data() + (k + 1) + (k + 1) * m;
            const std::size_t block_len = ac.size() - ((k + 1) + (k + 1) * m);
            // y[i] = Σⱼ Ac[k+1+i, k+1+j]·r[j]: the block's columns are the
            // kernel's rows, each y[i] one chain over them; a long row in runs.
            support::run_sums::add_in_runs(
                cols_right, support::run_sums::kChainTerms, std::span<float>(y, rows_below),
                [&](std::size_t first, std::size_t count, std::span<float> partial) {
                    if (zintra_simd::dispatch::gemv_transpose_strided::dispatch_gemv_transpose_strided(
                            block + first * m, block_len - first * m, r.data() + first, count, partial.data(),
                            rows_below, count, rows_below, m) == kDone) {
                        return;
                    }
                    for (std::size_t j = first; j < first + count; ++j) {
                        for (std::size_t i = 0; i < rows_below; ++i) {
                            partial[i] = partial[i] + r[j] * block[j * m + i];
                        }
                    }
                });
            float* t = n_scratch.data();
            for (std::size_t j = 0; j < cols_right; ++j) t[j] = 0.0F - r[j] * tau2;
            F32::axpy_rows(std::span<const float>(t, cols_right), std::span<const float>(y, rows_below),
                                     std::span<float>(ac.data() + (k + 1) + (k + 1) * m, block_len), m, cols_right,
                                     rows_below);
        }
    }
    return ScaledDiagonals{std::move(d), std::move(e), scale};
}

}  // namespace colmajor

Result<std::pair<std::vector<float>, std::vector<float>>> bidiagonal_diag_colmajor(const ArrayView<float>& a) {
    SUPPORT_TRY(auto scaled, colmajor::bidiagonal_diag_colmajor_scaled(a));
    scaled.scale.undo(scaled.d);
    scaled.scale.undo(scaled.e);
    return std::pair{std::move(scaled.d), std::move(scaled.e)};
}

}  // namespace pellam_ops::application::linalg::bidiagonal
