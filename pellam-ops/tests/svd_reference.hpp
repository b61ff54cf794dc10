#pragma once
// Double-precision references for the singular-value tests: a one-sided
// Jacobi SVD run to full double accuracy, matrices with prescribed singular
// values, and the norms the error bounds are stated in.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "matrix_fixture.hpp"

namespace pellam_ops_test {

// Singular values of a (rows x cols), descending, in double precision.
inline std::vector<double> reference_singular_values(const Dense& a) {
    const bool tall = a.rows >= a.cols;
    const std::size_t p = tall ? a.rows : a.cols, k = tall ? a.cols : a.rows;
    std::vector<double> w(p * k);
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j) (tall ? w[i * k + j] : w[j * k + i]) = a(i, j);
    for (int sweep = 0; sweep < 100; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < k; ++i)
            for (std::size_t j = i + 1; j < k; ++j) {
                double al = 0, be = 0, ga = 0;
                for (std::size_t r = 0; r < p; ++r) {
                    al += w[r * k + i] * w[r * k + i];
                    be += w[r * k + j] * w[r * k + j];
                    ga += w[r * k + i] * w[r * k + j];
                }
                if (std::fabs(ga) <= 1e-17 * std::sqrt(al * be) || ga == 0) continue;
                rotated = true;
                const double zeta = (be - al) / (2 * ga);
                const double t = (zeta < 0 ? -1.0 : 1.0) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
                const double c = 1 / std::sqrt(1 + t * t), s = c * t;
                for (std::size_t r = 0; r < p; ++r) {
                    const double x = w[r * k + i], y = w[r * k + j];
                    w[r * k + i] = c * x - s * y;
                    w[r * k + j] = s * x + c * y;
                }
            }
        if (!rotated) break;
    }
    std::vector<double> s(k);
    for (std::size_t j = 0; j < k; ++j) {
        double sum = 0;
        for (std::size_t r = 0; r < p; ++r) sum += w[r * k + j] * w[r * k + j];
        s[j] = std::sqrt(sum);
    }
    std::sort(s.begin(), s.end(), [](double x, double y) { return x > y; });
    return s;
}

// n orthonormal columns of length m (m x n, row-major, double), from a seed.
inline std::vector<double> random_orthonormal(std::size_t m, std::size_t n, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> q(m * n);
    for (double& x : q) x = normal(engine);
    for (std::size_t j = 0; j < n; ++j)
        for (int pass = 0; pass < 2; ++pass) {  // twice is enough
            for (std::size_t i = 0; i < j; ++i) {
                double dot = 0;
                for (std::size_t r = 0; r < m; ++r) dot += q[r * n + i] * q[r * n + j];
                for (std::size_t r = 0; r < m; ++r) q[r * n + j] -= dot * q[r * n + i];
            }
            double norm = 0;
            for (std::size_t r = 0; r < m; ++r) norm += q[r * n + j] * q[r * n + j];
            norm = std::sqrt(norm);
            for (std::size_t r = 0; r < m; ++r) q[r * n + j] /= norm;
        }
    return q;
}

// U·diag(s)·Vᵀ rounded to floats, with random orthonormal U and V.
inline Dense with_singular_values(std::size_t rows, std::size_t cols, const std::vector<double>& s,
                                  std::uint32_t seed) {
    const std::size_t k = std::min(rows, cols);
    const auto u = random_orthonormal(rows, k, seed);
    const auto v = random_orthonormal(cols, k, seed + 1);
    Dense a{rows, cols, std::vector<float>(rows * cols)};
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            double sum = 0;
            for (std::size_t l = 0; l < k; ++l) sum += u[i * k + l] * s[l] * v[j * k + l];
            a(i, j) = static_cast<float>(sum);
        }
    return a;
}

// Frobenius norm, in double.
inline double frobenius(const std::vector<double>& values) {
    double sum = 0;
    for (double x : values) sum += x * x;
    return std::sqrt(sum);
}

inline double frobenius(const Dense& a) {
    return frobenius(std::vector<double>(a.values.begin(), a.values.end()));
}

// ‖QᵀQ − I‖ max-entry for the columns of a row-major rows x cols matrix.
inline double orthogonality_error(const std::vector<float>& q, std::size_t rows, std::size_t cols) {
    double worst = 0;
    for (std::size_t i = 0; i < cols; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            double dot = 0;
            for (std::size_t r = 0; r < rows; ++r) dot += double(q[r * cols + i]) * q[r * cols + j];
            worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    return worst;
}

// Dense a scaled by factor (rounded to float).
inline Dense scaled(const Dense& a, float factor) {
    Dense out = a;
    for (float& x : out.values) x *= factor;
    return out;
}

}  // namespace pellam_ops_test
