/*
 * Reduces a row-major m x n matrix to upper bidiagonal form B = Uᵀ·A·V by alternating Householder
 * reflections. At step k a column reflector clears column k below the diagonal, and a row
 * reflector clears row k right of the superdiagonal. Column reflectors are either queued into a
 * full m x m U, or kept and formed at the end into a thin U stored transposed as n x m. Row
 * reflectors are always queued into V. The input is copied, checked finite and scaled by a power
 * of two before the reduction starts.
 */
#include "pellam_ops/application/linalg/bidiagonal/reduce.hpp"

#include <optional>
#include <utility>

#include "../owned_matrix.hpp"
#include "../reflect_rows.hpp"
#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "pellam_ops/application/linalg/householder.hpp"
#include "pellam_ops/application/linalg/inline_buffer.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::bidiagonal {

namespace reduce {
namespace {

using householder::HouseholderReflector;

// A full queue is applied to its factor in one pass; storage for this many padded vectors is
// reserved up front.
constexpr std::size_t kQueueDepth = 16;
constexpr std::size_t kInlineSegment = 128;

// A gathered column or row segment.
using Segment = inline_buffer::InlineBuffer<kInlineSegment>;

// Reflectors waiting to be applied from the right to one accumulated factor.
class ReflectorQueue {
public:
    ReflectorQueue(std::vector<float>& target, std::size_t dim) : target_(target), dim_(dim) {
        vectors_.reserve(kQueueDepth * dim);
        betas_.reserve(kQueueDepth);
    }
    // v is the tail of a length-dim vector whose first dim − len(v) entries are 0.
    void push(std::span<const float> v, float beta) {
        // Leading zeros pad every stored vector to dim entries, the stride apply_reflectors_right
        // reads: with dim 5, a row reflector of length 3 from step k = 1 gets two zeros, so its
        // entries line up with columns 2..4.
        vectors_.resize(vectors_.size() + dim_ - v.size(), 0.0F);
        vectors_.insert(vectors_.end(), v.begin(), v.end());
        betas_.push_back(beta);
        // At most 16 reflectors wait at a time, but the owner must still call flush once at the
        // end for the remainder.
        if (betas_.size() == kQueueDepth) flush();
    }
    void flush() {
        apply_reflectors_right(vectors_, betas_, target_, dim_);
        vectors_.clear();
        betas_.clear();
    }

private:
    std::vector<float>& target_;
    std::size_t dim_;
    std::vector<float> vectors_;
    std::vector<float> betas_;
};

// The first n columns of U = H₀·H₁·…·Hₙ₋₁, stored transposed: row j is
// H₀(H₁(…(Hₙ₋₁·e_j))). Reflectors past j leave e_j exactly as it is, so row j
// meets H_j first, and H_k touches entries k.. only.
std::vector<float> thin_left_factor_transposed(const std::vector<std::optional<HouseholderReflector>>& left,
                                               std::size_t m, std::size_t n) {
    std::vector<float> ut(n * m, 0.0F);
    for (std::size_t j = 0; j < n; ++j) ut[j * m + j] = 1.0F;
    // Walking k downward, subspan(k·m) starts at row k, so H_k reaches only rows k..n−1.
    for (std::size_t k = n; k-- > 0;) {
        if (left[k]) householder::apply_right_rows(*left[k], std::span<float>(ut).subspan(k * m), m, n - k, k);
    }
    return ut;
}

// Reduces the row-major m x n matrix in a to bidiagonal form in place.
Factors reduce_in_place(std::vector<float> a, std::size_t m, std::size_t n, LeftFactor form) {
    const bool full_u = form == LeftFactor::Full;
    // On the full path U grows as I·H₀·H₁·… through the queue; on the thin path u stays empty
    // until the end.
    std::vector<float> u = full_u ? identity(m) : std::vector<float>{};
    std::vector<float> v = identity(n);
    std::vector<float> scratch;
    scratch.reserve(n);
    std::optional<ReflectorQueue> u_queue;
    std::vector<std::optional<HouseholderReflector>> left(full_u ? 0 : n);
    if (full_u) u_queue.emplace(u, m);
    ReflectorQueue v_queue(v, n);

    for (std::size_t k = 0; k < n; ++k) {
        Segment column(m - k);
        for (std::size_t i = k; i < m; ++i) column.data()[i - k] = a[i * n + k];
        if (auto h = householder::reflector(column.span())) {
            householder::apply_left(*h, std::span<float>(a), n, k, k, n, scratch);
            if (full_u) {
                u_queue->push(h->vector, h->beta);
            } else {
                left[k] = std::move(h);
            }
        }
        // The last column has no entries right of the diagonal, so that step stops after its
        // column reflector.
        if (k + 1 >= n) continue;
        Segment row(n - k - 1);
        std::copy(a.begin() + static_cast<std::ptrdiff_t>(k * n + k + 1),
                  a.begin() + static_cast<std::ptrdiff_t>(k * n + n), row.data());
        if (auto g = householder::reflector(row.span())) {
            const std::span<const float> w(g->vector);
            // Rows above k are zero in these columns from earlier row reflectors; each row i ≥ k
            // becomes row − β·(row·w)·w, a reflection from the right.
            for (std::size_t i = k; i < m; ++i) {
                const std::span<float> tail(a.data() + i * n + k + 1, n - k - 1);
                const float t = F32::dot_slice(tail, w);
                F32::axpy_slice(0.0F - t * g->beta, w, tail);
            }
            v_queue.push(w, g->beta);
        }
    }
    if (full_u) {
        u_queue->flush();
    } else {
        // On this path u ends up holding the n x m transposed thin factor, not an m x m matrix.
        u = thin_left_factor_transposed(left, m, n);
    }
    v_queue.flush();

    // Only the diagonal and first superdiagonal are kept; every other entry of a is set to zero.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j < i || j > i + 1) a[i * n + j] = 0.0F;
        }
    }
    return Factors{std::move(u), std::move(a), std::move(v)};
}

}  // namespace

