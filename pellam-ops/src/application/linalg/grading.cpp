/*
 * Ranks the indices of a square row-major matrix by weight, tests whether the matrix is already
 * upper Hessenberg, and builds the matrix with one index order applied to both its rows and its
 * columns.
 */
#include "pellam_ops/application/linalg/grading.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pellam_ops::application::linalg::grading {

std::vector<std::size_t> heavy_first(std::span<const float> a, std::size_t n) {
    // In double: squares of float entries neither overflow nor underflow.
    std::vector<double> weight(n);
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0, col = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double r = a[i * n + k], c = a[k * n + i];
            row += r * r;
            col += c * c;
        }
        // Row 2-norm plus column 2-norm: a row and column of zeros weighs 0 and sorts last.
        weight[i] = std::sqrt(row) + std::sqrt(col);
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable and descending, so equal weights keep index order: weights {1, 3, 3} give order {1,
    // 2, 0}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return weight[x] > weight[y]; });
    return order;
}

bool upper_hessenberg(std::span<const float> a, std::size_t n) {
    // Only entries below the first subdiagonal are checked, and they must be exactly zero; for n
    // below 3 there are none, so the result is true.
    for (std::size_t i = 2; i < n; ++i)
        for (std::size_t j = 0; j + 1 < i; ++j)
            if (a[i * n + j] != 0.0f) return false;
    return true;
}

std::vector<float> permuted(std::span<const float> a, std::size_t n, std::span<const std::size_t> order) {
    std::vector<float> b(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) b[i * n + j] = a[order[i] * n + order[j]];
    return b;
}

}  // namespace pellam_ops::application::linalg::grading
