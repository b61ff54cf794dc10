#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "../owned_matrix.hpp"
#include "pellam_ops/application/linalg/balance.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "pellam_ops/application/linalg/matrix_function/dense.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::matrix_function {

namespace {

using pellam::domain::error::StorageError;

using Matrix = Array<float, 2>;

constexpr int kMaxScaling = 1024;

// Squarings beyond which the identity's half ulp, doubled at each, would
// cost more than half the digits of an exponent of order one.
constexpr int kDifferenceSquarings = 12;

// c0 .. c6 of the (6, 6) approximant, each rounded once from double.
std::array<float, 7> pade_coefficients() {
    std::array<float, 7> c{};
    double value = 1.0;
    c[0] = 1.0f;
    for (int k = 1; k <= 6; ++k) {
        value = value * double(7 - k) / double(k * (13 - k));
        c[k] = static_cast<float>(value);
    }
    return c;
}

// Row sums accumulated in order, over an n x n row-major matrix.
float infinity_norm(std::span<const float> a, std::size_t n) {
    float norm = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float row = 0.0f;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(a[i * n + j]);
        if (row > norm) norm = row;
    }
    return norm;
}

// The s of scaling and squaring: the norm halved until it is at most 0.5.
Result<int> scaling_exponent(float norm) {
    int s = 0;
    while (norm > 0.5f) {
        norm *= 0.5f;
        if (++s == kMaxScaling) return support::err(StorageError{"matrix exponential scaling exponent overflow"});
    }
    return s;
}

ArrayView<float> view(const Array<float, 2>& a) { return ArrayView<float>(a); }

// r = (V − U)⁻¹·(V + U), squared s times.
Result<Matrix> square(const ArrayView<float>& inverse, const ArrayView<float>& numerator, int s) {
    SUPPORT_TRY(Matrix result, dense::mul(inverse, numerator));
    for (int step = 0; step < s; ++step) {
        SUPPORT_TRY(Matrix squared, dense::mul(view(result), view(result)));
        result = std::move(squared);
    }
    return result;
}

// The same carried as E = r − I: (V − U)⁻¹·(V + U) − I = 2·(V − U)⁻¹·U and
// (I + E)² − I = 2·E + E², so an entry of E far below 1 keeps its digits
// however often it is doubled. The result is e^shift·(I + E).
Result<Matrix> square_difference(const ArrayView<float>& inverse, const ArrayView<float>& odd,
                                 const ArrayView<float>& identity, int s, float shift) {
    SUPPORT_TRY(const Matrix quotient, dense::mul(inverse, odd));
    Matrix difference = dense::scale(view(quotient), 2.0f);
    for (int step = 0; step < s; ++step) {
        SUPPORT_TRY(const Matrix squared, dense::mul(view(difference), view(difference)));
        difference = dense::add(view(dense::scale(view(difference), 2.0f)), view(squared));
    }
    Matrix result = dense::add(identity, view(difference));
    if (shift != 0.0f) {
        const double growth = std::exp(double(shift));
        for (float& x : result.as_mut_slice()) x = static_cast<float>(double(x) * growth);
    }
    return result;
}

}  // namespace

Result<Array<float, 2>> matexp(const ArrayView<float>& a) {
    using namespace dense;
    SUPPORT_TRY(const std::size_t n, operand::require_square(a));
    if (!operand::all_finite(a)) return support::err(StorageError{"matrix exponential requires finite entries"});
    if (n == 0) {
        return owned_matrix({}, 0, 0, "empty shape matches empty vec");
    }

    // The number of squarings follows the norm, and each squaring loses what
    // lies below the rounding of the largest entries: a badly scaled matrix
    // is exponentiated balanced, exp(A) = D·exp(D⁻¹·A·D)·D⁻¹.
    std::vector<float> values = operand::copy_row_major(a);
    balance::Balancing balancing = balance::Balancing::for_matrix(values, n);
    if (!balancing.lowers_norm()) balancing = {};
    balancing.apply(values);

    SUPPORT_TRY(int s, scaling_exponent(infinity_norm(values, n)));
    // Past kDifferenceSquarings the approximant's rounding against the
    // identity, doubled at every squaring, would swamp the eigenvalues that
    // are small beside the norm: exp(A) = e^μ·exp(A − μ·I), with μ the
    // largest diagonal entry when that is negative, so that the slowest decay
    // is not carried as a difference from 1, and the squarings run on
    // exp(A/2^s) − I.
    const bool difference_form = s > kDifferenceSquarings;
    float shift = 0.0f;
    if (difference_form) {
        float largest = values[0];
        for (std::size_t i = 1; i < n; ++i) largest = std::max(largest, values[i * n + i]);
        shift = std::min(largest, 0.0f);
        for (std::size_t i = 0; i < n; ++i) values[i * n + i] -= shift;
        SUPPORT_TRY(s, scaling_exponent(infinity_norm(values, n)));
    }
    const Matrix input = owned_matrix(std::move(values), n, n, "balanced storage matches shape");
    const Array<float, 2> scaled = scale(view(input), static_cast<float>(std::pow(2.0, -s)));
    const auto c = pade_coefficients();

    std::vector<float> identity_values(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) identity_values[i * n + i] = 1.0f;
    const Array<float, 2> identity =
        owned_matrix(std::move(identity_values), n, n, "identity square storage matches shape");

    const ArrayView<float> A = view(scaled), I = view(identity);
    SUPPORT_TRY(const Matrix a2, mul(A, A));
    SUPPORT_TRY(const Matrix a4, mul(view(a2), view(a2)));
    SUPPORT_TRY(const Matrix a6, mul(view(a2), view(a4)));

    const Array<float, 2> even = add(view(add(view(add(view(scale(I, c[0])), view(scale(view(a2), c[2])))),
                                                 view(scale(view(a4), c[4])))),
                                     view(scale(view(a6), c[6])));
    const Array<float, 2> odd_factor =
        add(view(add(view(scale(I, c[1])), view(scale(view(a2), c[3])))), view(scale(view(a4), c[5])));
    SUPPORT_TRY(const Matrix odd, mul(A, view(odd_factor)));

    const Array<float, 2> denominator = sub(view(even), view(odd));
    SUPPORT_TRY(const Matrix inverse, lu::inv(view(denominator)));
    SUPPORT_TRY(Matrix result, difference_form ? square_difference(view(inverse), view(odd), I, s, shift)
                                               : square(view(inverse), view(add(view(even), view(odd))), s));
    balancing.undo(result.as_mut_slice());
    return result;
}

}  // namespace pellam_ops::application::linalg::matrix_function
