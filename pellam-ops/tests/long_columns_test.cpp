// Columns and rows of millions of entries: every reduction over them is
// summed in runs, so the error follows the run and not the length. The
// bounds are the float32 SciPy figures on the same matrices (in the
// comments) with room of at most 20 times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "matrix_fixture.hpp"
#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"
#include "svd_reference.hpp"

namespace {

using pellam_ops_test::Dense;
using pellam_ops_test::Wide;
namespace linalg = pellam_ops::application::linalg;

// The one singular value of a single column or row, as each routine finds it.
struct SingleValue {
    const char* routine;
    std::function<double(const Dense&)> value;
};

const SingleValue kSingleValue[] = {
    {"svd", [](const Dense& a) { return double(linalg::svd::svd_decompose(a.view())->s[0]); }},
    {"singular_values", [](const Dense& a) { return double(linalg::svd::singular_values(a.view())->at(0)); }},
    // pinv(x) = x/‖x‖², so ‖x‖ = 1/‖pinv(x)‖.
    {"pinv",
     [](const Dense& a) {
         const auto p = linalg::svd::pseudoinverse::pinv(a.view());
         double sum = 0.0;
         for (float x : p->as_slice()) sum += double(x) * x;
         return 1.0 / std::sqrt(sum);
     }},
};

// 0.3 in 4e6 entries: a plain float sum of the squares comes out 12 % high
// (SciPy float32: 4e-8).
TEST(LongColumns, ConstantColumnKeepsItsNorm) {
    constexpr std::size_t m = 4'000'000;
    const double exact = double(0.3F) * std::sqrt(double(m));
    for (const auto& [rows, cols] : {std::pair{m, std::size_t{1}}, std::pair{std::size_t{1}, m}}) {
        const Dense a(rows, cols, std::vector<float>(m, 0.3F));
        for (const SingleValue& r : kSingleValue) {
            SCOPED_TRACE(testing::Message() << r.routine << " " << rows << " x " << cols);
            EXPECT_NEAR(r.value(a) / exact, 1.0, 1e-5);
        }
    }
}

Dense normal_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal;
    Dense a(rows, cols);
    for (float& x : a.values) x = normal(engine);
    return a;
}

// Random 1e6 x 8 and its transpose: residual ‖A − U·S·Vᵀ‖_F/‖A‖_F and
// orthogonality 1.8e-3 and 2.1e-3 before, at SciPy float32's level now
// (5.7e-7 and 4.2e-7 tall, 5.7e-7 and 5.6e-7 wide).
TEST(LongColumns, RandomTallAndWideSvd) {
    constexpr std::size_t m = 1'000'000, n = 8;
    const Dense tall = normal_matrix(m, n, 7);
    Dense wide(n, m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) wide(j, i) = tall(i, j);
    for (const Dense* a : {&tall, static_cast<const Dense*>(&wide)}) {
        SCOPED_TRACE(testing::Message() << a->rows << " x " << a->cols);
        auto svd = linalg::svd::svd_decompose(a->view());
        ASSERT_TRUE(svd.ok());
        const auto u = svd->u.as_slice(), v = svd->v.as_slice();
        double residual = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < a->rows; ++i)
            for (std::size_t j = 0; j < a->cols; ++j) {
                double x = 0.0;
                for (std::size_t l = 0; l < n; ++l) x += double(u[i * n + l]) * svd->s[l] * v[j * n + l];
                residual += (x - (*a)(i, j)) * (x - (*a)(i, j));
                norm += double((*a)(i, j)) * (*a)(i, j);
            }
        EXPECT_LT(std::sqrt(residual / norm), 1e-5);
        EXPECT_LT(pellam_ops_test::orthogonality_error(std::vector<float>(u.begin(), u.end()), a->rows, n), 1e-5);
        EXPECT_LT(pellam_ops_test::orthogonality_error(std::vector<float>(v.begin(), v.end()), a->cols, n), 1e-5);
    }
}

// Random 4000 x 8: |R_kk| of the column-pivoted QR against the double
// reference 3.2e-6 before (SciPy float32 4.6e-8), the bidiagonalisation's
// residual 3.2e-6 (SciPy's full QR of it 1e-7).
TEST(LongColumns, TallQrAndBidiagonalisation) {
    constexpr std::size_t m = 4000, n = 8;
    const Dense a = normal_matrix(m, n, 11);
    auto qr = linalg::col_piv_qr::decompose::factor(a.view());
    ASSERT_TRUE(qr.ok());
    // |R_kk| is the norm of what is left of column perm[k] once the columns
    // before it are projected out: Gram-Schmidt in double gives it.
    std::vector<Wide> basis;
    for (std::size_t k = 0; k < n; ++k) {
        Wide x(m);
        for (std::size_t i = 0; i < m; ++i) x[i] = a(i, qr->perm[k]);
        for (int pass = 0; pass < 2; ++pass)
            for (const Wide& b : basis) {
                double dot = 0.0;
                for (std::size_t i = 0; i < m; ++i) dot += b[i] * x[i];
                for (std::size_t i = 0; i < m; ++i) x[i] -= dot * b[i];
            }
        double norm = 0.0;
        for (double y : x) norm += y * y;
        norm = std::sqrt(norm);
        EXPECT_NEAR(std::fabs(double(qr->r_values[k * n + k])) / norm, 1.0, 1e-6) << "k = " << k;
        for (double& y : x) y /= norm;
        basis.push_back(std::move(x));
    }

    auto bd = linalg::bidiagonal::bidiagonalize(a.view());
    ASSERT_TRUE(bd.ok());
    const auto u = bd->u.as_slice(), b = bd->b.as_slice(), v = bd->v.as_slice();
    double residual = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // (U·B)(i, l) has two terms: U(i, l)·B(l, l) + U(i, l − 1)·B(l − 1, l).
            double x = 0.0;
            for (std::size_t l = 0; l < n; ++l) {
                double ub = double(u[i * m + l]) * b[l * n + l];
                if (l > 0) ub += double(u[i * m + l - 1]) * b[(l - 1) * n + l];
                x += ub * v[j * n + l];
            }
            residual += (x - a(i, j)) * (x - a(i, j));
            norm += double(a(i, j)) * a(i, j);
        }
    EXPECT_LT(std::sqrt(residual / norm), 2e-6);
}

}  // namespace
