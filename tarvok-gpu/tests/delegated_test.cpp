// Routines computed on the host for device matrices: any layout the storage
// admits gives the result of its materialised row-major copy, failures of the
// host routine arrive in the routine's own text, empty operands give empty
// results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <array>
#include <bit>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "tarvok_gpu/application/decomposition/bidiagonal.hpp"
#include "tarvok_gpu/application/decomposition/bunch_kaufman.hpp"
#include "tarvok_gpu/application/decomposition/col_piv_qr.hpp"
#include "tarvok_gpu/application/decomposition/eigen.hpp"
#include "tarvok_gpu/application/decomposition/full_piv_lu.hpp"
#include "tarvok_gpu/application/decomposition/hessenberg.hpp"
#include "tarvok_gpu/application/decomposition/schur.hpp"
#include "tarvok_gpu/application/decomposition/svd.hpp"
#include "tarvok_gpu/application/linalg/matrix_functions.hpp"
#include "tarvok_gpu/application/linalg/rank.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

namespace decomposition = tarvok_gpu::application::decomposition;
namespace linalg = tarvok_gpu::application::linalg;
using pellam::domain::layout::Layout;
using tarvok_gpu::infrastructure::GpuBuffer;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Every buffer a routine returns, read back, and the integers it returns.
struct Outcome {
    std::vector<std::vector<float>> buffers;
    std::vector<std::size_t> integers;
    // The defaulted == compares every float by value, so any NaN in a result makes two outcomes
    // unequal, while 0.0 and -0.0 compare equal.
    bool operator==(const Outcome&) const = default;
};

using Routine = std::function<tarvok_core::domain::error::TarvokResult<Outcome>(
    const GpuBuffer<float>&, const Layout<2>&)>;

// Turns a routine's result into an Outcome: an error passes through support::err unchanged, and a
// value goes to take, which reads back whatever the case wants compared.
template <class R>
auto outcome_of(R&& result, std::function<Outcome(decltype(*result)&)> take)
    -> tarvok_core::domain::error::TarvokResult<Outcome> {
    if (!result) return support::err(result.error());
    return take(*result);
}

// Chooses the test matrix: Rectangular gives 5 x 3, the others 5 x 5, and Symmetric also mirrors
// the lower triangle into the upper.
enum class Operand { Rectangular, Square, Symmetric };

struct Case {
    std::string name;
    Routine run;
    Operand operand;
};

// Complex results are flattened into re, im pairs so they fit Outcome's float vectors; a failed
// read marks the test failed but still returns the pairs, so the comparison goes on.
std::vector<float> download_complex(const GpuBuffer<lumbrel::types::Complex>& buffer) {
    std::vector<lumbrel::types::Complex> host(buffer.len);
    const auto status = shared_device().read_buffer(buffer, std::span<lumbrel::types::Complex>(host));
    if (!status.ok()) ADD_FAILURE() << status.error().message();
    std::vector<float> parts;
    for (const auto& c : host) parts.insert(parts.end(), {c.re, c.im});
    return parts;
}

// An identity copy, so a permutation vector can seed Outcome's integer list inside the
// initialiser.
std::vector<std::size_t> sizes(const std::vector<std::size_t>& v) { return v; }

