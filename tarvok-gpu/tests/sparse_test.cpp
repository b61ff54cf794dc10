// The device sparse matrix and its products against double-precision host
// products.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tarvok_gpu/application/sparse/csr.hpp"
#include "tarvok_gpu/application/sparse/products.hpp"
#include "run_replay.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::sparse;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// A rows x cols matrix with about `density` of its entries stored; every
// `empty_every`-th row is left empty.
CsrMatrix random_csr(std::size_t rows, std::size_t cols, double density, unsigned seed,
                     std::size_t empty_every = 0) {
    // Rows are filled in order and each candidate column is kept with probability density, so
    // column indices stay ascending within a row and row_ptr grows to rows + 1 running counts.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> pick(0, 1);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> values;
    std::vector<std::size_t> col_indices;
    std::vector<std::size_t> row_ptr{0};
    for (std::size_t i = 0; i < rows; ++i) {
        // Rows whose index is a multiple of empty_every are skipped, which always includes row 0;
        // with 37 rows and empty_every 5, rows 0, 5, …, 35 stay empty.
        const bool empty = empty_every != 0 && i % empty_every == 0;
        for (std::size_t j = 0; j < cols && !empty; ++j) {
            if (pick(gen) < density) {
                values.push_back(value(gen));
                col_indices.push_back(j);
            }
        }
        row_ptr.push_back(values.size());
    }
    return CsrMatrix::from_parts(std::move(values), std::move(col_indices), std::move(row_ptr), rows, cols).value();
}

// Builds the device copy on the shared device and records a non-fatal failure with the error
// message when the upload is refused.
GpuCsrMatrix to_device(const CsrMatrix& host) {
    auto m = GpuCsrMatrix::from_cpu(shared_device(), host);
    if (!m) ADD_FAILURE() << m.error().message();
    return std::move(m).value();
}

// Reads element (r, c) of a strided view; the address is formed in signed 64-bit arithmetic so
// that negative strides work before it becomes an index.
double element(const std::vector<float>& data, const Layout<2>& l, std::size_t r, std::size_t c) {
    return data[static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(r) * l.strides[0] +
                                         static_cast<std::int64_t>(c) * l.strides[1])];
}

// C = A B in double precision and the bound |A| |B| that each entry must
// meet within 1e-5.
void expect_product(const CsrMatrix& a, const std::vector<float>& b, const Layout<2>& lb,
                    const std::vector<float>& got) {
    // p is the column count of B; each entry of C is recomputed in double from A's stored entries
    // in row i, and its tolerance scales with the sum of the terms' magnitudes.
    const std::size_t p = lb.shape[1];
    ASSERT_EQ(got.size(), a.nrows() * p);
    for (std::size_t i = 0; i < a.nrows(); ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            double want = 0, scale = 0;
            for (std::size_t q = a.row_ptr()[i]; q < a.row_ptr()[i + 1]; ++q) {
                const double term = a.values()[q] * element(b, lb, a.col_indices()[q], j);
                want += term;
                scale += std::fabs(term);
            }
            // The 1e-30 floor lets an empty row, whose want and scale are both 0, pass only with a
            // result of essentially zero; the assertion stops at the first failing entry.
            ASSERT_LE(std::fabs(got[i * p + j] - want), 1e-5 * scale + 1e-30) << i << ", " << j;
        }
    }
}

// Returns a failed result's message as a string so it can be compared directly with the expected
// text.
std::string message_of(const tarvok_core::domain::error::TarvokError& e) { return e.message(); }

TEST(GpuCsr, RoundTripIsExact) {
    // Three shapes: 37 × 23 with every fifth row empty, 4 × 6 with no stored entries, and 0 × 3
    // with no rows.
    for (const CsrMatrix& host : {random_csr(37, 23, 0.1, 1, 5), random_csr(4, 6, 0.0, 2), random_csr(0, 3, 1, 3)}) {
        const GpuCsrMatrix device = to_device(host);
        EXPECT_EQ(device.values.len, host.nnz());
        // The device index buffer holds the column indices and the row pointers together, hence
        // nnz + nrows + 1 entries.
        EXPECT_EQ(device.indices.len, host.nnz() + host.nrows() + 1);
        const auto back = device.to_cpu(shared_device());
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(std::ranges::equal(back->values(), host.values()));
        EXPECT_TRUE(std::ranges::equal(back->col_indices(), host.col_indices()));
        EXPECT_TRUE(std::ranges::equal(back->row_ptr(), host.row_ptr()));
        EXPECT_EQ(back->nrows(), host.nrows());
        EXPECT_EQ(back->ncols(), host.ncols());
    }
}

