#pragma once
// Dense float matrices for the host linear-algebra tests: seeded random,
// symmetric and exactly low-rank operands, the same matrix stored in several
// layouts (a routine's result must not depend on how its operand is laid
// out), and double-precision products and norms for residuals.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pellam/application/view.hpp"
#include "pellam/domain/layout.hpp"

namespace pellam_ops_test {

using pellam::application::view::ArrayView;
using pellam::domain::layout::Layout;

// A row-major dense matrix owned by a test.
struct Dense {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;

    Dense() = default;
    Dense(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c, 0.0f) {}
    Dense(std::size_t r, std::size_t c, std::vector<float> v) : rows(r), cols(c), values(std::move(v)) {}

    float operator()(std::size_t i, std::size_t j) const { return values[i * cols + j]; }
    float& operator()(std::size_t i, std::size_t j) { return values[i * cols + j]; }
    ArrayView<float> view() const {
        return ArrayView<float>(values, Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0});
    }
};

inline Dense dense(std::size_t rows, std::size_t cols, std::vector<float> values) {
    return Dense{rows, cols, std::move(values)};
}

// Entries uniform in [-1, 1), from a fixed seed.
inline Dense random_dense(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Dense d{rows, cols, std::vector<float>(rows * cols)};
    for (float& x : d.values) x = uniform(engine);
    return d;
}

// Entries normal with mean 0 and the given deviation, from a fixed seed.
inline Dense random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    Dense m(rows, cols);
    for (float& x : m.values) x = dist(gen);
    return m;
}

inline Dense random_symmetric(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    Dense m = random_matrix(n, n, seed, scale);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
    return m;
}

// B·Bᵀ/n + I with B uniform in [-1, 1): symmetric positive-definite with a
// small condition number and a diagonal near 1, formed in double and
// rounded once.
inline Dense spd(std::size_t n, std::uint32_t seed) {
    const Dense b = random_dense(n, n, seed);
    Dense a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t p = 0; p < n; ++p) sum += double(b(i, p)) * b(j, p);
            a(i, j) = static_cast<float>(sum / double(n) + (i == j ? 1.0 : 0.0));
        }
    return a;
}

// Entries ±[1, 10)·10^k with k uniform in −decades … decades, each of its
// own size: a matrix graded every which way. Upper Hessenberg when asked
// (zero below the first subdiagonal, only the other entries drawn).
inline Dense random_exponent(std::size_t n, int decades, std::uint32_t seed, bool hessenberg = false) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-decades, decades);
    std::bernoulli_distribution negative(0.5);
    Dense m(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (hessenberg && j + 1 < i) continue;
            const double v = mantissa(gen) * std::pow(10.0, exponent(gen));
            m(i, j) = static_cast<float>(negative(gen) ? -v : v);
        }
    return m;
}

// P·[[T₁, X, Y], [0, M, Z], [0, 0, T₂]]·Pᵀ with T₁ (k1 x k1) and T₂
// (k2 x k2) upper triangular, the other entries those of random_matrix(n, n,
// seed) and P a random permutation: the diagonals of T₁ and T₂ are
// eigenvalues that a permutation isolates, the rest belong to the dense M.
inline Dense permuted_block_triangular(std::size_t n, std::size_t k1, std::size_t k2, std::uint32_t seed) {
    Dense b = random_matrix(n, n, seed);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (i + k2 >= n || j < k1) b(i, j) = 0.0f;
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    std::shuffle(p.begin(), p.end(), std::mt19937(seed));
    Dense a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a(p[i], p[j]) = b(i, j);
    return a;
}

// Exactly rank r in float: L·R, or L·Lᵀ when symmetric, formed in double
// from small integer factors, so every entry is exact.
inline Dense exact_rank_product(std::size_t rows, std::size_t cols, std::size_t r, bool symmetric,
                                std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> small(-8, 8);
    std::vector<double> left(rows * r), right(r * cols);
    for (double& x : left) x = small(gen);
    for (double& x : right) x = small(gen);
    const auto factor = [&](std::size_t p, std::size_t j) { return symmetric ? left[j * r + p] : right[p * cols + j]; };
    Dense m(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            double s = 0.0;
            for (std::size_t p = 0; p < r; ++p) s += left[i * r + p] * factor(p, j);
            m(i, j) = static_cast<float>(s);
        }
    return m;
}

