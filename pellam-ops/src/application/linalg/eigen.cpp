#include "pellam_ops/application/linalg/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "eigen/deferred_columns.hpp"
#include "eigen/row_maxima.hpp"
#include "eigen/shifted_diagonal.hpp"
#include "pellam_ops/application/linalg/jacobi_rotation.hpp"
#include "pellam_ops/application/linalg/ordering.hpp"
#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "pellam_ops/application/linalg/symmetry.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::eigen {

using pellam::domain::error::StorageError;

namespace {

constexpr double kEpsilon = std::numeric_limits<float>::epsilon();

std::uint64_t rotation_cap(std::size_t n) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (n >= (std::uint64_t{1} << 32)) return kMax;
    std::uint64_t square = std::uint64_t{n} * n;
    if (square >= (std::uint64_t{1} << 59)) return kMax;
    return std::max<std::uint64_t>(32 * square, 1);
}

// One rotation in the (p, q) plane that zeroes a[p][q]. a is exactly
// symmetric, so rows p and q are also columns p and q: the rotation runs on
// the two contiguous rows, and the columns follow through `columns`; the row
// maxima follow every entry that moved. The diagonal moves by t·a[p][q].
// Returns that move.
float rotate(std::span<float> a, std::span<float> vt, std::size_t n, std::size_t p, std::size_t q, RowMaxima& maxima,
            DeferredColumns& columns, ShiftedDiagonal& diagonal) {
    float* m = a.data();
    columns.refresh(p);
    columns.refresh(q);
    const float app = m[p * n + p];
    const float aqq = m[q * n + q];
    const float apq = m[p * n + q];
    const auto r = jacobi_rotation::jacobi_rotation(app, diagonal.as_in(aqq, q, p), apq);
    const float moved = r.t * apq;
    const std::span<float> row_p(m + p * n, n);
    const std::span<float> row_q(m + q * n, n);
    // Entries (p, p), (p, q), (q, p) and (q, q) are rotated too, then replaced.
    F32::rotate_slices_tau(r.s, r.tau, row_p, row_q);
    row_p[p] = diagonal.moved(p, app, -moved);
    row_q[q] = diagonal.moved(q, aqq, moved);
    row_p[q] = row_q[p] = 0.0f;
    F32::rotate_slices_tau(r.s, r.tau, vt.subspan(p * n, n), vt.subspan(q * n, n));

    columns.rotated(p, q);
    maxima.rescan(p);
    maxima.rescan(q);
    maxima.columns_changed(p, q, row_p.data(), row_q.data());
    return moved;
}

// When an off-diagonal entry x = a_pq counts as zero: |x| ≤ ε·r_pq, the
// pair's reach r_pq at least ε·‖A‖_F. A diagonal entry's size s_i is the
// largest magnitude it has been computed from (its unshifted value, and
// t·a_pq of every rotation through it): its rounding is ε·s_i.
// - Both rows kept their digits: r_pq = √(s_p·s_q). Where s_i is the value
//   itself this keeps small eigenvalues' digits (a graded matrix's entries
//   are determined to ε·√(a_pp·a_qq)); where the value has cancelled
//   somewhat, an entry below that is the rounding of the larger magnitude.
// - Both diagonal entries cancelled below n·ε of their sizes: r_pq = ‖A‖_F,
//   and dropping x moves no eigenvalue by more than ε·‖A‖_F, what the
//   rounding of the rotations moves them by anyway. Such rows are not
//   rounding alone: the smallest eigenvalues of a second difference or a
//   graph Laplacian sit below n·ε of the sizes their rows were computed
//   from, and an entry of a few ε·‖A‖_F between two of them sets them
//   apart, so the reach may not grow with the sizes (n·√(s_p·s_q) drops
//   it). The null block of a rank-deficient matrix, rounding throughout,
//   is dropped as under an absolute test at ε·‖A‖_F instead of being
//   rotated down to ε²·‖A‖_F.
// - Only p cancelled: the entry may hold a small well-determined eigenvalue
//   of q, as where a graded matrix has two nearly equal rows, and
//   r_pq = √(s_p·s_q) stands, unless q is large: |x| ≤ ε·|ã_qq| turns the
//   vectors by less than ε and moves ã_qq by ε² of itself, and
//   x² ≤ ε·s_p·|ã_qq| moves ã_pp by less than its rounding, so r_pq is also
//   min(|ã_qq|, √(|ã_qq|·s_p/ε)). That spares the entries a rank-deficient
//   matrix leaves between its null block and the rows it gathers.
class Negligible {
public:
    Negligible(std::span<const float> a, std::size_t n, const ShiftedDiagonal& diagonal, double norm)
        : a_(a), n_(n), diagonal_(diagonal), norm_(norm), floor_(norm * kEpsilon),
          rounding_(kEpsilon * static_cast<double>(n)), size_(n), now_(n), cancelled_(n, 0) {
        for (std::size_t i = 0; i < n; ++i) size_[i] = now_[i] = magnitude(i);
    }

