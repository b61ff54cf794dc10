#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"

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

float infinity_norm(const ArrayView<float>& a, std::size_t n) {
    float norm = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float row = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            auto x = a.get(i, j);
            if (!x) support::raise_fault("in bounds", x.error().debug());
            row += std::fabs(**x);
        }
        if (row > norm) norm = row;
    }
    return norm;
}

ArrayView<float> view(const Array<float, 2>& a) { return ArrayView<float>(a); }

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
    const Matrix input = owned_matrix(std::move(values), n, n, "balanced storage matches shape");

    float norm = infinity_norm(view(input), n);
    int s = 0;
    while (norm > 0.5f) {
        norm *= 0.5f;
        if (++s == kMaxScaling) return support::err(StorageError{"matrix exponential scaling exponent overflow"});
    }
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

    const Array<float, 2> numerator = add(view(even), view(odd));
    const Array<float, 2> denominator = sub(view(even), view(odd));
    SUPPORT_TRY(const Matrix inverse, lu::inv(view(denominator)));
    SUPPORT_TRY(Matrix result, mul(view(inverse), view(numerator)));
    for (int step = 0; step < s; ++step) {
        SUPPORT_TRY(Matrix squared, mul(view(result), view(result)));
        result = std::move(squared);
    }
    balancing.undo(result.as_mut_slice());
    return result;
}

}  // namespace pellam_ops::application::linalg::matrix_function
