#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "../owned_matrix.hpp"
#include "pellam_ops/application/linalg/balance.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "pellam_ops/application/linalg/matrix_function/dense.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "support/fault.hpp"
#include "support/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::matrix_function {

namespace {

using pellam::domain::error::StorageError;

using Matrix = Array<float, 2>;

constexpr int kMaxScaling = 1024;

// Squarings beyond which the identity's half ulp, doubled at each, would
// cost more than half the digits of an exponent of order one.
constexpr int kDifferenceSquarings = 12;

// A difference-form result whose entries all lie below this is mostly the
// rounding of the identity it was taken from.
constexpr float kLeastDifferenceResult = 0x1p-8f;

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

Matrix identity_matrix(std::size_t n) {
    std::vector<float> values(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) values[i * n + i] = 1.0f;
    return owned_matrix(std::move(values), n, n, "identity square storage matches shape");
}

// The (6, 6) approximant at a·2^(−s) as its even part V, its odd part U and
// (V − U)⁻¹: r = (V − U)⁻¹·(V + U).
struct Approximant {
    Matrix even, odd, inverse;
};

Result<Approximant> approximant(const ArrayView<float>& a, const ArrayView<float>& I, int s) {
    using namespace dense;
    const Array<float, 2> scaled = scale(a, static_cast<float>(std::pow(2.0, -s)));
    const auto c = pade_coefficients();
    const ArrayView<float> A = view(scaled);
    SUPPORT_TRY(const Matrix a2, mul(A, A));
    SUPPORT_TRY(const Matrix a4, mul(view(a2), view(a2)));
    SUPPORT_TRY(const Matrix a6, mul(view(a2), view(a4)));

    Matrix even = add(view(add(view(add(view(scale(I, c[0])), view(scale(view(a2), c[2])))),
                               view(scale(view(a4), c[4])))),
                      view(scale(view(a6), c[6])));
    const Array<float, 2> odd_factor =
        add(view(add(view(scale(I, c[1])), view(scale(view(a2), c[3])))), view(scale(view(a4), c[5])));
    SUPPORT_TRY(Matrix odd, mul(A, view(odd_factor)));
    SUPPORT_TRY(Matrix inverse, lu::inv(view(sub(view(even), view(odd)))));
    return Approximant{std::move(even), std::move(odd), std::move(inverse)};
}

// r squared s times.
Result<Matrix> square(const Approximant& r, int s) {
    SUPPORT_TRY(Matrix result, dense::mul(view(r.inverse), view(dense::add(view(r.even), view(r.odd)))));
    for (int step = 0; step < s; ++step) {
        SUPPORT_TRY(Matrix squared, dense::mul(view(result), view(result)));
        result = std::move(squared);
    }
    return result;
}

// The same carried as E = r − I: r − I = 2·(V − U)⁻¹·U and (I + E)² − I =
// 2·E + E², so an entry of E far below 1 keeps its digits however often it
// is doubled. Returns I + E.
Result<Matrix> square_difference(const Approximant& r, const ArrayView<float>& I, int s) {
    SUPPORT_TRY(const Matrix quotient, dense::mul(view(r.inverse), view(r.odd)));
    Matrix difference = dense::scale(view(quotient), 2.0f);
    for (int step = 0; step < s; ++step) {
        SUPPORT_TRY(const Matrix squared, dense::mul(view(difference), view(difference)));
        difference = dense::add(view(dense::scale(view(difference), 2.0f)), view(squared));
    }
    return dense::add(I, view(difference));
}

// The least of Gershgorin's bounds on the real parts of the eigenvalues, by
// rows and by columns, in double so that no sum overflows.
double rightmost_bound(std::span<const float> a, std::size_t n) {
    double by_rows = -std::numeric_limits<double>::infinity(), by_cols = by_rows;
    for (std::size_t i = 0; i < n; ++i) {
        double row = a[i * n + i], col = a[i * n + i];
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            row += std::fabs(double(a[i * n + j]));
            col += std::fabs(double(a[j * n + i]));
        }
        by_rows = std::max(by_rows, row);
        by_cols = std::max(by_cols, col);
    }
    return std::min(by_rows, by_cols);
}