    bool entry(std::size_t p, std::size_t q, float x) const {
        return std::fabs(double{x}) <= kEpsilon * std::max(reach(p, q), floor_);
    }

    // The rotation moved both diagonal entries by `moved`.
    void rotated(std::size_t p, std::size_t q, float moved) {
        update(p, std::fabs(double{moved}));
        update(q, std::fabs(double{moved}));
    }

private:
    double magnitude(std::size_t i) const { return std::fabs(double{a_[i * n_ + i]} + diagonal_.offset(i)); }

    // s_c of the cancelled row, s_k and |ã_kk| of the kept one.
    static double one_cancelled(double sc, double sk, double kept) {
        return std::max(std::sqrt(sc * sk), std::min(kept, std::sqrt(kept * sc / kEpsilon)));
    }

    double reach(std::size_t p, std::size_t q) const {
        if (cancelled_[p] == cancelled_[q]) return cancelled_[p] ? norm_ : std::sqrt(size_[p] * size_[q]);
        if (cancelled_[q]) std::swap(p, q);
        return one_cancelled(size_[p], size_[q], now_[q]);
    }

    void update(std::size_t i, double moved) {
        now_[i] = magnitude(i);
        size_[i] = std::max({size_[i], moved, now_[i]});
        cancelled_[i] = now_[i] < rounding_ * size_[i];
    }

    std::span<const float> a_;
    std::size_t n_;
    const ShiftedDiagonal& diagonal_;
    double norm_;
    double floor_;
    // n·ε: the rounding that the rotations of a row leave in its diagonal
    // grows with their count.
    double rounding_;
    // The largest magnitude each diagonal entry has been computed from, and
    // its magnitude now. Kept in rows of their own: the diagonal itself takes
    // a cache line per entry.
    std::vector<double> size_;
    std::vector<double> now_;
    // Whether the diagonal entry has cancelled below n·ε of its size.
    std::vector<char> cancelled_;
};

// Every negligible entry of row p's upper part set to zero, with its mirror:
// one scan of the row drops them all, where dropping the largest alone would
// rescan the row for each (O(n³) in all on a rank-deficient matrix's null
// block).
void discard(std::span<float> a, std::size_t n, std::size_t p, const Negligible& negligible, RowMaxima& maxima,
             DeferredColumns& columns) {
    columns.refresh(p);
    float* row = a.data() + p * n;
    for (std::size_t q = p + 1; q < n; ++q) {
        if (row[q] == 0.0f || !negligible.entry(p, q, row[q])) continue;
        columns.refresh(q);
        row[q] = a[q * n + p] = 0.0f;
    }
    maxima.rescan(p);
}

}  // namespace

Status validate_symmetric_input(std::span<const float> a, std::size_t n) {
    const double tolerance = symmetry::tolerance(power_of_two_scale::max_magnitude(a), n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const float x = a[i * n + j];
            if (!std::isfinite(x)) {
                return support::err(StorageError{"symmetric eigensolver input contains a non-finite value"});
            }
            if (!symmetry::mirrored(x, a[j * n + i], tolerance)) {
                return support::err(StorageError{"symmetric eigensolver input is not symmetric"});
            }
        }
    }
    return {};
}