TEST(GpuCsr, IndexRangeAndInconsistentReadBack) {
    // The host matrix accepts column 2^32 among 2^33 columns, but the device stores indices as
    // u32, whose largest value is 2^32 − 1.
    const auto wide = CsrMatrix::from_parts({1}, {std::size_t{1} << 32}, {0, 1}, 1, std::size_t{1} << 33).value();
    EXPECT_EQ(message_of(GpuCsrMatrix::from_cpu(shared_device(), wide).error()),
              "kernel dispatch failed: CSR column index 4294967296 exceeds u32 range");

    GpuCsrMatrix device = to_device(random_csr(3, 3, 0.5, 4));
    // Claiming 4 rows while the 3-row matrix keeps its 4 row pointers breaks the nrows + 1 rule,
    // since 5 are needed, so rebuilding the host matrix fails.
    device.rows = 4;
    EXPECT_EQ(message_of(device.to_cpu(shared_device()).error()),
              "accelerator allocation failed: Failed to reconstruct CPU CsrMatrix: Storage error: invalid CSR: "
              "row_ptr length must be nrows + 1");
}

TEST(Spmv, MatchesTheHostAtSeveralDensities) {
    for (double density : {0.001, 0.01, 0.05}) {
        // A 700 × 900 matrix with every third row empty; x enters expect_product as a 900 × 1
        // column.
        const CsrMatrix host = random_csr(700, 900, density, 7, 3);
        const auto x = random_values(900, 8);
        const auto y = spmv(shared_device(), to_device(host), upload(x));
        ASSERT_TRUE(y.ok()) << y.error().message();
        expect_product(host, x, row_major(900, 1), download(*y));
    }
}

TEST(Spmv, EmptyCasesDispatchNothing) {
    // No rows; no stored entries; no columns (x empty, nothing bindable).
    for (const CsrMatrix& host : {random_csr(0, 4, 1, 1), random_csr(5, 4, 0.0, 1), random_csr(3, 0, 1, 1)}) {
        // Each case must still return nrows zeros: none for 0 rows, five for the empty 5 × 4
        // matrix, and three for the 3 × 0 matrix with an empty x.
        const auto x = random_values(host.ncols(), 2);
        const auto y = spmv(shared_device(), to_device(host), upload(x));
        ASSERT_TRUE(y.ok()) << y.error().message();
        EXPECT_EQ(download(*y), std::vector<float>(host.nrows(), 0.0f));
    }
}

TEST(Spmv, LengthMismatch) {
    // The 3 × 4 matrix needs an x of 4 values; the error names the expected length 4 against the 3
    // uploaded.
    const auto y = spmv(shared_device(), to_device(random_csr(3, 4, 0.5, 1)), upload({1, 2, 3}));
    EXPECT_EQ(message_of(y.error()), "host length 4 does not match device buffer length 3");
}

TEST(Spmm, ContiguousAndStridedRightHandSides) {
    const CsrMatrix host = random_csr(60, 40, 0.05, 11, 4);
    const GpuCsrMatrix a = to_device(host);
    // 1207 values leave room for every layout below; the transposed view reads up to 39 + 40·29 =
    // 1199, as does the every-other-column view at 1 + 39·30 + 14·2.
    const auto data = random_values(40 * 30 + 7, 12);
    const auto b = upload(data);
    const std::vector<Layout<2>> layouts = {
        row_major(40, 30),        // contiguous kernel
        row_major(40, 30, 7),     // contiguous at an offset
        {{40, 30}, {1, 40}, 0},   // transposed: strided kernel
        {{40, 15}, {30, 2}, 1},   // every other column
        {{40, 1}, {1, 99}, 3},    // [k, 1]: contiguous whatever the column stride
    };
    for (const Layout<2>& layout : layouts) {
        const auto c = spmm(shared_device(), a, StridedOperand{b, layout});
        ASSERT_TRUE(c.ok()) << c.error().message();
        expect_product(host, data, layout, download(*c));
    }
    // B stored transposed and read through a transposed view: the strided
    // kernel gives the contiguous kernel's bits.
    std::vector<float> transposed(40 * 30);
    // Element (r, c) is stored at c·40 + r, the place the {1, 40} strides read it from, so both
    // products multiply the same logical B.
    for (std::size_t r = 0; r < 40; ++r)
        for (std::size_t c = 0; c < 30; ++c) transposed[c * 40 + r] = data[r * 30 + c];
    const Layout<2> plain = row_major(40, 30);
    const Layout<2> through{{40, 30}, {1, 40}, 0};
    const auto contiguous = spmm(shared_device(), a, StridedOperand{b, plain});
    const auto strided = spmm(shared_device(), a, StridedOperand{upload(transposed), through});
    ASSERT_TRUE(contiguous.ok() && strided.ok());
    // The two kernels are compared as whole vectors with EXPECT_EQ, so they must agree exactly,
    // not within a tolerance.
    EXPECT_EQ(download(*contiguous), download(*strided));

    // A [1, n] right-hand side against a one-column matrix.
    const CsrMatrix column = random_csr(9, 1, 0.7, 13);
    // A one-column A reads only row 0 of B, so the row stride 1000 is never applied; the 30 values
    // read sit at indices 5 through 34.
    const Layout<2> row{{1, 30}, {1000, 1}, 5};
    const auto c = spmm(shared_device(), to_device(column), StridedOperand{b, row});
    ASSERT_TRUE(c.ok()) << c.error().message();
    expect_product(column, data, row, download(*c));
}