inline Dense exact_rank(std::size_t rows, std::size_t cols, std::size_t r, std::uint32_t seed) {
    return exact_rank_product(rows, cols, r, false, seed);
}

// Symmetric n x n of rank exactly r.
inline Dense exact_rank_symmetric(std::size_t n, std::size_t r, std::uint32_t seed) {
    return exact_rank_product(n, n, r, true, seed);
}

// Values in double precision, for residuals and references.
using Wide = std::vector<double>;

inline Wide widen(std::span<const float> v) { return Wide(v.begin(), v.end()); }

// u·uᵀ with u standard normal: rank one, each entry the rounded product.
inline Wide rank_one(std::size_t n, std::uint32_t seed) {
    const Dense u = random_matrix(n, 1, seed);
    Wide a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = double(u.values[i]) * u.values[j];
    return a;
}

// tridiag(−1, 2, −1) with its two corner entries `corner`: the second
// difference (2), or the Laplacian of a path graph (1; the one-node graph's
// is 0). Small integers, exact in floats, so closed forms give the float
// matrix's eigenvalues exactly.
inline Wide tridiagonal_difference(std::size_t n, double corner) {
    Wide a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = i == 0 || i + 1 == n ? corner : 2.0;
        if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -1.0;
    }
    if (n == 1) a[0] = corner == 2.0 ? 2.0 : 0.0;
    return a;
}

// The `count` smallest eigenvalues of tridiagonal_difference(n, corner),
// ascending: 2 − 2·cos(kπ/(n + 1)), k from 1, for the second difference;
// 2 − 2·cos(kπ/n), k from 0, for the path Laplacian.
inline std::vector<double> tridiagonal_difference_eigenvalues(std::size_t n, double corner, std::size_t count) {
    const bool path = corner == 1.0;
    const double m = path ? double(n) : double(n + 1);
    std::vector<double> w(count);
    for (std::size_t k = 0; k < count; ++k)
        w[k] = 2.0 - 2.0 * std::cos(double(k + (path ? 0 : 1)) * std::numbers::pi / m);
    return w;
}

// The sample covariance of n standard normal variables over `samples` draws,
// in double: rank samples − 1 when that is below n, as in a principal
// component analysis of wide data.
inline Wide low_rank_covariance(std::size_t n, std::size_t samples, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist;
    Wide x(samples * n);
    for (double& v : x) v = dist(gen);
    for (std::size_t j = 0; j < n; ++j) {
        double mean = 0.0;
        for (std::size_t k = 0; k < samples; ++k) mean += x[k * n + j];
        mean /= double(samples);
        for (std::size_t k = 0; k < samples; ++k) x[k * n + j] -= mean;
    }
    Wide c(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < samples; ++k) sum += x[k * n + i] * x[k * n + j];
            c[i * n + j] = c[j * n + i] = sum / double(samples - 1);
        }
    return c;
}

// Columns that cancel under column-pivoted QR: column j of the m x n
// result is factor·c plus part_j times a normal column of its own, with one
// common normal column c and part_j = scale·10^(−decades·j/(n − 1)). Once the
// common column is taken out, what is left is far below the leading norms.
// Row-major, in double.
inline Wide cancelling_columns(std::size_t m, std::size_t n, double factor, double scale, double decades,
                               std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    Wide common(m);
    for (double& x : common) x = normal(engine);
    Wide a(m * n);
    for (std::size_t j = 0; j < n; ++j) {
        const double part = scale * std::pow(10.0, -decades * double(j) / double(std::max<std::size_t>(n, 2) - 1));
        for (std::size_t i = 0; i < m; ++i) a[i * n + j] = factor * common[i] + part * normal(engine);
    }
    return a;
}

// C = op(A)·op(B) in double; A is m x k (or k x m when transposed).
inline Wide product(const Wide& a, bool ta, const Wide& b, bool tb, std::size_t m, std::size_t k,
                    std::size_t n) {
    Wide c(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p) {
            const double x = ta ? a[p * m + i] : a[i * k + p];
            for (std::size_t j = 0; j < n; ++j) c[i * n + j] += x * (tb ? b[j * k + p] : b[p * n + j]);
        }
    return c;
}

// The largest magnitude, NaN when any entry is NaN: no bound then holds.
inline double max_abs(const Wide& a) {
    double d = 0.0;
    for (double x : a) d = std::isnan(x) ? x : std::max(d, std::fabs(x));
    return d;
}