const std::vector<Case>& cases() {
    // Built once on first call; each entry runs one routine on the shared device and collects
    // every buffer and integer it returns, so a layout difference anywhere in the output shows up
    // in the comparison.
    static const std::vector<Case> all = {
        {"matexp",
         [](const auto& a, const auto& l) {
             return outcome_of(linalg::matexp(shared_device(), a, l),
                               [](auto& b) { return Outcome{{download(b)}, {}}; });
         },
         Operand::Square},
        {"hessenberg",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::hessenberg(shared_device(), a, l),
                               [](auto& d) { return Outcome{{download(d.q), download(d.h)}, {d.n}}; });
         },
         Operand::Square},
        {"schur",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::schur(shared_device(), a, l),
                               [](auto& d) { return Outcome{{download(d.q), download(d.t)}, {d.n}}; });
         },
         Operand::Square},
        {"eigenvalues",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::eigenvalues(shared_device(), a, l),
                               [](auto& b) { return Outcome{{download_complex(b)}, {}}; });
         },
         Operand::Square},
        {"symmetric_eigen",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::symmetric_eigen_jacobi(shared_device(), a, l), [](auto& d) {
                 // The host copy of the eigenvalues is compared as well as the device buffers.
                 return Outcome{{download(d.values), download(d.vectors), d.host.values}, {d.n}};
             });
         },
         Operand::Symmetric},
        {"bunch_kaufman",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::bunch_kaufman(shared_device(), a, l), [](auto& d) {
                 // The integers are the permutation followed by n.
                 Outcome o{{download(d.l), download(d.d)}, sizes(d.perm)};
                 o.integers.push_back(d.n);
                 return o;
             });
         },
         Operand::Symmetric},
        {"full_piv_lu",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::full_piv_lu(shared_device(), a, l), [](auto& d) {
                 // The integers are the row permutation, then the column permutation, then rank
                 // and n.
                 Outcome o{{download(d.packed)}, sizes(d.row_perm)};
                 o.integers.insert(o.integers.end(), d.col_perm.begin(), d.col_perm.end());
                 o.integers.insert(o.integers.end(), {d.rank, d.n});
                 return o;
             });
         },
         Operand::Square},
        {"col_piv_qr",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::col_piv_qr(shared_device(), a, l), [](auto& d) {
                 Outcome o{{download(d.q), download(d.r)}, sizes(d.perm)};
                 o.integers.insert(o.integers.end(), {d.rank, d.rows, d.cols});
                 return o;
             });
         },
         Operand::Rectangular},
        {"pinv",
         [](const auto& a, const auto& l) {
             return outcome_of(linalg::pinv(shared_device(), a, l), [](auto& b) { return Outcome{{download(b)}, {}}; });
         },
         Operand::Rectangular},
        {"matrix_rank",
         [](const auto& a, const auto& l) {
             return outcome_of(linalg::matrix_rank(shared_device(), a, l), [](auto& r) { return Outcome{{}, {r}}; });
         },
         Operand::Rectangular},
        {"svd",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::svd_decompose(shared_device(), a, l), [](auto& d) {
                 return Outcome{{download(d.u), download(d.v), download(d.s), d.host.s}, {d.rows, d.cols}};
             });
         },
         Operand::Rectangular},
        {"singular_values",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::singular_values(shared_device(), a, l),
                               [](auto& b) { return Outcome{{download(b)}, {}}; });
         },
         Operand::Rectangular},
        {"bidiagonalize",
         [](const auto& a, const auto& l) {
             return outcome_of(decomposition::bidiagonalize(shared_device(), a, l), [](auto& d) {
                 return Outcome{{download(d.u), download(d.b), download(d.v)}, {d.rows, d.cols}};
             });
         },
         Operand::Rectangular},
        {"matrix_properties",
         [](const auto& a, const auto& l) {
             // A fixed tolerance, so rank and determinant are compared between layouts at the same
             // threshold.
             return outcome_of(linalg::matrix_properties_with_tolerance(shared_device(), a, l, 1e-6f),
                               [](auto& p) { return Outcome{{download(p.determinant)}, {p.rank}}; });
         },
         Operand::Rectangular},
    };
    return all;
}

class Delegated : public ::testing::TestWithParam<Case> {};

