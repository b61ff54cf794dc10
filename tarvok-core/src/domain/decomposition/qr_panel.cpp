#include "tarvok_core/domain/decomposition/qr_panel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "panel_scan.hpp"
#include "support/format.hpp"

namespace tarvok_core::domain::decomposition {

using error::TarvokError;

namespace {

// One column's reflector as the update of the later columns uses it:
// v = (head, a[k+1][k] / scale, ...), H = I - beta v v^T.
struct Reflector {
    float alpha;
    float head;
    float beta;
    float scale;  // 1 unless the plain sums overflowed or underflowed
};

float sum_of_squares(std::span<const float> a, std::size_t m, std::size_t n, std::size_t k, std::size_t from) {
    float s = 0.0f;
    for (std::size_t i = from; i < m; ++i) s += a[i * n + k] * a[i * n + k];
    return s;
}

Reflector plain_reflector(std::span<const float> a, std::size_t m, std::size_t n, std::size_t k, float s) {
    const float diag = a[k * n + k];
    const float alpha = diag > 0.0f ? -std::sqrt(s) : std::sqrt(s);
    const float h = diag - alpha;
    const float w = h * h + sum_of_squares(a, m, n, k, k + 1);
    return {alpha, h, 2.0f / w, 1.0f};
}

float largest_magnitude(std::span<const float> a, std::size_t m, std::size_t n, std::size_t k) {
    float largest = 0.0f;
    for (std::size_t i = k; i < m; ++i) largest = std::fmax(largest, std::fabs(a[i * n + k]));
    return largest;
}

// The column divided by a power of two that brings its largest magnitude into
// [1, 2): the division is exact, and the reflector, scaled by the same
// factor, is the same transformation.
Reflector scaled_reflector(std::span<float> a, std::size_t m, std::size_t n, std::size_t k) {
    int exponent = 0;
    std::frexp(largest_magnitude(a, m, n, k), &exponent);
    const float scale = std::ldexp(1.0f, exponent - 1);
    for (std::size_t i = k; i < m; ++i) a[i * n + k] /= scale;
    Reflector r = plain_reflector(a, m, n, k, sum_of_squares(a, m, n, k, k));
    r.alpha *= scale;
    r.scale = scale;
    return r;
}

}  // namespace

TarvokResult<PanelReflectors> panel_qr_packed(std::span<float> a, std::size_t m, std::size_t n,
                                              FailurePlace where) {
    SUPPORT_TRY_VOID(detail::check_length(a, m, n));
    if (m < n) {
        return support::err(
            TarvokError::kernel_dispatch_failed(support::format("QR panel requires m \u2265 n, got [{}, {}]", m, n)));
    }
    SUPPORT_TRY_VOID(detail::scan_finite(a, n, "QR panel factorisation", where));
    PanelReflectors out{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (std::size_t k = 0; k < n; ++k) {
        const float s = sum_of_squares(a, m, n, k, k);
        if (s == 0.0f && largest_magnitude(a, m, n, k) == 0.0f) {
            return detail::fail({.kind = PanelFailure::Kind::ZeroNormColumn, .col = k}, where);
        }
        Reflector r{};
        // A subnormal sum has lost its digits, and 2 / w overflows.
        if (std::isinf(s) || s < std::numeric_limits<float>::min()) {
            r = scaled_reflector(a, m, n, k);
        } else {
            r = plain_reflector(a, m, n, k, s);
            // h^2 can overflow where s did not (h reaches twice the norm).
            if (r.beta == 0.0f) r = scaled_reflector(a, m, n, k);
        }
        const float h = r.head;
        for (std::size_t l = k + 1; l < n; ++l) {
            float d = h * a[k * n + l];
            for (std::size_t i = k + 1; i < m; ++i) d += a[i * n + k] * a[i * n + l];
            const float db = d * r.beta;
            a[k * n + l] = a[k * n + l] - h * db;
            for (std::size_t i = k + 1; i < m; ++i) a[i * n + l] -= a[i * n + k] * db;
        }
        a[k * n + k] = r.alpha;
        out.heads[k] = h;
        out.betas[k] = r.beta;
    }
    return out;
}

}  // namespace tarvok_core::domain::decomposition
