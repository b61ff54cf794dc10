// Every host routine reads its operand through the view's layout only: a
// strided, transposed, offset or reversed view of a matrix gives the same bits
// as the row-major copy, and the operand's slice is never written.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "pellam_ops/application/linalg/bidiagonal.hpp"
#include "pellam_ops/application/linalg/bunch_kaufman.hpp"
#include "pellam_ops/application/linalg/cholesky.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"
#include "pellam_ops/application/linalg/hessenberg.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "pellam_ops/application/linalg/matmul.hpp"
#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"
#include "matrix_fixture.hpp"

namespace {

using namespace pellam_ops::application::linalg;
using pellam::application::view::ArrayView;
using pellam::application::view::ArrayViewMut;
using pellam_ops_test::Dense;

// Reinterprets each float as its 32-bit pattern, so equality is exact: -0.0 and +0.0 differ, and
// NaNs compare by pattern instead of making every comparison fail.
std::vector<std::uint32_t> bits(std::span<const float> values) {
    std::vector<std::uint32_t> out;
    for (float x : values) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// The routine's whole result as bits (factors, permutation and parity alike).
using Routine = std::function<std::vector<std::uint32_t>(const ArrayView<float>&)>;

// An error result becomes the two-word marker {0xDEAD, variant index}. A view that fails with
// another error variant, or succeeds where the row-major run failed, therefore mismatches.
template <class R, class F>
std::vector<std::uint32_t> result_bits(const R& result, F&& flatten) {
    if (!result) return {0xDEAD, static_cast<std::uint32_t>(result.error().index())};
    return flatten(*result);
}

// Copies the upper triangle into the lower, so a(i, j) == a(j, i) bit for bit; the Bunch-Kaufman
// and symmetric eigen cases take this operand. The fixed seed makes every call build the same
// matrix.
Dense symmetric(std::size_t n) {
    Dense a = pellam_ops_test::random_dense(n, n, 78);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) a(i, j) = a(j, i);
    return a;
}

// Concatenates any number of ranges into one bit vector: float elements are bit-cast, and other
// element types (permutations, ranks, flags) are converted by value, so a float 1.0 and an index 1
// give different words.
template <class... Parts>
std::vector<std::uint32_t> joined(const Parts&... parts) {
    std::vector<std::uint32_t> out;
    // The fold below calls this on the parts in argument order, so the order of factors is part of
    // the compared result.
    auto add = [&](const auto& part) {
        for (auto x : part) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, float>) out.push_back(std::bit_cast<std::uint32_t>(x));
            else out.push_back(std::uint32_t(x));
        }
    };
    (add(parts), ...);
    return out;
}

// Shared by the tall and wide cases: the singular values, then the whole backing slices of U and
// V.
std::vector<std::uint32_t> svd_bits(const ArrayView<float>& a) {
    return result_bits(svd::svd_decompose(a), [](const auto& d) { return joined(d.s, d.u.as_slice(), d.v.as_slice()); });
}

std::vector<std::uint32_t> singular_value_bits(const ArrayView<float>& a) {
    return result_bits(svd::singular_values(a), [](const auto& s) { return joined(s); });
}

std::vector<std::uint32_t> pinv_bits(const ArrayView<float>& a) {
    return result_bits(svd::pseudoinverse::pinv(a), [](const auto& p) { return joined(p.as_slice()); });
}