// gtest names each instance after its case; the names use only letters and underscores, as gtest
// requires.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The logical matrix m x n of `values` stored transposed at an offset inside
// a larger buffer, and the same matrix row-major.
TEST_P(Delegated, AnyAdmittedLayoutFactorsTheMatrixItShows) {
    const Case& c = GetParam();
    const std::size_t m = 5;
    // A tall 5 x 3 for the rectangular routines, which bidiagonalize needs (m ≥ n).
    const std::size_t n = c.operand == Operand::Rectangular ? 3 : 5;
    std::vector<float> logical = random_values(m * n, 7);
    // Copies each element below the diagonal to its mirror, so the symmetric routines get a
    // symmetric matrix.
    if (c.operand == Operand::Symmetric)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < i; ++j) logical[j * n + i] = logical[i * n + j];
    const std::size_t offset = 4;
    // The stored buffer has 4 leading and 3 trailing elements of 99, so a routine that reads
    // outside the layout would get a different result.
    std::vector<float> stored(offset + m * n + 3, 99.0f);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) stored[offset + j * m + i] = logical[i * n + j];
    // Shape {m, n}, strides {1, m} in elements, and the offset of the first element.
    const Layout<2> transposed{{m, n}, {1, static_cast<std::int64_t>(m)}, offset};

    const auto want = c.run(upload(logical), row_major(m, n));
    const auto got = c.run(upload(stored), transposed);
    ASSERT_TRUE(want.ok()) << want.error().message();
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Every buffer and integer from the transposed, offset storage must equal the row-major run's
    // value for value.
    EXPECT_EQ(*got, *want);
}

TEST_P(Delegated, LayoutOutsideTheBufferIsRejected) {
    const Case& c = GetParam();
    // Three elements cannot hold a 2 x 2 row-major matrix, so every routine must refuse the
    // layout.
    const auto result = c.run(upload({1, 2, 3}), row_major(2, 2));
    ASSERT_FALSE(result.ok());
    // rfind at position 0 only matches at the start, so this is a prefix test and the rest of the
    // message may vary.
    EXPECT_EQ(result.error().message().rfind("kernel dispatch failed: layout rejected: ", 0), 0u)
        << result.error().message();
}

INSTANTIATE_TEST_SUITE_P(Routines, Delegated, ::testing::ValuesIn(cases()), case_name);

// The host routine's message arrives inside the routine's own text.
TEST(Delegated, HostFailuresKeepTheirMessages) {
    // The 2 x 2 operand [[1, NaN], [0, 1]] makes each host routine fail.
    const auto nan = upload({1, NAN, 0, 1});
    // A success becomes the text "ok", which fails the prefix check and is printed with it.
    const auto text = [](const auto& result) { return result.ok() ? std::string("ok") : result.error().message(); };
    const std::vector<std::pair<std::string, std::string>> table = {
        {text(decomposition::svd_decompose(shared_device(), nan, row_major(2, 2))), "SVD decomposition failed: "},
        {text(decomposition::singular_values(shared_device(), nan, row_major(2, 2))), "Singular values failed: "},
        {text(decomposition::bidiagonalize(shared_device(), nan, row_major(2, 2))), "Bidiagonalization failed: "},
        {text(linalg::pinv(shared_device(), nan, row_major(2, 2))), "Pseudoinverse failed: "},
        {text(linalg::matrix_rank(shared_device(), nan, row_major(2, 2))), "Matrix rank failed: "},
        {text(decomposition::hessenberg(shared_device(), nan, row_major(2, 2))), "Hessenberg reduction failed: "},
        {text(decomposition::schur(shared_device(), nan, row_major(2, 2))), "Schur decomposition failed: "},
        {text(decomposition::eigenvalues(shared_device(), nan, row_major(2, 2))), "General eigenvalues failed: "},
        {text(decomposition::symmetric_eigen_jacobi(shared_device(), nan, row_major(2, 2))),
         "Symmetric eigendecomposition failed: "},
        {text(decomposition::bunch_kaufman(shared_device(), nan, row_major(2, 2))),
         "Bunch-Kaufman decomposition failed: "},
        {text(decomposition::full_piv_lu(shared_device(), nan, row_major(2, 2))), "FullPivLU decomposition failed: "},
        {text(decomposition::col_piv_qr(shared_device(), nan, row_major(2, 2))), "ColPivQR decomposition failed: "},
    };
    // Each message nests three prefixes: the dispatch error, then the routine's own name, then the
    // host storage error.
    for (const auto& [got, prefix] : table)
        EXPECT_EQ(got.rfind("kernel dispatch failed: " + prefix + "Storage error: ", 0), 0u) << got;
}