std::vector<float> identity(std::size_t n) {
    std::vector<float> out(n * n, 0.0F);
    // Diagonal index i·(n + 1): for n = 3, entries 0, 4 and 8.
    for (std::size_t i = 0; i < n; ++i) out[i * (n + 1)] = 1.0F;
    return out;
}

void apply_reflectors_right(std::span<const float> vectors, std::span<const float> betas, std::span<float> target,
                            std::size_t dim) {
    if (dim == 0) return;
    support::fault_unless(vectors.size() >= betas.size() * dim, "reflector vectors hold count * dim floats");
    for (std::size_t i = 0; i < betas.size(); ++i) {
        const auto v = vectors.subspan(i * dim, dim);
        for (std::size_t j = 0; j < dim; ++j) {
            const auto row = target.subspan(j * dim, dim);
            const float f = F32::dot_slice(v, row);
            F32::axpy_slice(0.0F - f * betas[i], v, row);
        }
    }
}

Result<ScaledFactors> reduce_to_bidiagonal_scaled(const ArrayView<float>& a, std::size_t m, std::size_t n,
                                                  LeftFactor form) {
    std::vector<float> copy = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(operand::require_finite(copy, "bidiagonalization input contains a non-finite value"));
    const auto scale = PowerOfTwoScale::for_values(copy);
    scale.apply(copy);
    // The scale is returned with the factors rather than undone, so the caller decides what to
    // bring back.
    return ScaledFactors{reduce_in_place(std::move(copy), m, n, form), scale};
}

Result<Factors> reduce_to_bidiagonal(const ArrayView<float>& a, std::size_t m, std::size_t n) {
    SUPPORT_TRY(auto scaled, reduce_to_bidiagonal_scaled(a, m, n, LeftFactor::Full));
    // Only B is scaled back: U and V are the same for A and for any multiple of it.
    scaled.scale.undo(scaled.factors.b);
    return std::move(scaled.factors);
}

}  // namespace reduce

Result<BidiagonalDecomposition> bidiagonalize(const ArrayView<float>& a) {
    const auto [m, n] = a.shape();
    if (m < n) return support::err(pellam::domain::error::ShapeMismatch{{m, n}, {n, n}});
    SUPPORT_TRY(auto factors, reduce::reduce_to_bidiagonal(a, m, n));
    return BidiagonalDecomposition{owned_matrix(std::move(factors.u), m, m, "U shape matches storage"),
                                   owned_matrix(std::move(factors.b), m, n, "B shape matches storage"),
                                   owned_matrix(std::move(factors.v), n, n, "V shape matches storage")};
}

}  // namespace pellam_ops::application::linalg::bidiagonal
