#pragma once
// Small dense matrices for the decomposition tests: float operands with
// row-major and scattered views, double-precision products for residuals.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/layout.hpp"

namespace linalg_test {

using pellam::application::view::ArrayView;
using pellam::domain::layout::Layout;

struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> v;  // row-major

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0f) {}
    Matrix(std::size_t r, std::size_t c, std::vector<float> values) : rows(r), cols(c), v(std::move(values)) {}

    float& operator()(std::size_t i, std::size_t j) { return v[i * cols + j]; }
    float operator()(std::size_t i, std::size_t j) const { return v[i * cols + j]; }

    ArrayView<float> view() const {
        return ArrayView<float>(v, Layout<2>{{rows, cols},
                                             {static_cast<std::int64_t>(cols), 1}, 0});
    }
};

inline Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    Matrix m(rows, cols);
    for (float& x : m.v) x = dist(gen);
    return m;
}

inline Matrix random_symmetric(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    Matrix m = random_matrix(n, n, seed, scale);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
    return m;
}

// Exactly rank r in float: the product is formed in double from factors
// with few significant bits, so every entry is exact.
inline Matrix exact_rank(std::size_t rows, std::size_t cols, std::size_t r, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> small(-8, 8);
    std::vector<double> left(rows * r), right(r * cols);
    for (double& x : left) x = small(gen);
    for (double& x : right) x = small(gen);
    Matrix m(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            double s = 0.0;
            for (std::size_t p = 0; p < r; ++p) s += left[i * r + p] * right[p * cols + j];
            m(i, j) = static_cast<float>(s);
        }
    return m;
}

using Dense = std::vector<double>;

inline Dense widen(const std::vector<float>& v) { return Dense(v.begin(), v.end()); }

// C = op(A)·op(B) in double; A is m x k (or k x m when transposed).
inline Dense product(const Dense& a, bool ta, const Dense& b, bool tb, std::size_t m, std::size_t k,
                     std::size_t n) {
    Dense c(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p) {
            const double x = ta ? a[p * m + i] : a[i * k + p];
            for (std::size_t j = 0; j < n; ++j) c[i * n + j] += x * (tb ? b[j * k + p] : b[p * n + j]);
        }
    return c;
}

inline double max_abs_diff(const Dense& a, const Dense& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

inline double max_abs(const Dense& a) {
    double d = 0.0;
    for (double x : a) d = std::max(d, std::fabs(x));
    return d;
}

// max |QᵀQ − I| for an n x n orthogonal factor.
inline double orthogonality_error(const std::vector<float>& q, std::size_t n) {
    Dense w = widen(q);
    Dense g = product(w, true, w, false, n, n, n);
    for (std::size_t i = 0; i < n; ++i) g[i * n + i] -= 1.0;
    return max_abs(g);
}

constexpr double kEps = 1.1920928955078125e-07;

}  // namespace linalg_test