float exact_shift(std::span<const float> a, std::size_t n) {
    if (n == 0) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i * n + i];
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    // Sterbenz: y/2 ≤ x ≤ 2y makes x − y exact.
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i * n + i];
        const bool near = mean > 0.0f ? mean / 2 <= x && x <= 2 * mean : 2 * mean <= x && x <= mean / 2;
        if (!near) return 0.0f;
    }
    return mean;
}

JacobiSteps rotate_to_diagonal(std::span<float> a, std::span<float> vt, std::size_t n, float shift, double norm) {
    const std::uint64_t cap = rotation_cap(n);
    JacobiSteps steps;
    if (n == 0) return steps;
    ShiftedDiagonal diagonal(n, shift);
    Negligible negligible(a, n, diagonal, norm);
    RowMaxima maxima(a, n, n);
    DeferredColumns columns(a, n, n);
    for (;;) {
        std::size_t p = 0, q = 0;
        float largest = 0.0f;
        if (!maxima.pivot(p, q, largest, [&](std::size_t r) { columns.refresh(r); })) break;
        if (negligible.entry(p, q, largest)) {
            discard(a, n, p, negligible, maxima, columns);
            ++steps.discards;
            continue;
        }
        ++steps.rotations;
        negligible.rotated(p, q, rotate(a, vt, n, p, q, maxima, columns, diagonal));
        if (steps.rotations == cap) break;
    }
    columns.flush();
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] += diagonal.offset(i);
    return steps;
}

Result<SymmetricEigenDecomposition> symmetric_eigen_jacobi(const ArrayView<float>& a) {
    SUPPORT_TRY(const std::size_t n, operand::require_square(a));
    std::vector<float> m = operand::copy_row_major(a);
    SUPPORT_TRY_VOID(validate_symmetric_input(m, n));
    // The rotations keep both triangles equal only if they start equal.
    symmetry::keep_lower(m, n);
    // Far from unit scale the rotation's squares and products leave the
    // float range; the stop is relative, so the scaled matrix rotates alike.
    const auto scale = power_of_two_scale::PowerOfTwoScale::for_values(m);
    scale.apply(m);
    double frobenius = 0.0;
    for (float x : m) frobenius += static_cast<double>(x) * x;
    // Stored shifted where that rounds it at a smaller size (ShiftedDiagonal).
    const float shift = exact_shift(m, n);
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] -= shift;

    std::vector<float> vt(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0f;
    rotate_to_diagonal(m, vt, n, shift, std::sqrt(frobenius));

    std::vector<float> diagonal(n);
    for (std::size_t i = 0; i < n; ++i) diagonal[i] = m[i * n + i];
    const std::vector<std::size_t> idx = ordering::stable_order(diagonal, ordering::AscendingNanLast{});
    std::vector<float> values(n);
    std::vector<float> vectors(n * n);
    for (std::size_t k = 0; k < n; ++k) {
        values[k] = scale.undo(m[idx[k] * n + idx[k]]);
        // Each rotation leaves the rounding of its products in the lengths
        // of its two vectors; a vector that few rotations mixed with others
        // keeps that drift, which then dominates VᵀV − I. Divided by its
        // length, it is left with the rounding of its direction alone.
        const float* row = vt.data() + idx[k] * n;
        double length = 0.0;
        for (std::size_t l = 0; l < n; ++l) length += double{row[l]} * row[l];
        length = std::sqrt(length);
        for (std::size_t l = 0; l < n; ++l) vectors[l * n + k] = static_cast<float>(double{row[l]} / length);
    }
    return SymmetricEigenDecomposition{std::move(values),
                                       owned_matrix(std::move(vectors), n, n, "eigenvector shape matches storage")};
}

}  // namespace pellam_ops::application::linalg::eigen