// The factors are checked at the shapes returned (U rows x k, V cols x k):
// a long vector is decomposed, an operand whose thin U exceeds one binding is
// refused before it is read back.
TEST(Delegated, SvdFactorsAreCheckedAtTheirReturnedShapes) {
    const std::size_t long_side = 9000;
    const auto values = random_values(long_side, 17);
    const auto column = upload(values);
    // The same 9000 values as one column and as one row; k = min(rows, cols) = 1 in both.
    for (const auto& [rows, cols] : {std::pair{long_side, std::size_t{1}}, std::pair{std::size_t{1}, long_side}}) {
        auto svd = decomposition::svd_decompose(shared_device(), column, row_major(rows, cols));
        ASSERT_TRUE(svd.ok()) << svd.error().message();
        // U is rows x k and V is cols x k, so the lengths are 9000, 1, 1 for the column and 1,
        // 9000, 1 for the row.
        EXPECT_EQ((std::array{svd->u.len, svd->v.len, svd->s.len}), (std::array<std::uint64_t, 3>{rows, cols, 1}));
        double norm = 0.0;
        // A single vector's only singular value is its Euclidean norm, computed here in double and
        // checked to a relative 1e-5.
        for (float x : values) norm += double(x) * x;
        EXPECT_NEAR(download(svd->s)[0], std::sqrt(norm), 1e-5 * std::sqrt(norm));
    }
    // 5793 is the smallest square whose U exceeds the binding limit: 5793² x 4 = 134235396 bytes
    // against 134217728, while 5792² x 4 = 134189056 would fit. The operand buffer is the same
    // size and must allocate.
    const std::size_t n = 5793;
    auto big = shared_device().alloc_zeroed<float>(n * n);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(decomposition::svd_decompose(shared_device(), *big, row_major(n, n)).error().message(),
              "accelerator allocation failed: SVD factor U of shape [5793, 5793] needs 134235396 bytes; the device "
              "binds at most 134217728 bytes");
}

TEST(Delegated, EmptyOperandsGiveEmptyResults) {
    const auto none = upload({});
    // For 0 x 5, the host factors are 0 x 0 and every device buffer is empty, yet rows and cols
    // report the shape as given.
    auto svd = decomposition::svd_decompose(shared_device(), none, row_major(0, 5));
    ASSERT_TRUE(svd.ok());
    EXPECT_EQ(svd->host.u.shape(), (std::array<std::size_t, 2>{0, 0}));
    EXPECT_EQ(svd->host.v.shape(), (std::array<std::size_t, 2>{0, 0}));
    EXPECT_TRUE(svd->host.s.empty());
    EXPECT_EQ((std::array{svd->u.len, svd->v.len, svd->s.len, svd->rows, svd->cols}),
              (std::array<std::uint64_t, 5>{0, 0, 0, 0, 5}));
    // A 3 x 0 and a 4 x 0 operand give empty singular values and an empty pseudoinverse.
    EXPECT_EQ(decomposition::singular_values(shared_device(), none, row_major(3, 0))->len, 0u);
    EXPECT_EQ(linalg::pinv(shared_device(), none, row_major(4, 0))->len, 0u);

    // For 3 x 0, Q and R are empty with rank 0, the shape is kept, and there is no permutation and
    // no host result.
    auto qr = decomposition::col_piv_qr(shared_device(), none, row_major(3, 0));
    ASSERT_TRUE(qr.ok());
    EXPECT_EQ((std::array{qr->q.len, qr->r.len, qr->rank, qr->rows, qr->cols}),
              (std::array<std::uint64_t, 5>{0, 0, 0, 3, 0}));
    EXPECT_TRUE(qr->perm.empty() && !qr->host);
    auto lu = decomposition::full_piv_lu(shared_device(), none, row_major(0, 0));
    ASSERT_TRUE(lu.ok());
    EXPECT_TRUE(lu->row_perm.empty() && lu->col_perm.empty() && !lu->host && lu->packed.len == 0 && lu->n == 0);
    EXPECT_EQ(decomposition::eigenvalues(shared_device(), none, row_major(0, 0))->len, 0u);
    auto eigen = decomposition::symmetric_eigen_jacobi(shared_device(), none, row_major(0, 0));
    ASSERT_TRUE(eigen.ok());
    EXPECT_EQ(eigen->host.vectors.shape(), (std::array<std::size_t, 2>{0, 0}));
    // A non-square operand is refused before its layout is looked at.
    EXPECT_EQ(decomposition::schur(shared_device(), none, row_major(2, 3)).error().message(),
              "kernel dispatch failed: Decomposition requires a square matrix, got shape [2, 3]");

    // Unlike QR, a 3 x 0 bidiagonalisation still returns a 3 x 3 identity U, with B and V empty.
    auto bidiagonal = decomposition::bidiagonalize(shared_device(), none, row_major(3, 0));
    ASSERT_TRUE(bidiagonal.ok());
    EXPECT_EQ(download(bidiagonal->u), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(bidiagonal->b.len + bidiagonal->v.len, 0u);
    // A wide operand is refused before its layout is looked at.
    const auto wide = decomposition::bidiagonalize(shared_device(), none, row_major(2, 3));
    EXPECT_EQ(wide.error().message(), "kernel dispatch failed: Bidiagonalization requires m ≥ n, got shape [2, 3]");
}

TEST(MatrixExponential, SquareShapeComesBeforeTheLayout) {
    // One element for a 2 x 3 layout: the shape check fails first, so the message names the shape,
    // not the layout.
    const auto wide = linalg::matexp(shared_device(), upload({1}), row_major(2, 3));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().message(), "kernel dispatch failed: Matrix exponential requires square matrix, got shape [2, 3]");
    // A 0 x 0 matrix gives an empty exponential.
    const auto empty = linalg::matexp(shared_device(), upload({}), row_major(0, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->len, 0u);
}

TEST(MatrixExponential, HostFailureKeepsItsMessage) {
    const auto result = linalg::matexp(shared_device(), upload({1, NAN, 0, 1}), row_major(2, 2));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "kernel dispatch failed: Matrix exponential failed: Storage error: matrix exponential requires finite "
              "entries");
}

