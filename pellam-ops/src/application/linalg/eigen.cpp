#include "pellam_ops/application/linalg/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "eigen/deferred_columns.hpp"
#include "eigen/row_maxima.hpp"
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
// maxima follow every entry that moved. The diagonal moves by t·a[p][q], so
// near a multiple of the identity it keeps the digits that set the
// eigenvalues apart. Returns that move, t·a[p][q].
float rotate(std::span<float> a, std::span<float> vt, std::size_t n, std::size_t p, std::size_t q, RowMaxima& maxima,
            DeferredColumns& columns) {
    float* m = a.data();
    columns.refresh(p);
    columns.refresh(q);
    const float app = m[p * n + p];
    const float aqq = m[q * n + q];
    const float apq = m[p * n + q];
    const auto r = jacobi_rotation::jacobi_rotation(app, aqq, apq);
    const float moved = r.t * apq;
    const std::span<float> row_p(m + p * n, n);
    const std::span<float> row_q(m + q * n, n);
    // Entries (p, p), (p, q), (q, p) and (q, q) are rotated too, then replaced.
    F32::rotate_slices_tau(r.s, r.tau, row_p, row_q);
    row_p[p] = app - moved;
    row_q[q] = aqq + moved;
    row_p[q] = row_q[p] = 0.0f;
    F32::rotate_slices_tau(r.s, r.tau, vt.subspan(p * n, n), vt.subspan(q * n, n));

    columns.rotated(p, q);
    maxima.rescan(p);
    maxima.rescan(q);
    maxima.columns_changed(p, q, row_p.data(), row_q.data());
    return moved;
}

// a[p][q] (and its mirror) set to zero: it is negligible against its
// diagonal, so rotating it away would move nothing that matters.
void discard(std::span<float> a, std::size_t n, std::size_t p, std::size_t q, RowMaxima& maxima,
             DeferredColumns& columns) {
    columns.refresh(p);
    columns.refresh(q);
    a[p * n + q] = a[q * n + p] = 0.0f;
    maxima.rescan(p);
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
//   still stops as under an absolute test at ε·‖A‖_F instead of being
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
    Negligible(std::span<const float> a, std::size_t n, float shift, double norm)
        : a_(a), n_(n), shift_(shift), norm_(norm), floor_(norm * kEpsilon),
          rounding_(kEpsilon * static_cast<double>(n)), size_(n), now_(n), cancelled_(n, 0) {
        for (std::size_t i = 0; i < n; ++i) size_[i] = now_[i] = magnitude(i);
    }

    bool entry(std::size_t p, std::size_t q, float x) const {
        return std::fabs(double{x}) <= kEpsilon * std::max(reach(p, q), floor_);
    }

    // x negligible against every pair of rows: every entry no larger is
    // negligible too.
    bool covers_every_entry(float x) {
        if (moved_) {
            smallest_ = smallest_reach();
            moved_ = false;
        }
        return std::fabs(double{x}) <= kEpsilon * std::max(smallest_, floor_);
    }

    // The rotation moved both diagonal entries by `moved`.
    void rotated(std::size_t p, std::size_t q, float moved) {
        update(p, std::fabs(double{moved}));
        update(q, std::fabs(double{moved}));
        moved_ = true;
    }

private:
    double magnitude(std::size_t i) const { return std::fabs(double{a_[i * n_ + i]} + shift_); }

    // s_c of the cancelled row, s_k and |ã_kk| of the kept one. It rises
    // with each, so the smallest of each bound it from below.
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

    // At most `reach` of any pair of rows, from the smallest size of a kept
    // row and of a cancelled one and the smallest kept diagonal entry: three
    // minima over rows of their own. It is taken after nearly every rotation
    // while entries are being dropped, so it must cost no more than a scan
    // of the sizes. Two cancelled rows reach ‖A‖_F, above every size, so
    // they bound nothing lower; where no row is kept every pair reaches
    // that, which the entry being dropped met already, and the infinities
    // of the kept rows carry through to cover every entry.
    double smallest_reach() const {
        constexpr double kNone = std::numeric_limits<double>::infinity();
        double kept = kNone, cancelled = kNone, kept_value = kNone;
        for (std::size_t i = 0; i < n_; ++i) {
            const bool c = cancelled_[i] != 0;
            kept = std::min(kept, c ? kNone : size_[i]);
            cancelled = std::min(cancelled, c ? size_[i] : kNone);
            kept_value = std::min(kept_value, c ? kNone : now_[i]);
        }
        if (cancelled == kNone) return kept;
        return std::min(kept, one_cancelled(cancelled, kept, kept_value));
    }

    std::span<const float> a_;
    std::size_t n_;
    double shift_;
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
    double smallest_ = 0.0;
    bool moved_ = true;
};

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

std::uint64_t rotate_to_diagonal(std::span<float> a, std::span<float> vt, std::size_t n, float shift, double norm) {
    const std::uint64_t cap = rotation_cap(n);
    std::uint64_t rotations = 0;
    if (n == 0) return rotations;
    Negligible negligible(a, n, shift, norm);
    RowMaxima maxima(a, n, n);
    DeferredColumns columns(a, n, n);
    for (;;) {
        std::size_t p = 0, q = 0;
        float largest = 0.0f;
        if (!maxima.pivot(p, q, largest, [&](std::size_t r) { columns.refresh(r); })) break;
        if (negligible.entry(p, q, largest)) {
            if (negligible.covers_every_entry(largest)) break;
            discard(a, n, p, q, maxima, columns);
            continue;
        }
        ++rotations;
        negligible.rotated(p, q, rotate(a, vt, n, p, q, maxima, columns));
        if (rotations == cap) break;
    }
    columns.flush();
    return rotations;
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
    // Near a multiple of the identity the diagonal rounds at its own size on
    // every rotation, losing what sets the eigenvalues apart; shifted, it
    // rounds at the size of the differences.
    const float shift = exact_shift(m, n);
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] -= shift;

    std::vector<float> vt(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0f;
    rotate_to_diagonal(m, vt, n, shift, std::sqrt(frobenius));
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] += shift;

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