TEST(Spmm, EmptyOutputsAndNoEntries) {
    const auto b = upload({1, 2, 3});
    // No columns in B: empty C, B's layout is not even looked at.
    const Layout<2> invalid{{4, 0}, {1000, 1}, 999};
    // Offset 999 and row stride 1000 lie far past the three uploaded values, yet with zero output
    // columns the call succeeds with an empty C.
    auto c = spmm(shared_device(), to_device(random_csr(3, 4, 0.5, 1)), StridedOperand{b, invalid});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->len, 0u);
    // No rows.
    const Layout<2> b_layout = row_major(3, 1);
    // Zero rows in A give an empty C whatever B holds.
    c = spmm(shared_device(), to_device(random_csr(0, 3, 1, 1)), StridedOperand{b, b_layout});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->len, 0u);
    // No stored entries, and a matrix of no columns against an empty B.
    c = spmm(shared_device(), to_device(random_csr(2, 3, 0.0, 1)), StridedOperand{b, b_layout});
    ASSERT_TRUE(c.ok()) << c.error().message();
    // A 2 × 3 matrix without entries times a 3 × 1 B gives two zeros.
    EXPECT_EQ(download(*c), std::vector<float>(2, 0.0f));
    const auto none = upload(std::vector<float>{});
    const Layout<2> no_rows = row_major(0, 5);
    // A 2 × 0 matrix against a 0 × 5 B has nothing to multiply but still yields a full 2 × 5 block
    // of zeros.
    c = spmm(shared_device(), to_device(random_csr(2, 0, 1, 1)), StridedOperand{none, no_rows});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(download(*c), std::vector<float>(10, 0.0f));
}

TEST(Spmm, OperandErrors) {
    const GpuCsrMatrix a = to_device(random_csr(3, 4, 0.5, 1));
    const auto b = upload(random_values(12, 2));
    // A has 4 columns, so a B with 3 rows is rejected with the same length message that spmv uses.
    const Layout<2> wrong_rows = row_major(3, 4);
    EXPECT_EQ(message_of(spmm(shared_device(), a, StridedOperand{b, wrong_rows}).error()),
              "host length 4 does not match device buffer length 3");
    // A 4 × 4 row-major view reaches offsets 0 through 15, past the 12 uploaded values.
    const Layout<2> past_end = row_major(4, 4);
    EXPECT_EQ(message_of(spmm(shared_device(), a, StridedOperand{b, past_end}).error()),
              "kernel dispatch failed: layout rejected: Storage error: storage length 12 does not cover layout "
              "physical offsets 0..=15");

    const GpuCsrMatrix one_column = to_device(random_csr(2, 1, 1, 1));
    // A one-row B still has its row stride of 2^31 refused, since the largest i32 is 2^31 − 1.
    const Layout<2> wide_stride{{1, 2}, {std::int64_t{1} << 31, 1}, 0};
    EXPECT_EQ(message_of(spmm(shared_device(), one_column, StridedOperand{b, wide_stride}).error()),
              "kernel dispatch failed: dense rhs row stride 2147483648 exceeds i32 range");

    // The output size is checked before anything is allocated.
    GpuCsrMatrix tall = a;
    // 2^62 rows times 8 output columns is 2^65 entries, more than size_t holds, and the check
    // fires before any allocation.
    tall.rows = std::size_t{1} << 62;
    const Layout<2> eight = row_major(4, 8);
    EXPECT_EQ(message_of(spmm(shared_device(), tall, StridedOperand{b, eight}).error()),
              "kernel dispatch failed: spmm output size 4611686018427387904×8 overflows usize");
}

