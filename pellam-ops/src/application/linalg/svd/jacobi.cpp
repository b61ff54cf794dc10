#include "pellam_ops/application/linalg/svd/jacobi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../owned_matrix.hpp"
#include "pellam_ops/application/linalg/bidiagonal/reduce.hpp"
#include "pellam_ops/application/linalg/jacobi_rotation.hpp"
#include "pellam_ops/application/linalg/ordering.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/scaled_squares.hpp"

namespace pellam_ops::application::linalg::svd::jacobi {
namespace {

// The orthogonality test's floor, in units of ε.
constexpr float kOrthogonalityUlps = 4.0F;

// W, the p x k matrix whose columns are orthogonalised (A when m ≥ n, else
// Aᵀ), stored by columns: column j is w[j·p, (j+1)·p). Every pass over a
// column then streams contiguous memory; the arithmetic is unchanged.
Result<std::vector<float>> working_columns(const ArrayView<float>& a, std::size_t m, std::size_t n) {
    std::vector<float> w(m * n);
    // Element (i, j) of A is element (i, j) of W when m ≥ n, else (j, i).
    auto put = [&](std::size_t i, std::size_t j, float x) {
        if (m >= n) {
            w[j * m + i] = x;
        } else {
            w[i * n + j] = x;
        }
    };
    const auto& layout = a.layout;
    if (layout.is_row_major() && layout.offset <= a.data.size() && m * n <= a.data.size() - layout.offset) {
        const float* src = a.data.data() + layout.offset;
        if (m < n) {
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

// Sweeps until no pair rotates or the cap is reached; returns the sweeps run.
// w holds k columns of p entries, jt the k columns of J (k entries each).
std::size_t orthogonalise(std::vector<float>& w, std::vector<float>& jt, std::size_t p, std::size_t k, float tol) {
    // Rounding leaves the computed γ of two orthogonal columns near
    // ε·√(αβ); a pair counts as orthogonal within a few times that.
    const float threshold = std::max(tol, kOrthogonalityUlps * std::numeric_limits<float>::epsilon());
    std::size_t sweep = 0;
    while (sweep < kMaxJacobiSweeps) {
        ++sweep;
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < k; ++i) {
            const std::span<float> wi(w.data() + i * p, p);
            for (std::size_t j = i + 1; j < k; ++j) {
                const std::span<float> wj(w.data() + j * p, p);
                const float alpha = F32::dot_slice(wi, wi);
                const float beta = F32::dot_slice(wj, wj);
                const float gamma = F32::dot_slice(wi, wj);
                if (std::sqrt(alpha * beta) * threshold >= std::fabs(gamma)) continue;
                const auto r = jacobi_rotation::jacobi_rotation(alpha, beta, gamma);
                F32::rotate_slices(r.c, r.s, wi, wj);
                F32::rotate_slices(r.c, r.s, std::span(jt).subspan(i * k, k), std::span(jt).subspan(j * k, k));
                rotated = true;
            }
        }
        if (!rotated) break;
    }
    return sweep;
}

// The row-major rows x cols matrix whose column c is column order[c] of the
// column-stored source (cols columns of rows entries).
std::vector<float> gather_columns(std::span<const float> source, std::size_t rows, std::size_t cols,
                                  std::span<const std::size_t> order) {
    std::vector<float> out(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const float* column = source.data() + order[c] * rows;
        for (std::size_t r = 0; r < rows; ++r) out[r * cols + c] = column[r];
    }
    return out;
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

Result<SvdDecomposition> svd_rank_revealing_with_tolerance(const ArrayView<float>& a, float tol,
                                                           std::size_t* sweeps) {
    SUPPORT_TRY_VOID(validate_input(a, tol));
    const auto [m, n] = a.shape();
    const std::size_t k = std::min(m, n);
    const std::size_t p = std::max(m, n);
    SUPPORT_TRY(std::vector<float> w, working_columns(a, m, n));
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(w);
    scale.apply(w);
    std::vector<float> jt = bidiagonal::reduce::identity(k);  // symmetric: its own column storage
    const std::size_t swept = orthogonalise(w, jt, p, k, tol);
    if (sweeps) *sweeps = swept;

    std::vector<float> sigma(k);
    for (std::size_t j = 0; j < k; ++j) {
        sigma[j] = std::sqrt(support::scaled_squares::sum_of_squares(std::span<const float>(w.data() + j * p, p)));
    }
    // Columns normalised in place; too short ones become zero vectors.
    for (std::size_t j = 0; j < k; ++j) {
        float* column = w.data() + j * p;
        // The threshold is absolute: compare in the input's units.
        if (static_cast<double>(tol) < scale.unscaled(sigma[j])) {
            for (std::size_t r = 0; r < p; ++r) column[r] = column[r] / sigma[j];
        } else {
            std::fill(column, column + p, 0.0F);
        }
    }
    const auto order = ordering::stable_order(sigma, ordering::DescendingNanLast{});
    std::vector<float> s(k);
    for (std::size_t c = 0; c < k; ++c) s[c] = scale.undo(sigma[order[c]]);
    std::vector<float> up = gather_columns(w, p, k, order);
    std::vector<float> jp = gather_columns(jt, k, k, order);

    std::vector<float> u_values = m >= n ? std::move(up) : std::move(jp);
    std::vector<float> v_values = m >= n ? std::move(jp) : std::move(up);
    return SvdDecomposition{owned_matrix(std::move(u_values), m, k, "left singular vector shape matches storage"),
                            std::move(s),
                            owned_matrix(std::move(v_values), n, k, "right singular vector shape matches storage")};
}

}  // namespace pellam_ops::application::linalg::svd::jacobi
