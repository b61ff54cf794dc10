#include "pellam_ops/application/linalg/schur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "pellam_ops/application/linalg/balance.hpp"
#include "pellam_ops/application/linalg/grading.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/schur/francis.hpp"
#include "pellam_ops/application/linalg/schur/standardize.hpp"
#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/power_of_two_scale.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::schur {

using hessenberg::Accumulate;
using hessenberg::Reduction;
using pellam::domain::error::Status;
using power_of_two_scale::PowerOfTwoScale;

namespace {

// How much smaller one real root of a 2 x 2 block may be than the other
// before the difference that gives it has lost too many digits.
constexpr float kRootCancellation = 0x1p10f;

// How far the discriminant of a 2 x 2 block may cancel below the square of
// its trace before its roots would lose more than a few roundings of it.
constexpr float kDiscriminantCancellation = 0x1p-12f;

// The Schur form of the n x n a in its own order.
Result<RealSchur> schur_of(const ArrayView<float>& a, std::size_t n) {
    SUPPORT_TRY(Reduction r, hessenberg::reduce_to_hessenberg(a, Accumulate::yes));
    SUPPORT_TRY_VOID(francis::run(r.h, r.q, n));
    standardize::standardize(r.h, r.q, n);
    r.scale.undo(r.h);
    return RealSchur{std::move(r.q), std::move(r.h), n};
}

// Appends the eigenvalues of the n x n row-major block `work`, n ≥ 1, in
// the diagonal order of its real Schur form.
Status append_eigenvalues(std::vector<float> work, std::size_t n, std::vector<Complex>& values) {
    // The eigenvalues are those of any similarity, so a badly graded matrix
    // is balanced first; the QR iteration then meets entries whose sizes
    // follow the eigenvalues rather than the grading. What grading is left
    // runs down the diagonal, the direction in which the reduction and the
    // iteration keep the small eigenvalues' digits. A matrix that is upper
    // Hessenberg already (triangular, say) keeps its order: the reduction
    // leaves it exact, and a permuted one would be a full matrix to reduce.
    const balance::Balancing balancing = balance::Balancing::for_matrix(work, n);
    if (balancing.active()) {
        balancing.apply(work);
        if (!grading::upper_hessenberg(work, n)) work = grading::permuted(work, n, grading::heavy_first(work, n));
    }
    const Array<float, 2> input = owned_matrix(std::move(work), n, n, "balanced storage matches shape");
    SUPPORT_TRY(Reduction r, hessenberg::reduce_to_hessenberg(ArrayView<float>(input), Accumulate::no,
                                                              hessenberg::Prescale::spectrum));
    SUPPORT_TRY_VOID(
        francis::run(r.h, n, balancing.active() ? francis::Deflation::decoupled : francis::Deflation::absorbed));
    const std::vector<float>& h = r.h;
    const std::size_t first = values.size();
    for (std::size_t i = 0; i < n;) {
        if (i + 1 < n && h[(i + 1) * n + i] != 0.0f) {
            // Products of the block's entries in units that keep them finite
            // and normal; the block's eigenvalues scale with it exactly.
            const PowerOfTwoScale units = PowerOfTwoScale::for_max_magnitude(
                power_of_two_scale::max_magnitude(std::array{h[i * n + i], h[i * n + i + 1], h[(i + 1) * n + i],
                                                             h[(i + 1) * n + i + 1]}),
                support::power_of_two_scale::kProductsMinExponent, support::power_of_two_scale::kProductsMaxExponent);
            const float p = units.apply(h[i * n + i]), q = units.apply(h[i * n + i + 1]);
            const float rr = units.apply(h[(i + 1) * n + i]), s = units.apply(h[(i + 1) * n + i + 1]);
            const float u = p + s;
            const float det = p * s - rr * q;
            float disc = det * -4.0f + u * u;
            // Nearly equal eigenvalues: u² and 4·det share most of their
            // digits, and the gap between the diagonal entries keeps them.
            if (std::fabs(disc) <= kDiscriminantCancellation * (u * u)) {
                const float gap = p - s;
                disc = (q * 4.0f) * rr + gap * gap;
            }
            if (disc < 0.0f) {
                const float im = units.undo(std::sqrt(-disc) * 0.5f);
                values.push_back({units.undo(u * 0.5f), im});
                values.push_back({units.undo(u * 0.5f), -im});
            } else {
                const float root = std::sqrt(disc);
                float plus = (u + root) * 0.5f, minus = (u - root) * 0.5f;
                // The root of smaller magnitude is a difference of nearly
                // equal terms once the two differ much in size; the
                // determinant over the larger root gives it instead, unless
                // the determinant cancels worse.
                float& smaller = u < 0.0f ? plus : minus;
                const float larger = u < 0.0f ? minus : plus;
                if (std::fabs(smaller) * kRootCancellation < std::fabs(larger) &&
                    std::fabs(det) * std::fabs(larger) > (std::fabs(p * s) + std::fabs(rr * q)) * std::fabs(smaller))
                    smaller = det / larger;
                values.push_back({units.undo(plus), 0.0f});
                values.push_back({units.undo(minus), 0.0f});
            }
            i += 2;
        } else {
            values.push_back({h[i * n + i], 0.0f});
            i += 1;
        }
    }
    for (std::size_t k = first; k < values.size(); ++k) {
        values[k].re = r.scale.undo(values[k].re);
        values[k].im = r.scale.undo(values[k].im);
    }
    return {};
}

}  // namespace