// Rows with every entry stored, one row of each given length.
CsrMatrix dense_rows(const std::vector<std::size_t>& lengths, std::size_t cols, const std::vector<float>& pool) {
    // Each row stores columns 0 … length − 1; the k-th stored value overall is pool[(k·7919) mod
    // pool size], so with the 4099-value pool used below the second value is pool[3820].
    std::vector<float> values;
    std::vector<std::size_t> col_indices;
    std::vector<std::size_t> row_ptr{0};
    for (const std::size_t length : lengths) {
        for (std::size_t j = 0; j < length; ++j) {
            values.push_back(pool[(values.size() * 7919) % pool.size()]);
            col_indices.push_back(j);
        }
        row_ptr.push_back(values.size());
    }
    return CsrMatrix::from_parts(std::move(values), std::move(col_indices), std::move(row_ptr), lengths.size(), cols)
        .value();
}

// Row i of A times column j of B, folded as the kernels fold a row.
float replayed_row(const CsrMatrix& a, std::size_t i, const std::vector<float>& b, const Layout<2>& lb,
                   std::size_t j) {
    // Each term multiplies the stored value by B's element rounded to float, as the device holds
    // both, and the terms are folded in runs with the compensated join of run_replay.
    const std::size_t begin = a.row_ptr()[i];
    return tarvok_gpu::testing::runs::fold(a.row_ptr()[i + 1] - begin, [&](std::size_t q) {
        return a.values()[begin + q] * static_cast<float>(element(b, lb, a.col_indices()[begin + q], j));
    });
}

// Rows within one run keep the plain float chain of earlier builds; longer
// rows fold in runs joined by a compensated total, to the bit.
TEST(SparseProducts, LongRowsFoldInRunsAsReplayed) {
    using tarvok_gpu::testing::runs::short_values;
    // Lengths range from an empty row and a single entry through 255, 256 and 257 up to 5000 and
    // 100003; 100003 columns let the longest row store every column.
    const std::vector<std::size_t> lengths{0, 1, 255, 256, 257, 5000, 100003};
    const std::size_t cols = 100003;
    // Pool values carry at most 12 significant bits and x values at most 4, so every product fits
    // float's 24-bit significand exactly and only the order of the sums decides the bits.
    const CsrMatrix host = dense_rows(lengths, cols, short_values(4099, 12, 6, 1));
    const GpuCsrMatrix a = to_device(host);
    const auto x = short_values(cols, 4, 3, 2);
    const auto y = spmv(shared_device(), a, upload(x));
    ASSERT_TRUE(y.ok()) << y.error().message();
    const auto got = download(*y);
    // Each row is compared as a bit pattern with its replay, so even a last-bit difference in the
    // summation order fails.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]),
                  std::bit_cast<std::uint32_t>(replayed_row(host, i, x, row_major(cols, 1), 0)))
            << "row of " << lengths[i];

    // 2·cols + 1 values: the offset-1 row-major view reads indices 1 … 2·cols, and the transposed
    // view reads 0 … 2·cols − 1.
    const auto data = short_values(cols * 2 + 1, 4, 3, 3);
    const std::vector<Layout<2>> layouts = {row_major(cols, 2, 1),
                                            {{cols, 2}, {1, static_cast<std::int64_t>(cols)}, 0}};
    for (const Layout<2>& layout : layouts) {
        // Both a row-major and a transposed B must reproduce the replayed fold for each of the two
        // columns.
        const auto c = spmm(shared_device(), a, StridedOperand{upload(data), layout});
        ASSERT_TRUE(c.ok()) << c.error().message();
        const auto product = download(*c);
        for (std::size_t i = 0; i < lengths.size(); ++i)
            for (std::size_t j = 0; j < 2; ++j)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(product[i * 2 + j]),
                          std::bit_cast<std::uint32_t>(replayed_row(host, i, data, layout, j)))
                    << "row of " << lengths[i] << ", column " << j << ", column stride " << layout.strides[1];
    }
}