TEST(ViewIndependence, EveryRoutine) {
    // The matmul case's fixed right operand is element 2 of stored_views for a 23x17 matrix, which
    // the trailing comment marks as strided. Only the left operand varies across views.
    const auto right = pellam_ops_test::stored_views(pellam_ops_test::random_dense(23, 17, 5))[2];  // strided
    struct Case {
        const char* name;
        Dense operand;
        Routine run;
    };
    // Each operand has a fixed seed, so the row-major run and every view run see the same values.
    const Case cases[] = {
        {"lu", pellam_ops_test::random_dense(23, 23, 1),
         [](const ArrayView<float>& a) {
             // The packed factors, then each permutation entry, then the parity are compared. A
             // different pivot order shows up even when the packed values agree.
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
        {"cholesky", pellam_ops_test::spd(23, 77),
         [](const ArrayView<float>& a) {
             return result_bits(cholesky::cholesky_decompose(a),
                                [](const auto& l) { return bits(l.first.as_slice()); });
         }},
        {"matrix exponential", pellam_ops_test::random_dense(23, 23, 3),
         [](const ArrayView<float>& a) {
             return result_bits(matrix_function::matexp(a), [](const auto& x) { return bits(x.as_slice()); });
         }},
        {"column-pivoted QR", pellam_ops_test::random_dense(23, 17, 6),
         [](const ArrayView<float>& a) {
             return result_bits(col_piv_qr::decompose::factor(a), [](const auto& d) {
                 return joined(d.q_values, d.r_values, d.perm, std::vector<std::size_t>{d.rank});
             });
         }},
        {"full-pivot LU", pellam_ops_test::random_dense(23, 23, 7),
         [](const ArrayView<float>& a) {
             return result_bits(full_piv_lu::decompose::factor(a), [](const auto& d) {
                 return joined(d.lu_values, d.row_perm, d.col_perm, std::vector<std::size_t>{d.rank});
             });
         }},
        {"Bunch-Kaufman", symmetric(23),
         [](const ArrayView<float>& a) {
             return result_bits(bunch_kaufman::decompose::factor(a), [](const auto& d) {
                 return joined(d.l_values, d.d_values, d.perm, d.two_by_two);
             });
         }},
        {"Hessenberg", pellam_ops_test::random_dense(23, 23, 8),
         [](const ArrayView<float>& a) {
             return result_bits(hessenberg::hessenberg(a),
                                [](const auto& d) { return joined(d.q.as_slice(), d.h.as_slice()); });
         }},
        {"real Schur form", pellam_ops_test::random_dense(23, 23, 9),
         [](const ArrayView<float>& a) {
             return result_bits(schur::schur(a), [](const auto& d) { return joined(d.q_values, d.t_values); });
         }},
        {"eigenvalues", pellam_ops_test::random_dense(23, 23, 10),
         [](const ArrayView<float>& a) {
             return result_bits(schur::real_eigenvalues(a), [](const auto& values) {
                 std::vector<float> parts;
                 // Each complex eigenvalue adds its real part and then its imaginary part.
                 for (auto z : values) parts.push_back(z.re), parts.push_back(z.im);
                 return joined(parts);
             });
         }},
        {"symmetric eigen", symmetric(23),
         [](const ArrayView<float>& a) {
             return result_bits(eigen::symmetric_eigen_jacobi(a),
                                [](const auto& d) { return joined(d.values, d.vectors.as_slice()); });
         }},
        {"SVD, tall", pellam_ops_test::random_dense(7, 5, 23), svd_bits},
        {"SVD, wide", pellam_ops_test::random_dense(4, 6, 23), svd_bits},
        {"singular values, tall", pellam_ops_test::random_dense(7, 5, 23), singular_value_bits},
        {"singular values, wide", pellam_ops_test::random_dense(4, 6, 23), singular_value_bits},
        {"bidiagonalisation", pellam_ops_test::random_dense(6, 4, 9),
         [](const ArrayView<float>& a) {
             return result_bits(bidiagonal::bidiagonalize(a), [](const auto& d) {
                 return joined(d.u.as_slice(), d.b.as_slice(), d.v.as_slice());
             });
         }},
        {"bidiagonal diagonals", pellam_ops_test::random_dense(6, 4, 9),
         [](const ArrayView<float>& a) {
             return result_bits(bidiagonal::bidiagonal_diag_colmajor(a),
                                [](const auto& d) { return joined(d.first, d.second); });
         }},
        {"pseudo-inverse, tall", pellam_ops_test::random_dense(7, 4, 33), pinv_bits},
        {"pseudo-inverse, wide", pellam_ops_test::random_dense(3, 5, 33), pinv_bits},
        // The product's route follows the layouts, and routes round
        // differently: against a right operand that is neither row- nor
        // column-major every left operand takes the general route.
        {"matmul, left operand", pellam_ops_test::random_dense(19, 23, 4),
         [&right](const ArrayView<float>& a) {
             // The output is a fresh 19x17 buffer in the same layout for every view. A failed
             // status gives the one-word marker {0xDEAD}, which can never equal a full result.
             std::vector<float> out(19 * 17);
             // Shape {19, 17}, strides {17, 1}, offset 0 is row-major: element (i, j) sits at 17*i
             // + j, so (1, 0) is at 17.
             auto status = matmul::matmul(a, right.view(), ArrayViewMut<float>(out, {{19, 17}, {17, 1}, 0}));
             return status ? bits(out) : std::vector<std::uint32_t>{0xDEAD};
         }},
    };
    // For each case, the result on the operand's own row-major view is the reference, and each
    // stored view of the same matrix must give it bit for bit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = c.run(c.operand.view());
        // A size of 2 is the error marker from result_bits. This stops a routine that fails on
        // every layout from passing. Any successful result of exactly two words is rejected the
        // same way.
        ASSERT_NE(expected.size(), 2u);
        for (const auto& stored : pellam_ops_test::stored_views(c.operand)) {
            SCOPED_TRACE(stored.name);
            // Takes the bits of the whole backing storage before the call. Comparing them
            // afterwards shows that the routine wrote nothing into the slice, including any
            // elements the layout does not reach.
            const auto before = bits(stored.storage);
            EXPECT_EQ(c.run(stored.view()), expected);
            EXPECT_EQ(bits(stored.storage), before);
        }
    }
}

// The product into any layout of out gives the row-major bits.
TEST(ViewIndependence, MatmulOutput) {
    // The two operands use different seeds, so a swapped or transposed operand would change the
    // product.
    const Dense a = pellam_ops_test::random_dense(19, 23, 8), b = pellam_ops_test::random_dense(23, 17, 9);
    std::vector<float> expected(19 * 17);
    // The reference product goes into a row-major buffer.
    ASSERT_TRUE(matmul::matmul(a.view(), b.view(), ArrayViewMut<float>(expected, {{19, 17}, {17, 1}, 0})));
    // Each stored layout of a zero-filled 19x17 matrix becomes the destination, written through
    // its layout into its own storage.
    for (auto& stored : pellam_ops_test::stored_views(Dense{19, 17, std::vector<float>(19 * 17)})) {
        // Column-major output is left out, because the trailing comment says it takes the
        // transposed product. This test makes no claim about its bits.
        if (stored.name == std::string("column_major")) continue;  // takes the transposed product
        SCOPED_TRACE(stored.name);
        ASSERT_TRUE(matmul::matmul(a.view(), b.view(), ArrayViewMut<float>(stored.storage, stored.layout)));
        std::vector<float> got;
        // Reads the result back through the view's layout in row-major order. Storage elements
        // outside the layout never enter the comparison, and the order matches the row-major
        // reference.
        for (std::size_t i = 0; i < 19; ++i)
            for (std::size_t j = 0; j < 17; ++j) got.push_back(*stored.view().get(i, j).value());
        EXPECT_EQ(bits(got), bits(expected));
    }
}

}  // namespace