// A row-major operand, the tolerance passed in, and the rank and determinant it must give.
struct PropertiesCase {
    std::vector<float> values;
    std::size_t rows, cols;
    float tolerance;
    std::size_t rank;
    float determinant;
};

TEST(MatrixProperties, ScaledGaussJordan) {
    // Across the rows: a repeated row drops the rank, a row swap gives -1, a zero matrix has rank
    // 0, non-square operands report determinant 0 even with a NaN, NaN or infinity in a square
    // operand gives a NaN determinant, and 1e-12 counts as a pivot under tolerance 0 or -0.0 but
    // not under 1e-9.
    const std::vector<PropertiesCase> table = {
        {{1, 0, 0, 1}, 2, 2, 0.0f, 2, 1.0f},
        {{1, 2, 3, 1, 2, 3, 0, 1, 5}, 3, 3, 1e-9f, 2, 0.0f},
        {{0, 1, 1, 0}, 2, 2, 0.0f, 2, -1.0f},
        {{1, 2, 3, 4, 5, 6}, 2, 3, 0.0f, 2, 0.0f},
        {{0, 0, 0, 0}, 2, 2, 0.0f, 0, 0.0f},
        {{NAN, 0, 0, NAN}, 2, 2, 0.0f, 0, NAN},
        {{NAN}, 1, 1, 0.0f, 0, NAN},
        {{2, NAN, NAN, 2}, 2, 2, 0.0f, 1, NAN},
        {{1, 2, INFINITY, 4}, 2, 2, 0.0f, 2, NAN},
        {{NAN, 0, 0, 0, 0, 0}, 2, 3, 0.0f, 0, 0.0f},
        // Pivot products that leave the float range before the determinant
        // comes back into it.
        {{1e20f, 0, 0, 0, 0, 1e20f, 0, 0, 0, 0, 1e-20f, 0, 0, 0, 0, 1e-20f}, 4, 4, 0.0f, 4, 1.0f},
        {{1e-25f, 0, 0, 0, 0, 1e-25f, 0, 0, 0, 0, 1e25f, 0, 0, 0, 0, 1e25f}, 4, 4, 0.0f, 4, 1.0f},
        // Entries up to 3e38: the elimination's differences overflow (inf −
        // inf) where the determinant passes the range with its sign.
        {{1.83e+38f, 1.85e+38f, 9.2e+36f, -1.29e+38f, -2.68e+38f, -7e+37f, -5.49e+37f, -2.73e+38f, -2.71e+38f,
          3e+38f, 9.14e+37f, -1.59e+38f, -3.9e+37f, 2.85e+38f, 2.39e+38f, 2.07e+38f},
         4, 4, 0.0f, 4, -INFINITY},
        // Near the maximum with a determinant inside the range; unit scale
        // would lose the small entry.
        {{3e38f, 0, 0, 1e-38f}, 2, 2, 0.0f, 2, 3e38f * 1e-38f},
        {{1, 0, 0, 1e-12f}, 2, 2, 1e-9f, 1, 0.0f},
        {{1, 0, 0, 1e-12f}, 2, 2, 0.0f, 2, 1e-12f},
        {{1, 0, 0, 1e-12f}, 2, 2, -0.0f, 2, 1e-12f},
    };
    for (const PropertiesCase& c : table) {
        auto result = linalg::matrix_properties_with_tolerance(shared_device(), upload(c.values),
                                                               row_major(c.rows, c.cols), c.tolerance);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->rank, c.rank) << c.values[0] << " " << c.tolerance;
        const std::vector<float> determinant = download(result->determinant);
        ASSERT_EQ(determinant.size(), 1u);
        // Only a bit comparison lets a NaN expectation match, and it also tells a -0.0 result from
        // the expected 0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(determinant[0]), std::bit_cast<std::uint32_t>(c.determinant))
            << determinant[0] << " against " << c.determinant;
    }
}

