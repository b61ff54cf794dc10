#include "pellam_ops/application/linalg/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "eigen/deferred_columns.hpp"
#include "eigen/row_maxima.hpp"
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
// maxima follow every entry that moved.
void rotate(std::span<float> a, std::span<float> vt, std::size_t n, std::size_t p, std::size_t q, RowMaxima& maxima,
            DeferredColumns& columns) {
    float* m = a.data();
    columns.refresh(p);
    columns.refresh(q);
    const float app = m[p * n + p];
    const float aqq = m[q * n + q];
    const float apq = m[p * n + q];
    const float theta = 0.5f * std::atan2(2.0f * apq, aqq - app);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const std::span<float> row_p(m + p * n, n);
    const std::span<float> row_q(m + q * n, n);
    // Entries (p, p), (p, q), (q, p) and (q, q) are rotated too, then replaced.
    F32::rotate_slices(c, s, row_p, row_q);
    const float cs2 = c * s + c * s;
    row_p[p] = aqq * (s * s) + (app * (c * c) - apq * cs2);
    row_q[q] = (c * c) * aqq + ((s * s) * app + apq * cs2);
    row_p[q] = row_q[p] = 0.0f;
    F32::rotate_slices(c, s, vt.subspan(p * n, n), vt.subspan(q * n, n));

    columns.rotated(p, q);
    maxima.rescan(p);
    maxima.rescan(q);
    maxima.columns_changed(p, q, row_p.data(), row_q.data(), [&](std::size_t l) { columns.refresh(l); });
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

std::uint64_t rotate_to_diagonal(std::span<float> a, std::span<float> vt, std::size_t n, double scale) {
    // Once converged, rounding keeps the off-diagonal entries near eps times
    // the matrix's size: the stop is relative to it.
    const double stop = scale * kEpsilon;
    const std::uint64_t cap = rotation_cap(n);
    std::uint64_t rotations = 0;
    if (n == 0) return rotations;
    RowMaxima maxima(a, n, n);
    DeferredColumns columns(a, n, n);
    for (;;) {
        std::size_t p = 0, q = 0;
        float largest = 0.0f;
        if (!maxima.pivot(p, q, largest) || largest <= stop) break;
        ++rotations;
        rotate(a, vt, n, p, q, maxima, columns);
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

    std::vector<float> vt(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0f;
    double frobenius = 0.0;
    for (float x : m) frobenius += static_cast<double>(x) * x;
    rotate_to_diagonal(m, vt, n, std::sqrt(frobenius));

    std::vector<float> diagonal(n);
    for (std::size_t i = 0; i < n; ++i) diagonal[i] = m[i * n + i];
    const std::vector<std::size_t> idx = ordering::stable_order(diagonal, ordering::AscendingNanLast{});
    std::vector<float> values(n);
    std::vector<float> vectors(n * n);
    for (std::size_t k = 0; k < n; ++k) {
        values[k] = scale.undo(m[idx[k] * n + idx[k]]);
        for (std::size_t l = 0; l < n; ++l) vectors[l * n + k] = vt[idx[k] * n + l];
    }
    return SymmetricEigenDecomposition{std::move(values),
                                       owned_matrix(std::move(vectors), n, n, "eigenvector shape matches storage")};
}

}  // namespace pellam_ops::application::linalg::eigen
