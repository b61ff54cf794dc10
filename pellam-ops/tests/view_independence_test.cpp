// Every host routine reads its operand through the view's layout only: a
// strided, transposed, offset or reversed view of a matrix gives the same bits
// as the row-major copy, and the operand's slice is never written.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "pellam_ops/application/linalg/cholesky.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "pellam_ops/application/linalg/matmul.hpp"
#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"
#include "view_cases.hpp"

namespace {

using namespace pellam_ops::application::linalg;
using pellam::application::view::ArrayView;
using pellam::application::view::ArrayViewMut;
using pellam_ops_test::Dense;

std::vector<std::uint32_t> bits(std::span<const float> values) {
    std::vector<std::uint32_t> out;
    for (float x : values) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// The routine's whole result as bits (factors, permutation and parity alike).
using Routine = std::function<std::vector<std::uint32_t>(const ArrayView<float>&)>;

template <class R, class F>
std::vector<std::uint32_t> result_bits(const R& result, F&& flatten) {
    if (!result) return {0xDEAD, static_cast<std::uint32_t>(result.error().index())};
    return flatten(*result);
}

Dense spd(std::size_t n) {
    const Dense b = pellam_ops_test::random_dense(n, n, 77);
    Dense a{n, n, std::vector<float>(n * n)};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = i == j ? double(n) : 0.0;
            for (std::size_t p = 0; p < n; ++p) sum += double(b(i, p)) * b(j, p);
            a(i, j) = float(sum);
        }
    return a;
}

TEST(ViewIndependence, EveryRoutine) {
    const auto right = pellam_ops_test::stored_views(pellam_ops_test::random_dense(23, 17, 5))[2];  // strided
    struct Case {
        const char* name;
        Dense operand;
        Routine run;
    };
    const Case cases[] = {
        {"lu", pellam_ops_test::random_dense(23, 23, 1),
         [](const ArrayView<float>& a) {
             return result_bits(lu::lu_decompose(a), [](const lu::LuDecomposition& d) {
                 auto out = bits(d.packed.as_slice());
                 for (std::size_t p : d.perm) out.push_back(std::uint32_t(p));
                 out.push_back(std::uint32_t(d.parity));
                 return out;
             });
         }},
        {"inverse", pellam_ops_test::random_dense(23, 23, 2),
         [](const ArrayView<float>& a) {
             return result_bits(lu::inv(a), [](const auto& x) { return bits(x.as_slice()); });
         }},
        {"cholesky", spd(23),
         [](const ArrayView<float>& a) {
             return result_bits(cholesky::cholesky_decompose(a), [](const auto& l) { return bits(l.first.as_slice()); });
         }},
        {"matrix exponential", pellam_ops_test::random_dense(23, 23, 3),
         [](const ArrayView<float>& a) {
             return result_bits(matrix_function::matexp(a), [](const auto& x) { return bits(x.as_slice()); });
         }},
        // The product's route follows the layouts, and routes round
        // differently: against a right operand that is neither row- nor
        // column-major every left operand takes the general route.
        {"matmul, left operand", pellam_ops_test::random_dense(19, 23, 4),
         [&right](const ArrayView<float>& a) {
             std::vector<float> out(19 * 17);
             auto status = matmul::matmul(a, right.view(), ArrayViewMut<float>(out, {{19, 17}, {17, 1}, 0}));
             return status ? bits(out) : std::vector<std::uint32_t>{0xDEAD};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = c.run(c.operand.view());
        ASSERT_NE(expected.size(), 2u);
        for (const auto& stored : pellam_ops_test::stored_views(c.operand)) {
            SCOPED_TRACE(stored.name);
            const auto before = bits(stored.storage);
            EXPECT_EQ(c.run(stored.view()), expected);
            EXPECT_EQ(bits(stored.storage), before);
        }
    }
}

// The product into any layout of out gives the row-major bits.
TEST(ViewIndependence, MatmulOutput) {
    const Dense a = pellam_ops_test::random_dense(19, 23, 8), b = pellam_ops_test::random_dense(23, 17, 9);
    std::vector<float> expected(19 * 17);
    ASSERT_TRUE(matmul::matmul(a.view(), b.view(), ArrayViewMut<float>(expected, {{19, 17}, {17, 1}, 0})));
    for (auto& stored : pellam_ops_test::stored_views(Dense{19, 17, std::vector<float>(19 * 17)})) {
        if (stored.name == std::string("column_major")) continue;  // takes the transposed product
        SCOPED_TRACE(stored.name);
        ASSERT_TRUE(matmul::matmul(a.view(), b.view(), ArrayViewMut<float>(stored.storage, stored.layout)));
        std::vector<float> got;
        for (std::size_t i = 0; i < 19; ++i)
            for (std::size_t j = 0; j < 17; ++j) got.push_back(*stored.view().get(i, j).value());
        EXPECT_EQ(bits(got), bits(expected));
    }
}

}  // namespace