// A row of 1, then 1024 runs summing to 2^-25 each: lost against 1 without
// the compensated total, which the shader compiler must not fold away.
TEST(SparseProducts, CompensatedTotalSurvivesTheShaderCompiler) {
    const std::size_t run = support::run_sums::kChainTerms;
    // 1025 runs: the first holds 1 followed by zeros, and the other 1024 are filled with 2^-33 in
    // every entry.
    const std::size_t n = run * 1025;
    std::vector<float> row(n, std::ldexp(1.0f, -33));
    std::fill_n(row.begin(), run, 0.0f);
    row[0] = 1.0f;
    std::vector<std::size_t> cols(n);
    for (std::size_t j = 0; j < n; ++j) cols[j] = j;
    const auto host = CsrMatrix::from_parts(row, cols, {0, n}, 1, n).value();
    // The exact answer 1 + 2^-15 spreads over 1024 equal runs of 2^-25 each; joining such a sum to
    // 1 is below half a unit in the last place of 1 (2^-24) and rounds away, so only the carried
    // error keeps it.
    const float want = 1.0f + std::ldexp(1.0f, -15);
    // An x of all ones makes each product the stored value itself.
    const auto ones = upload(std::vector<float>(n, 1.0f));
    const auto y = spmv(shared_device(), to_device(host), ones);
    ASSERT_TRUE(y.ok()) << y.error().message();
    EXPECT_EQ(download(*y), std::vector<float>{want});
    const Layout<2> column = row_major(n, 1);
    // The same row through spmm, with the ones as a one-column B, must give the same compensated
    // result.
    const auto c = spmm(shared_device(), to_device(host), StridedOperand{ones, column});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(download(*c), std::vector<float>{want});
}

// A row of 10^6 uniform entries: within a few ε of its |A| |x| scale, where
// one float chain was off by 1.7e-4 of it.
TEST(SparseProducts, LongRowKeepsItsDigits) {
    // All entries and x lie in [0, 1), so the double reference is also the |A| |x| scale, and the
    // bound is 4 float epsilons of it.
    const std::size_t n = 1000000;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> row(n), x(n);
    for (float& v : row) v = uniform(gen);
    for (float& v : x) v = uniform(gen);
    std::vector<std::size_t> cols(n);
    for (std::size_t j = 0; j < n; ++j) cols[j] = j;
    const auto host = CsrMatrix::from_parts(row, cols, {0, n}, 1, n).value();
    const auto y = spmv(shared_device(), to_device(host), upload(x));
    ASSERT_TRUE(y.ok()) << y.error().message();
    double want = 0.0;
    for (std::size_t j = 0; j < n; ++j) want += static_cast<double>(row[j]) * x[j];
    EXPECT_LE(std::fabs(download(*y)[0] - want), 4.0 * std::numeric_limits<float>::epsilon() * want);
}

// More outputs than 65535 workgroups of 256 reach in one grid dimension.
TEST(SparseProducts, PastOneGridDimension) {
    // 65535 workgroups of 256 reach 16776960 outputs; both products below exceed that.
    constexpr std::size_t kOneDimension = 65535 * 256;
    {
        const std::size_t rows = kOneDimension + 1000;
        std::vector<float> values;
        std::vector<std::size_t> cols;
        std::vector<std::size_t> row_ptr{0};
        for (std::size_t i = 0; i < rows; ++i) {
            // Every fourth row holds one entry, i % 1000 at column i % 2; with x = {1, 2} its
            // output is that value times 1 or 2, a small integer compared exactly.
            if (i % 4 == 3) {
                values.push_back(static_cast<float>(i % 1000));
                cols.push_back(i % 2);
            }
            row_ptr.push_back(values.size());
        }
        const auto host = CsrMatrix::from_parts(std::move(values), std::move(cols), std::move(row_ptr), rows, 2);
        const auto y = spmv(shared_device(), to_device(host.value()), upload({1.0f, 2.0f}));
        ASSERT_TRUE(y.ok()) << y.error().message();
        const auto got = download(*y);
        for (std::size_t i = 0; i < rows; ++i) {
            const float want = i % 4 == 3 ? static_cast<float>(i % 1000) * static_cast<float>(i % 2 + 1) : 0.0f;
            ASSERT_EQ(got[i], want) << i;
        }
    }
    {
        // 4194241 rows times the 4 columns of B give 16776964 outputs, four past one grid
        // dimension.
        const CsrMatrix host = random_csr(kOneDimension / 4 + 1, 3, 0.5, 21);
        const auto data = random_values(12, 22);
        const Layout<2> layout = row_major(3, 4);
        const auto c = spmm(shared_device(), to_device(host), StridedOperand{upload(data), layout});
        ASSERT_TRUE(c.ok()) << c.error().message();
        EXPECT_GT(c->len, kOneDimension);
        expect_product(host, data, layout, download(*c));
    }
}

}  // namespace