Array<float, 2> RealSchur::q() const { return owned_matrix(q_values, n, n, "Q shape matches storage"); }

Array<float, 2> RealSchur::t() const { return owned_matrix(t_values, n, n, "T shape matches storage"); }

Result<RealSchur> schur(const ArrayView<float>& a) {
    SUPPORT_TRY(std::size_t n, operand::require_square(a));
    if (n == 0) return RealSchur{};
    // Eigenvalues isolated by a permutation stand on T's diagonal exactly;
    // a permutation keeps Q orthogonal, as a scaling would not.
    const auto run = operand::row_major_run(a);
    const std::vector<float> copy = run ? std::vector<float>() : operand::copy_row_major(a);
    const std::span<const float> values = run ? *run : std::span<const float>(copy);
    const balance::Isolation iso = balance::isolate(values, n);
    if (!iso.isolates()) return schur_of(a, n);
    const std::vector<float> b = grading::permuted(values, n, iso.order);
    const Array<float, 2> permuted = owned_matrix(b, n, n, "permuted storage matches shape");
    SUPPORT_TRY(RealSchur s, schur_of(ArrayView<float>(permuted), n));
    // Only the active block's rows and columns transform; the rest holds
    // the input as given, not as the reduction's prescale brought it back.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j)
            if (j < iso.low || (j >= iso.high && (i < iso.low || i >= iso.high))) s.t_values[i * n + j] = b[i * n + j];
    // A = P·B·Pᵀ and B = Z·T·Zᵀ give Q = P·Z: row i of Z is row order[i] of Q.
    std::vector<float> q(n * n);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(s.q_values.begin() + std::ptrdiff_t(i * n), n, q.begin() + std::ptrdiff_t(iso.order[i] * n));
    s.q_values = std::move(q);
    return s;
}

Result<std::vector<Complex>> real_eigenvalues(const ArrayView<float>& a) {
    SUPPORT_TRY(std::size_t n, operand::require_square(a));
    std::vector<Complex> values;
    if (n == 0) return values;
    std::vector<float> work = operand::copy_row_major(a);
    values.reserve(n);
    const balance::Isolation iso = balance::isolate(work, n);
    if (!iso.isolates()) {
        SUPPORT_TRY_VOID(append_eigenvalues(std::move(work), n, values));
        return values;
    }
    // The reduction refuses non-finite input, but an isolated entry never
    // reaches it.
    SUPPORT_TRY_VOID(operand::require_finite(work, hessenberg::kNonFiniteInput));
    // Eigenvalues isolated by a permutation are diagonal entries, exact;
    // only the block between them is balanced and iterated.
    const std::vector<float> b = grading::permuted(work, n, iso.order);
    for (std::size_t i = 0; i < iso.low; ++i) values.push_back({b[i * n + i], 0.0f});
    if (iso.high > iso.low) {
        const std::size_t m = iso.high - iso.low;
        std::vector<float> block(m * m);
        for (std::size_t i = 0; i < m; ++i)
            std::copy_n(b.begin() + std::ptrdiff_t((iso.low + i) * n + iso.low), m,
                        block.begin() + std::ptrdiff_t(i * m));
        SUPPORT_TRY_VOID(append_eigenvalues(std::move(block), m, values));
    }
    for (std::size_t i = iso.high; i < n; ++i) values.push_back({b[i * n + i], 0.0f});
    return values;
}

}  // namespace pellam_ops::application::linalg::schur
