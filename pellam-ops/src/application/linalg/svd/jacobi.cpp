#include "pellam_ops/application/linalg/svd/jacobi.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "pellam/application/constructors.hpp"
#include "pellam_ops/application/linalg/bidiagonal/reduce.hpp"
#include "pellam_ops/application/linalg/ordering.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::svd::jacobi {
namespace {

using pellam::domain::error::PellamError;

constexpr std::array<float, 2> kSign{1.0F, -1.0F};

// W: the p x k matrix whose columns are orthogonalised, A when m ≥ n, else Aᵀ.
Result<std::vector<float>> working_copy(const ArrayView<float>& a, std::size_t m, std::size_t n) {
    const std::size_t k = std::min(m, n);
    std::vector<float> w(m * n);
    auto put = [&](std::size_t i, std::size_t j, float x) {
        if (m >= n) {
            w[i * k + j] = x;
        } else {
            w[j * m + i] = x;
        }
    };
    const auto& layout = a.layout;
    if (layout.is_row_major() && layout.offset <= a.data.size() && m * n <= a.data.size() - layout.offset) {
        const float* src = a.data.data() + layout.offset;
        if (m >= n) {
            std::copy(src, src + m * n, w.begin());
        } else {
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t j = 0; j < n; ++j) put(i, j, src[i * n + j]);
            }
        }
        return w;
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            SUPPORT_TRY(const float* x, a.get(i, j));
            put(i, j, *x);
        }
    }
    return w;
}

// Columns i and j of the row-major rows x cols matrix x ← (c·x − s·y, c·y + s·x).
void rotate_columns(std::vector<float>& x, std::size_t rows, std::size_t cols, std::size_t i, std::size_t j, float c,
                    float s) {
    for (std::size_t r = 0; r < rows; ++r) {
        float& xi = x[r * cols + i];
        float& xj = x[r * cols + j];
        const float a = xi;
        const float b = xj;
        xi = c * a - s * b;
        xj = b * c + a * s;
    }
}

// Sweeps until no pair rotates or the cap is reached.
void orthogonalise(std::vector<float>& w, std::vector<float>& jmat, std::size_t p, std::size_t k, float tol) {
    for (std::size_t sweep = 0; sweep < kMaxJacobiSweeps; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < k; ++i) {
            for (std::size_t j = i + 1; j < k; ++j) {
                float alpha = 0.0F, beta = 0.0F, gamma = 0.0F;
                for (std::size_t r = 0; r < p; ++r) {
                    const float wi = w[r * k + i];
                    const float wj = w[r * k + j];
                    alpha += wi * wi;
                    beta += wj * wj;
                    gamma += wi * wj;
                }
                if (std::sqrt(alpha * beta) * tol >= std::fabs(gamma)) continue;
                const float zeta = (beta - alpha) / (gamma + gamma);
                const float t = kSign[zeta < 0.0F ? 1 : 0] / (std::sqrt(zeta * zeta + 1.0F) + std::fabs(zeta));
                const float c = 1.0F / std::sqrt(t * t + 1.0F);
                const float s = t * c;
                rotate_columns(w, p, k, i, j, c, s);
                rotate_columns(jmat, k, k, i, j, c, s);
                rotated = true;
            }
        }
        if (!rotated) return;
    }
}

}  // namespace

std::vector<float> permute_columns(std::span<const float> source, std::size_t rows, std::size_t cols,
                                   std::span<const std::size_t> order) {
    support::fault_unless(order.size() == cols && source.size() >= rows * cols, "column permutation fits its matrix");
    std::vector<float> out(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        support::fault_unless(order[c] < cols, "column permutation entry lies below the column count");
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = source[r * cols + order[c]];
    }
    return out;
}

Result<SvdDecomposition> svd_rank_revealing_with_tolerance(const ArrayView<float>& a, float tol) {
    SUPPORT_TRY_VOID(validate_input(a, tol));
    const auto [m, n] = a.shape();
    const std::size_t k = std::min(m, n);
    const std::size_t p = std::max(m, n);
    SUPPORT_TRY(std::vector<float> w, working_copy(a, m, n));
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(w);
    scale.apply(w);
    std::vector<float> jmat = bidiagonal::reduce::identity(k);
    orthogonalise(w, jmat, p, k, tol);

    std::vector<float> sigma(k);
    for (std::size_t j = 0; j < k; ++j) {
        float sum = 0.0F;
        for (std::size_t r = 0; r < p; ++r) sum += w[r * k + j] * w[r * k + j];
        sigma[j] = std::sqrt(sum);
    }
    std::vector<float> uc(p * k, 0.0F);
    for (std::size_t j = 0; j < k; ++j) {
        // The threshold is absolute: compare in the input's units.
        if (!(static_cast<double>(tol) < scale.unscaled(sigma[j]))) continue;
        for (std::size_t r = 0; r < p; ++r) uc[r * k + j] = w[r * k + j] / sigma[j];
    }
    const auto order = ordering::stable_order(sigma, ordering::DescendingNanLast{});
    std::vector<float> s(k);
    for (std::size_t c = 0; c < k; ++c) s[c] = scale.undo(sigma[order[c]]);
    std::vector<float> up = permute_columns(uc, p, k, order);
    std::vector<float> jp = permute_columns(jmat, k, k, order);

    auto debug = [](const PellamError& e) { return e.debug(); };
    using pellam::application::constructors::from_vec;
    std::vector<float> u_values = m >= n ? std::move(up) : std::move(jp);
    std::vector<float> v_values = m >= n ? std::move(jp) : std::move(up);
    auto u = from_vec<float, 2>({m, k}, std::move(u_values)).expect("left singular vector shape matches storage", debug);
    auto v =
        from_vec<float, 2>({n, k}, std::move(v_values)).expect("right singular vector shape matches storage", debug);
    return SvdDecomposition{std::move(u), std::move(s), std::move(v)};
}

}  // namespace pellam_ops::application::linalg::svd::jacobi