inline double max_abs_diff(const Wide& a, const Wide& b) {
    Wide d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return max_abs(d);
}

// ‖a‖₁ of a row-major m × n matrix: the largest column sum.
inline double one_norm(const Wide& a, std::size_t m, std::size_t n) {
    double best = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) sum += std::fabs(a[i * n + j]);
        best = std::max(best, sum);
    }
    return best;
}

// max |QᵀQ − I| for an n x n orthogonal factor.
inline double orthogonality_error(const std::vector<float>& q, std::size_t n) {
    Wide w = widen(q);
    Wide g = product(w, true, w, false, n, n, n);
    for (std::size_t i = 0; i < n; ++i) g[i * n + i] -= 1.0;
    return max_abs(g);
}

// 32-bit machine epsilon.
inline constexpr double kEps = 1.1920928955078125e-07;

// One storage of a logical matrix: the view reads exactly the logical matrix.
struct StoredView {
    std::string name;
    std::vector<float> storage;
    Layout<2> layout;
    ArrayView<float> view() const { return ArrayView<float>(storage, layout); }
};

// The layouts a routine must not be able to tell apart. Padding is NaN so
// that an element read from the wrong place shows in the result.
inline std::vector<StoredView> stored_views(const Dense& m) {
    const std::size_t r = m.rows, c = m.cols;
    const float pad = std::nanf("");
    const auto s = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    std::vector<StoredView> out;

    out.push_back({"row_major", m.values, {{r, c}, {s(c), 1}, 0}});

    StoredView offset{"offset", std::vector<float>(5, pad), {{r, c}, {s(c), 1}, 5}};
    offset.storage.insert(offset.storage.end(), m.values.begin(), m.values.end());
    out.push_back(std::move(offset));

    // Every other element, rows 2c + 3 apart.
    const std::size_t row_stride = 2 * c + 3;
    StoredView strided{"strided", std::vector<float>(r * row_stride + 1, pad), {{r, c}, {s(row_stride), 2}, 1}};
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j) strided.storage[1 + i * row_stride + 2 * j] = m(i, j);
    out.push_back(std::move(strided));

    StoredView transposed{"column_major", std::vector<float>(r * c), {{r, c}, {1, s(r)}, 0}};
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j) transposed.storage[j * r + i] = m(i, j);
    out.push_back(std::move(transposed));

    // Rows stored last to first, read with a negative row stride.
    StoredView reversed{"reversed_rows", std::vector<float>(r * c), {{r, c}, {-s(c), 1}, r ? (r - 1) * c : 0}};
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j) reversed.storage[(r - 1 - i) * c + j] = m(i, j);
    out.push_back(std::move(reversed));
    return out;
}

// m laid out with the given non-negative strides after `offset` NaNs.
inline StoredView laid_out(const Dense& m, std::array<std::int64_t, 2> strides, std::size_t offset = 0) {
    std::size_t reach = offset + 1;
    if (m.rows && m.cols) reach += (m.rows - 1) * std::size_t(strides[0]) + (m.cols - 1) * std::size_t(strides[1]);
    StoredView v{"laid_out", std::vector<float>(reach, std::nanf("")), {{m.rows, m.cols}, strides, offset}};
    for (std::size_t i = 0; i < m.rows; ++i)
        for (std::size_t j = 0; j < m.cols; ++j)
            v.storage[offset + i * std::size_t(strides[0]) + j * std::size_t(strides[1])] = m(i, j);
    return v;
}

// a * b in double precision, and |a| * |b| for rounding bounds.
struct Product {
    std::vector<double> value;
    std::vector<double> magnitude;
};

inline Product reference_product(const Dense& a, const Dense& b) {
    Product p{std::vector<double>(a.rows * b.cols), std::vector<double>(a.rows * b.cols)};
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t q = 0; q < a.cols; ++q)
            for (std::size_t j = 0; j < b.cols; ++j) {
                p.value[i * b.cols + j] += double(a(i, q)) * double(b(q, j));
                p.magnitude[i * b.cols + j] += std::fabs(double(a(i, q)) * double(b(q, j)));
            }
    return p;
}

// gamma_k = k u / (1 - k u), u the unit roundoff of 32-bit floats.
inline double gamma(std::size_t k) {
    const double u = std::ldexp(1.0, -24);
    return double(k) * u / (1.0 - double(k) * u);
}

}  // namespace pellam_ops_test
