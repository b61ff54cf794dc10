/*
 * Tests and enforces symmetry of packed row-major n × n float matrices, using a tolerance that
 * grows with n and with the largest magnitude.
 */
#include "pellam_ops/application/linalg/symmetry.hpp"

#include <limits>

namespace pellam_ops::application::linalg::symmetry {

namespace {

constexpr double kEpsilon = std::numeric_limits<float>::epsilon();
constexpr double kSlack = 4.0;

}  // namespace

// For example, n = 10 and largest = 2 give 4 · 10 · 2^-23 · 2 ≈ 9.5e-6.
double tolerance(float largest, std::size_t n) { return kSlack * static_cast<double>(n) * kEpsilon * largest; }

bool is_symmetric(std::span<const float> a, std::size_t n, double tolerance) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (!mirrored(a[i * n + j], a[j * n + i], tolerance)) return false;
    return true;
}

// Each a[i][j] with i > j overwrites its mirror, so the lower triangle wins.
void keep_lower(std::span<float> a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
}

}  // namespace pellam_ops::application::linalg::symmetry
