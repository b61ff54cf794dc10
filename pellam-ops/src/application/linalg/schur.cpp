#include "pellam_ops/application/linalg/schur.hpp"

#include <cmath>
#include <utility>

#include "pellam_ops/application/linalg/balance.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/schur/francis.hpp"
#include "pellam_ops/application/linalg/schur/standardize.hpp"
#include "owned_matrix.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::schur {

using hessenberg::Accumulate;
using hessenberg::Reduction;

Array<float, 2> RealSchur::q() const { return owned_matrix(q_values, n, n, "Q shape matches storage"); }

Array<float, 2> RealSchur::t() const { return owned_matrix(t_values, n, n, "T shape matches storage"); }

Result<RealSchur> schur(const ArrayView<float>& a) {
    SUPPORT_TRY(std::size_t n, operand::require_square(a));
    if (n == 0) return RealSchur{};
    SUPPORT_TRY(Reduction r, hessenberg::reduce_to_hessenberg(a, Accumulate::yes));
    SUPPORT_TRY_VOID(francis::run(r.h, r.q, n));
    standardize::standardize(r.h, r.q, n);
    r.scale.undo(r.h);
    return RealSchur{std::move(r.q), std::move(r.h), n};
}

Result<std::vector<Complex>> real_eigenvalues(const ArrayView<float>& a) {
    SUPPORT_TRY(std::size_t n, operand::require_square(a));
    std::vector<Complex> values;
    if (n == 0) return values;
    // The eigenvalues are those of any similarity, so a badly graded matrix
    // is balanced first; the QR iteration then meets entries whose sizes
    // follow the eigenvalues rather than the grading.
    std::vector<float> balanced = operand::copy_row_major(a);
    balance::Balancing::for_matrix(balanced, n).apply(balanced);
    const Array<float, 2> input = owned_matrix(std::move(balanced), n, n, "balanced storage matches shape");
    SUPPORT_TRY(Reduction r, hessenberg::reduce_to_hessenberg(ArrayView<float>(input), Accumulate::no));
    SUPPORT_TRY_VOID(francis::run(r.h, n));
    const std::vector<float>& h = r.h;
    values.reserve(n);
    for (std::size_t i = 0; i < n;) {
        if (i + 1 < n && h[(i + 1) * n + i] != 0.0f) {
            const float p = h[i * n + i], q = h[i * n + i + 1];
            const float rr = h[(i + 1) * n + i], s = h[(i + 1) * n + i + 1];
            const float u = p + s;
            const float disc = (p * s - rr * q) * -4.0f + u * u;
            if (disc < 0.0f) {
                const float im = std::sqrt(-disc) * 0.5f;
                values.push_back({u * 0.5f, im});
                values.push_back({u * 0.5f, -im});
            } else {
                const float root = std::sqrt(disc);
                values.push_back({(u + root) * 0.5f, 0.0f});
                values.push_back({(u - root) * 0.5f, 0.0f});
            }
            i += 2;
        } else {
            values.push_back({h[i * n + i], 0.0f});
            i += 1;
        }
    }
    for (Complex& c : values) {
        c.re = r.scale.undo(c.re);
        c.im = r.scale.undo(c.im);
    }
    return values;
}

}  // namespace pellam_ops::application::linalg::schur
