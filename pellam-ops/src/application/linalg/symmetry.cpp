#include "pellam_ops/application/linalg/symmetry.hpp"

#include <limits>

#include "pellam_ops/application/linalg/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::symmetry {

namespace {

constexpr double kEpsilon = std::numeric_limits<float>::epsilon();
constexpr double kSlack = 4.0;

}  // namespace

double tolerance(std::span<const float> a, std::size_t n) {
    return kSlack * static_cast<double>(n) * kEpsilon * power_of_two_scale::max_magnitude(a);
}

bool is_symmetric(std::span<const float> a, std::size_t n) {
    const double tol = tolerance(a, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (!mirrored(a[i * n + j], a[j * n + i], tol)) return false;
    return true;
}

void keep_lower(std::span<float> a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
}

}  // namespace pellam_ops::application::linalg::symmetry