// Entries of unrelated exponents: the multipliers of the rows above a pivot
// overflow the float elimination, and unit scale would send the middle row's
// small entries below the float range and drop the rank to 2.
TEST(MatrixProperties, GradedOverflowKeepsEveryColumn) {
    const std::vector<float> values = {-2.5092043e-13f, -4.3577558e+23f, 644853440.0f,
                                       2.5971700e-21f,  3.2480545e-13f,  3.9201259e-24f,
                                       4.5484299e+21f,  -959055232.0f,   -9.7436734e+17f};
    // Element (i, j) of the row-major 3 x 3 operand, widened to double.
    const auto at = [&](int i, int j) { return static_cast<double>(values[i * 3 + j]); };
    // By cofactors in double: no term cancels here.
    const double want = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
           at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
           at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    auto result = linalg::matrix_properties_with_tolerance(shared_device(), upload(values), row_major(3, 3), 0.0f);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->rank, 3u);
    const double got = download(result->determinant)[0];
    EXPECT_LT(std::fabs(got - want), 1e-6 * std::fabs(want)) << got << " against " << want;
}

TEST(MatrixProperties, RefusalsInTheirOrder) {
    const auto texts = [](std::size_t rows, std::size_t cols, float tolerance, std::size_t len) {
        // Each call uploads len zeros and asks for the rank of a rows x cols layout.
        auto result = linalg::matrix_rank_with_tolerance(shared_device(), upload(std::vector<float>(len)),
                                                         row_major(rows, cols), tolerance);
        return result.ok() ? std::string("ok") : result.error().message();
    };
    // Emptiness is checked first, so the NaN tolerance here is never reached.
    EXPECT_EQ(texts(0, 3, NAN, 0), "kernel dispatch failed: matrix rank is undefined for empty matrix with shape [0, 3]");
    // A negative tolerance is refused however small; the message prints it as a fixed-point
    // decimal.
    EXPECT_EQ(texts(2, 2, -1e-30f, 0),
              "kernel dispatch failed: matrix rank tolerance must be finite and non-negative, got -0.000000000000000000000000000001");
    // With four elements for the 2 x 2 layout, the tolerance is the only thing wrong.
    EXPECT_EQ(texts(2, 2, NAN, 4), "kernel dispatch failed: matrix rank tolerance must be finite and non-negative, got NaN");
    EXPECT_EQ(texts(2, 2, INFINITY, 4),
              "kernel dispatch failed: matrix rank tolerance must be finite and non-negative, got inf");
}

}  // namespace