// exp(A − μ·I) in the difference form, μ ≤ 0 at least the real part of
// every eigenvalue, so that no decay slower than e^μ is carried as a
// difference from 1.
struct Shifted {
    Matrix result;
    float shift;
};

Result<Shifted> shifted_difference(std::vector<float> values, std::size_t n, const ArrayView<float>& I) {
    const float shift = static_cast<float>(std::min(rightmost_bound(values, n), 0.0));
    for (std::size_t i = 0; i < n; ++i) values[i * n + i] -= shift;
    SUPPORT_TRY(const int s, scaling_exponent(infinity_norm(values, n)));
    const Matrix input = owned_matrix(std::move(values), n, n, "shifted storage matches shape");
    SUPPORT_TRY(const Approximant r, approximant(view(input), I, s));
    SUPPORT_TRY(Matrix result, square_difference(r, I, s));
    return Shifted{std::move(result), shift};
}

// The largest magnitude, infinite when an entry is not finite.
double largest_magnitude(std::span<const float> values) {
    return operand::all_finite(values) ? support::power_of_two_scale::max_magnitude(values)
                                       : std::numeric_limits<double>::infinity();
}

// exp of the n x n row-major a: the approximant at a·2^(−s), squared s times.
Result<Matrix> plain_exp(std::vector<float> values, std::size_t n, const ArrayView<float>& I, int s) {
    const Matrix input = owned_matrix(std::move(values), n, n, "balanced storage matches shape");
    SUPPORT_TRY(const Approximant r, approximant(view(input), I, s));
    return square(r, s);
}

Matrix times(Matrix a, double factor) {
    if (factor != 1.0)
        for (float& x : a.as_mut_slice()) x = static_cast<float>(double(x) * factor);
    return a;
}

// exp of a matrix whose norm asks for more than kDifferenceSquarings
// squarings: the shifted difference form, unless its result is mostly the
// rounding of the identity (μ overshot the slowest decay) or the shift alone
// may have pushed it past the float range. The plain squarings then serve,
// for a small result only when they find it small too: they hold its digits
// where the difference form holds none, but may have lost the eigenvalue
// that makes it small.
Result<Matrix> far_scaled_exp(std::vector<float> values, std::size_t n, const ArrayView<float>& I, int s) {
    SUPPORT_TRY(Shifted shifted, shifted_difference(values, n, I));
    const double largest = largest_magnitude(shifted.result.as_slice());
    const double growth = std::exp(double(shifted.shift));
    if (std::isinf(largest) && shifted.shift == 0.0f) return std::move(shifted.result);
    if (!std::isinf(largest) && largest >= kLeastDifferenceResult) return times(std::move(shifted.result), growth);
    SUPPORT_TRY(Matrix plain, plain_exp(std::move(values), n, I, s));
    if (std::isinf(largest) || largest_magnitude(plain.as_slice()) <= 2.0 * kLeastDifferenceResult * growth)
        return plain;
    return times(std::move(shifted.result), growth);
}

}  // namespace

Result<Array<float, 2>> matexp(const ArrayView<float>& a) {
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

    SUPPORT_TRY(const int s, scaling_exponent(infinity_norm(values, n)));
    const Matrix identity = identity_matrix(n);
    // Past kDifferenceSquarings the approximant's rounding against the
    // identity, doubled at every squaring, would swamp the eigenvalues that
    // are small beside the norm.
    SUPPORT_TRY(Matrix result, s > kDifferenceSquarings ? far_scaled_exp(std::move(values), n, view(identity), s)
                                                        : plain_exp(std::move(values), n, view(identity), s));
    balancing.undo(result.as_mut_slice());
    return result;
}

}  // namespace pellam_ops::application::linalg::matrix_function
