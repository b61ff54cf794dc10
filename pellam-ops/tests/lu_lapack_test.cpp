// LAPACK's sgetrf (from OpenBLAS, linked into this test only) as the oracle
// of the pivot order: where elimination is exact, both take the first row of
// largest magnitude, so their permutations must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pellam_ops/application/linalg/lu.hpp"
#include "matrix_fixture.hpp"

extern "C" void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);

namespace {

using pellam_ops::application::linalg::lu::lu_decompose;
using pellam_ops_test::Dense;

std::vector<std::size_t> lapack_perm(const Dense& a) {
    const int n = int(a.rows);
    std::vector<float> f(a.rows * a.rows);
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.rows; ++j) f[j * a.rows + i] = a(i, j);
    std::vector<int> ipiv(a.rows);
    int info = 0;
    sgetrf_(&n, &n, f.data(), &n, ipiv.data(), &info);
    std::vector<std::size_t> perm(a.rows);
    for (std::size_t i = 0; i < a.rows; ++i) perm[i] = i;
    for (std::size_t k = 0; k < a.rows; ++k) std::swap(perm[k], perm[std::size_t(ipiv[k] - 1)]);
    return perm;
}

// Pivots that are powers of two make LAPACK's reciprocal scaling exact too.
bool exact_with_power_of_two_pivots(const Dense& a, const pellam_ops::application::linalg::lu::LuDecomposition& lu) {
    const std::size_t n = a.rows;
    const auto f = lu.packed.as_slice();
    for (std::size_t i = 0; i < n; ++i) {
        int exponent = 0;
        if (std::frexp(std::fabs(f[i * n + i]), &exponent) != 0.5f) return false;
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (std::size_t p = 0; p <= std::min(i, j); ++p) {
                sum += (p == i ? 1.0 : double(f[i * n + p])) * f[p * n + j];
            }
            if (sum != a(lu.perm[i], j)) return false;
        }
    }
    return true;
}

TEST(LuPivots, MatchLapackOnExactIntegerMatrices) {
    std::mt19937 engine(2024);
    std::uniform_int_distribution<int> entry(-2, 2);
    int compared = 0;
    for (int trial = 0; trial < 4000 && compared < 40; ++trial) {
        const std::size_t n = 3 + trial % 4;
        Dense a{n, n, std::vector<float>(n * n)};
        for (float& x : a.values) x = float(entry(engine));
        auto lu = lu_decompose(a.view());
        if (!lu || !exact_with_power_of_two_pivots(a, *lu)) continue;
        ++compared;
        EXPECT_EQ(lu->perm, lapack_perm(a)) << "trial " << trial;
    }
    EXPECT_EQ(compared, 40);
}

}  // namespace
