// Matrix, batched and Kronecker products and the matrix power on the device,
// against double-precision host products.

#include <gtest/gtest.h>

#include <chrono>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "tarvok_core/domain/device.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"
#include "run_replay.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

// The kernels are written against the compute domain's device interface.
static_assert(tarvok_core::domain::device::ComputeDevice<tarvok_gpu::infrastructure::GpuDevice>);

using namespace tarvok_gpu::application::linalg;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Offset and strides are combined in signed arithmetic so negative strides work; with offset 1599
// and strides {-40, -1}, (0, 0) reads index 1599 and (1, 2) reads 1557.
double at(const std::vector<float>& data, const Layout<2>& l, std::size_t r, std::size_t c) {
    return data[static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(r) * l.strides[0] +
                                         static_cast<std::int64_t>(c) * l.strides[1])];
}

// Reference product in double, row-major m x n; with k = 0 every entry stays 0.
std::vector<double> host_matmul(const std::vector<float>& a, const Layout<2>& la, const std::vector<float>& b,
                                const Layout<2>& lb) {
    const std::size_t m = la.shape[0], k = la.shape[1], n = lb.shape[1];
    std::vector<double> c(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t p = 0; p < k; ++p) c[i * n + j] += at(a, la, i, p) * at(b, lb, p, j);
    return c;
}

// The tolerance is rel times the largest reference magnitude, never below rel itself; with rel
// 1e-5 and a largest entry of 3, each element may be off by 3e-5.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], rel * scale) << "element " << i;
}

// Both 40 x 40 buffers serve every case as views of different shapes over the same storage.
TEST(Matmul, MatchesTheHostOnPlainAndStridedViews) {
    const auto& device = shared_device();
    const auto a = random_values(40 * 40, 1);
    const auto b = random_values(40 * 40, 2);
    const auto da = upload(a);
    const auto db = upload(b);
    struct Case {
        Layout<2> la;
        Layout<2> lb;
    };
    const Case cases[] = {
        {row_major(17, 17), row_major(17, 17)},
        {row_major(37, 23), row_major(23, 41)},
        {Layout<2>{{23, 37}, {1, 40}, 3}, Layout<2>{{37, 5}, {-40, -1}, 1599}},  // transposed; reversed both ways
        {row_major(1, 1), row_major(1, 1, 7)},
    };
    for (const auto& c : cases) {
        auto out = matmul(device, da, c.la, db, c.lb);
        ASSERT_TRUE(out.ok()) << out.error().message();
        expect_close(download(*out), host_matmul(a, c.la, b, c.lb), 1e-5);
    }
}

// An inner extent of 0 must overwrite the preset 7s with zeros rather than leave the output
// untouched.
TEST(Matmul, EmptyInnerExtentWritesZeros) {
    const auto& device = shared_device();
    const auto empty = device.alloc_zeroed<float>(0).value();
    const auto out = upload(std::vector<float>(12, 7.0f));
    auto st = matmul_into(device, empty, row_major(3, 0), empty, row_major(0, 4), out, row_major(3, 4));
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(download(out), std::vector<float>(12, 0.0f));
    auto fresh = matmul(device, empty, row_major(3, 0), empty, row_major(0, 4));
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_EQ(download(*fresh), std::vector<float>(12, 0.0f));
    // Zero rows give an empty result without touching the 5 x 2 rhs.
    auto no_rows = matmul(device, empty, row_major(0, 5), upload(std::vector<float>(10, 1.0f)), row_major(5, 2));
    ASSERT_TRUE(no_rows.ok());
    EXPECT_EQ(no_rows->len, 0u);
}

TEST(Matmul, Refusals) {
    const auto& device = shared_device();
    const auto a = upload(std::vector<float>(20, 1.0f));
    const auto b = upload(std::vector<float>(20, 1.0f));
    auto mismatch = matmul(device, a, row_major(2, 3), b, row_major(4, 5));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(), "kernel dispatch failed: matmul dimension mismatch: lhs [2, 3], rhs [4, 5]");
    // Output at offset 10 uses elements 10 to 13, disjoint from lhs elements 0 to 3, yet it is
    // still refused because it is the same buffer as the lhs.
    auto alias = matmul_into(device, a, row_major(2, 2), b, row_major(2, 2), a, row_major(2, 2, 10));
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");
    const auto out = device.alloc_zeroed<float>(4).value();
    // A row stride of 0 would make both output rows write the same two elements.
    auto zero_stride = matmul_into(device, a, row_major(2, 2), b, row_major(2, 2), out, Layout<2>{{2, 2}, {0, 1}, 0});
    ASSERT_FALSE(zero_stride.ok());
    EXPECT_EQ(zero_stride.error().message(),
              "kernel dispatch failed: matmul output layout must not contain zero-stride aliasing");
}

TEST(Matmul, MoreTilesThanOneGridDimension) {
    // 1,048,577 rows are 65,537 tiles of 16: more than a dispatch may have in
    // y, so the workgroups walk the remaining tiles.
    const auto& device = shared_device();
    // With 16-row tiles this is 65,537 tiles, one more than 65,536.
    const std::size_t rows = 1048577;
    std::vector<float> column(rows);
    // Values below 1000 times 2 or -1 are exact in float, so exact equality is a fair check.
    for (std::size_t i = 0; i < rows; ++i) column[i] = static_cast<float>(i % 1000);
    auto out = matmul(device, upload(column), row_major(rows, 1), upload({2.0f, -1.0f}), row_major(1, 2));
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), 2 * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(got[2 * i], 2.0f * column[i]) << i;
        ASSERT_EQ(got[2 * i + 1], -column[i]) << i;
    }
    // A 1 x rows lhs against a 2 x 1 rhs gives a 2 x rows result: row 0 is the column times 1, row
    // 1 the column times 3, so the long extent now lies along the columns.
    auto wide = kron(device, upload(column), Layout<2>{{1, rows}, {0, 1}, 0}, upload({1.0f, 3.0f}), row_major(2, 1));
    ASSERT_TRUE(wide.ok()) << wide.error().message();
    const auto k = download(*wide);
    ASSERT_EQ(k.size(), 2 * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(k[i], column[i]) << i;
        ASSERT_EQ(k[rows + i], 3.0f * column[i]) << i;
    }
}

TEST(BatchedMatmul, BroadcastBatchAndChecks) {
    const auto& device = shared_device();
    const auto a = random_values(6, 3);
    const auto b = random_values(60, 4);
    // The lhs batch extent of 1 broadcasts against the rhs's 4 batches, giving a 4 x 2 x 5 result
    // of 40 elements.
    const Layout<3> la{{1, 2, 3}, {6, 3, 1}, 0};
    const Layout<3> lb{{4, 3, 5}, {15, 5, 1}, 0};
    auto out = batched_matmul(device, upload(a), la, upload(b), lb);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), 40u);
    for (std::size_t batch = 0; batch < 4; ++batch) {
        // Batch t's rhs is the 15 values starting at 15·t, and its result is the 10 values
        // starting at 10·t.
        const std::vector<float> rhs(b.begin() + 15 * batch, b.begin() + 15 * (batch + 1));
        const auto want = host_matmul(a, row_major(2, 3), rhs, row_major(3, 5));
        expect_close(std::vector<float>(got.begin() + 10 * batch, got.begin() + 10 * (batch + 1)), want, 1e-6);
    }

    const auto buf = upload(std::vector<float>(64, 1.0f));
    // A batch extent of 0 does not broadcast against 4, unlike 1.
    auto mismatch = batched_matmul(device, buf, Layout<3>{{0, 2, 3}, {6, 3, 1}, 0}, buf, lb);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(),
              "kernel dispatch failed: batched matmul shape mismatch: lhs [0, 2, 3], rhs [4, 3, 5]");
    // The output is the lhs buffer at offset 8, so the product is refused as aliasing.
    auto alias = batched_matmul_into(device, buf, Layout<3>{{2, 2, 2}, {4, 2, 1}, 0}, upload({1, 2, 3, 4}),
                                     Layout<3>{{1, 2, 2}, {4, 2, 1}, 0}, buf, Layout<3>{{2, 2, 2}, {4, 2, 1}, 8});
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");

    const auto empty = device.alloc_zeroed<float>(0).value();
    const auto zeros_out = upload(std::vector<float>(6, 5.0f));
    // An inner extent of 0 in every batch must still zero all six outputs, replacing the preset
    // 5s.
    auto inner_empty = batched_matmul_into(device, empty, Layout<3>{{3, 2, 0}, {0, 0, 1}, 0}, empty,
                                           Layout<3>{{3, 0, 1}, {1, 1, 1}, 0}, zeros_out,
                                           Layout<3>{{3, 2, 1}, {2, 1, 1}, 0});
    ASSERT_TRUE(inner_empty.ok()) << inner_empty.error().message();
    EXPECT_EQ(download(zeros_out), std::vector<float>(6, 0.0f));
}

// Beyond one grid dimension of batches: every batch computes, each workgroup
// walking further batches; an empty inner extent still writes every zero.
TEST(BatchedMatmul, MoreBatchesThanOneGridDimension) {
    const auto& device = shared_device();
    // 70,000 batches exceed 65,535, the WebGPU default limit of workgroups per dispatch dimension.
    constexpr std::size_t kBatches = 70000;
    std::vector<float> a(kBatches * 2);
    // Entries below 251 keep 3a − 2b exact in float, so equality is exact.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 251);
    const Layout<3> la{{kBatches, 1, 2}, {2, 2, 1}, 0};
    // The rhs batch extent of 1 is shared by every lhs batch; each batch multiplies a 1 x 2 row by
    // the column (3, −2).
    const Layout<3> lb{{1, 2, 1}, {2, 1, 1}, 0};
    auto out = batched_matmul(device, upload(a), la, upload({3.0f, -2.0f}), lb);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), kBatches);
    for (std::size_t b = 0; b < kBatches; ++b) {
        ASSERT_EQ(got[b], 3.0f * a[2 * b] - 2.0f * a[2 * b + 1]) << b;
    }

    // 65,536 empty batches, one past the per-dimension limit, check that the zero fill also walks
    // the extra batches.
    constexpr std::size_t kEmptyBatches = 65536;
    const auto empty = device.alloc_zeroed<float>(0).value();
    const auto ones = upload(std::vector<float>(kEmptyBatches, 1.0f));
    auto zeros = batched_matmul_into(device, empty, Layout<3>{{kEmptyBatches, 1, 0}, {0, 0, 1}, 0}, empty,
                                     Layout<3>{{kEmptyBatches, 0, 1}, {0, 1, 1}, 0}, ones,
                                     Layout<3>{{kEmptyBatches, 1, 1}, {1, 1, 1}, 0});
    ASSERT_TRUE(zeros.ok()) << zeros.error().message();
    EXPECT_EQ(download(ones), std::vector<float>(kEmptyBatches, 0.0f));
}

TEST(Kron, ValuesAndEmptyOperand) {
    const auto& device = shared_device();
    const auto a = random_values(6, 5);
    const auto b = random_values(20, 6);
    auto out = kron(device, upload(a), row_major(2, 3), upload(b), row_major(4, 5));
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), 120u);
    // Kronecker entry (r, c) is A(r / 4, c / 5) · B(r % 4, c % 5) for a 4 x 5 rhs; each is one
    // float product, so exact equality holds.
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 15; ++c)
            EXPECT_EQ(got[r * 15 + c], a[(r / 4) * 3 + c / 5] * b[(r % 4) * 5 + c % 5]) << r << ", " << c;

    // Zero lhs rows give an empty result of length 0.
    auto empty = kron(device, device.alloc_zeroed<float>(0).value(), row_major(0, 3), upload(b), row_major(4, 5));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->len, 0u);
    const auto buf = upload(a);
    auto alias = kron_into(device, buf, row_major(1, 1), buf, row_major(1, 1), buf, row_major(1, 1, 5));
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");
}

// Element (i, j) of A B folded as the kernel folds it.
std::vector<float> replayed_matmul(const std::vector<float>& a, const Layout<2>& la, const std::vector<float>& b,
                                   const Layout<2>& lb) {
    // Each term is a float product of float inputs; at returns a double, but the cast back is
    // exact because the value came from a float.
    const std::size_t m = la.shape[0], k = la.shape[1], n = lb.shape[1];
    std::vector<float> c(m * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            c[i * n + j] = tarvok_gpu::testing::runs::fold(k, [&](std::size_t p) {
                return static_cast<float>(at(a, la, i, p)) * static_cast<float>(at(b, lb, p, j));
            });
    return c;
}

// Contiguous 3-D layout: (2, 3, 700) gets strides {2100, 700, 1}.
Layout<3> row_major3(std::size_t batches, std::size_t rows, std::size_t cols) {
    const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
    return {{batches, rows, cols}, {r * c, c, 1}, 0};
}

// Comparing bit patterns tells +0 from −0 and catches any rounding difference; ASSERT stops at the
// first mismatch.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << what << ", element " << i << ": " << got[i] << " against " << want[i];
}

// Inner extents within one run keep the plain float chain of earlier builds;
// longer ones fold in runs joined by a compensated total, to the bit.
TEST(Matmul, LongInnerExtentsFoldInRunsAsReplayed) {
    using tarvok_gpu::testing::runs::short_values;
    const auto& device = shared_device();
    struct Case {
        std::size_t m, k, n;
        bool transposed_lhs;
    };
    // Inner extents 255, 256 and 257 straddle one run of 256 terms (the length implied by the
    // compensated-total test), and the larger ones span many runs with a partial last run.
    const Case cases[] = {{1, 1, 1, false},     {3, 17, 5, false},   {2, 255, 3, false},   {2, 256, 3, true},
                          {2, 257, 3, false},   {17, 4099, 3, true}, {1, 100003, 2, true}, {3, 65536, 17, false}};
    for (const Case& c : cases) {
        const auto a = short_values(c.m * c.k, 12, 6, static_cast<unsigned>(c.k));
        const auto b = short_values(c.k * c.n, 4, 3, static_cast<unsigned>(c.k + 1));
        // Strides {1, m} read the lhs as the transpose of a k x m row-major matrix.
        const Layout<2> la = c.transposed_lhs ? Layout<2>{{c.m, c.k}, {1, static_cast<std::int64_t>(c.m)}, 0}
                                              : row_major(c.m, c.k);
        auto out = matmul(device, upload(a), la, upload(b), row_major(c.k, c.n));
        ASSERT_TRUE(out.ok()) << out.error().message();
        expect_bits(download(*out), replayed_matmul(a, la, b, row_major(c.k, c.n)), "k = " + std::to_string(c.k));
    }
    // Every batch folds alike.
    const std::size_t batches = 2, m = 3, k = 700, n = 2;
    const auto a = short_values(batches * m * k, 12, 6, 5);
    const auto b = short_values(batches * k * n, 4, 3, 6);
    auto out = batched_matmul(device, upload(a), row_major3(batches, m, k), upload(b), row_major3(batches, k, n));
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    for (std::size_t batch = 0; batch < batches; ++batch) {
        // Each batch is replayed as 2-D views offset into the same flat host data.
        const Layout<2> la = row_major(m, k, batch * m * k);
        const Layout<2> lb = row_major(k, n, batch * k * n);
        expect_bits(std::vector<float>(got.begin() + batch * m * n, got.begin() + (batch + 1) * m * n),
                    replayed_matmul(a, la, b, lb), "batch " + std::to_string(batch));
    }
}

// 1, then 1024 runs of terms summing to 2^-25 each: every run alone is lost
// against 1 in float, so without the compensated total the product is 1.
// The shader compiler may fold (a + b) - a to b; this fails if it did.
TEST(Matmul, CompensatedTotalSurvivesTheShaderCompiler) {
    const auto& device = shared_device();
    // The run length is taken from the library rather than written here, so the case keeps
    // tracking it.
    const std::size_t run = support::run_sums::kChainTerms;
    const std::size_t k = run * 1025;
    // Each term is 2^-17 · 2^-16 = 2^-33; 256 terms make 2^-25 per run, below half an ulp of 1
    // (2^-24), so adding one run to 1 rounds back to 1.
    std::vector<float> a(k, std::ldexp(1.0f, -17));
    std::vector<float> b(k, std::ldexp(1.0f, -16));
    // The first run holds only the 1·1 term, so it sums to exactly 1.
    std::fill_n(a.begin(), run, 0.0f);
    a[0] = 1.0f;
    b[0] = 1.0f;
    // 1 plus 1024 runs of 2^-25 is 1 + 2^-15, which float represents exactly.
    const float want = 1.0f + std::ldexp(1.0f, -15);
    auto single = matmul(device, upload(a), row_major(1, k), upload(b), row_major(k, 1));
    ASSERT_TRUE(single.ok()) << single.error().message();
    EXPECT_EQ(download(*single), std::vector<float>{want});
    // The batched kernel must keep the same total.
    auto batched = batched_matmul(device, upload(a), row_major3(1, 1, k), upload(b), row_major3(1, k, 1));
    ASSERT_TRUE(batched.ok()) << batched.error().message();
    EXPECT_EQ(download(*batched), std::vector<float>{want});
}

// Runs that pass the float range, or hold infinities, give the float sum's
// infinity or NaN, never the compensation's NaN in place of an infinity.
TEST(Matmul, NonFiniteRunsAcrossTheJoin) {
    const auto& device = shared_device();
    const float inf = std::numeric_limits<float>::infinity();
    // With 256-term runs, 600 terms are runs of 256, 256 and 88.
    const std::size_t k = 600;  // three runs
    struct Case {
        std::vector<std::pair<std::size_t, float>> terms;  // position and value; b is all ones
        float want;
    };
    // An infinity in a later or earlier run must stay infinite; two 3e38 terms in separate runs
    // pass float's maximum, about 3.4e38, and become infinity; the later −3e38 cannot pull back a
    // float sum that is already infinite.
    const Case cases[] = {
        {{{0, 1.0f}, {300, inf}}, inf},
        {{{10, -inf}, {590, 2.0f}}, -inf},
        {{{0, 3e38f}, {300, 3e38f}}, inf},
        {{{0, 3e38f}, {300, 3e38f}, {599, -3e38f}}, inf},  // the float sum overflows first
    };
    for (const Case& c : cases) {
        std::vector<float> a(k, 0.0f);
        for (const auto& [at, value] : c.terms) a[at] = value;
        auto out = matmul(device, upload(a), row_major(1, k), upload(std::vector<float>(k, 1.0f)), row_major(k, 1));
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(download(*out), std::vector<float>{c.want});
    }
    // +inf and −inf in different runs give NaN, as the float sum would.
    std::vector<float> a(k, 0.0f);
    a[0] = inf;
    a[599] = -inf;
    auto out = matmul(device, upload(a), row_major(1, k), upload(std::vector<float>(k, 1.0f)), row_major(k, 1));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(std::isnan(download(*out)[0]));
}

// Long inner extents against double: each entry within kLongBound·ε of its
// |A| |B| scale, where one float chain over k was off by up to 1e-3 of it.
constexpr double kLongBound = 4.0;

// name labels a failure; normal picks the distribution for drawn; the sizes give batch count and
// the m x k by k x n shapes.
struct LongCase {
    std::string name;
    std::size_t batches, m, k, n;
    bool normal;
    bool gram;  // A = Xᵀ read in place from the k x m matrix X, B = X
};

std::vector<float> drawn(std::size_t count, bool normal, unsigned seed) {
    // A fixed seed makes the inputs repeatable from run to run.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = normal ? gauss(gen) : uniform(gen);
    return v;
}

TEST(Matmul, LongInnerExtentsKeepTheirDigits) {
    const auto& device = shared_device();
    const LongCase cases[] = {
        {"row times column, k = 10^6, uniform", 1, 1, 1000000, 1, false, false},
        {"Gram of 10^6 x 3, uniform", 1, 3, 1000000, 3, false, true},
        {"Gram of 10^6 x 3, normal", 1, 3, 1000000, 3, true, true},
        {"[2, 8, 5e5] by [2, 5e5, 4], uniform", 2, 8, 500000, 4, false, false},
        {"64 x 65536 by 65536 x 16, normal", 1, 64, 65536, 16, true, false},
    };
    const double eps = std::numeric_limits<float>::epsilon();
    for (const LongCase& c : cases) {
        // A Gram case draws no lhs: X is the rhs itself, k x n with n equal to m.
        const auto a = c.gram ? std::vector<float>() : drawn(c.batches * c.m * c.k, c.normal, 31);
        const auto b = drawn(c.batches * c.k * c.n, c.normal, 32);
        const auto& lhs = c.gram ? b : a;
        // A's (i, p) and B's (p, j) in batch t.
        auto a_at = [&](std::size_t t, std::size_t i, std::size_t p) {
            // In a Gram case A(i, p) is X(p, i), stored at p·n + i.
            return c.gram ? lhs[p * c.n + i] : lhs[(t * c.m + i) * c.k + p];
        };
        auto b_at = [&](std::size_t t, std::size_t p, std::size_t j) { return b[(t * c.k + p) * c.n + j]; };
        std::vector<float> got;
        if (c.batches == 1) {
            // Strides {1, n} read X's transpose in place, with no copy.
            const Layout<2> la = c.gram ? Layout<2>{{c.m, c.k}, {1, static_cast<std::int64_t>(c.n)}, 0}
                                        : row_major(c.m, c.k);
            auto out = matmul(device, upload(lhs), la, upload(b), row_major(c.k, c.n));
            ASSERT_TRUE(out.ok()) << out.error().message();
            got = download(*out);
        } else {
            // Only the two-batch case takes this path, and it has gram false.
            auto out = batched_matmul(device, upload(a), row_major3(c.batches, c.m, c.k), upload(b),
                                      row_major3(c.batches, c.k, c.n));
            ASSERT_TRUE(out.ok()) << out.error().message();
            got = download(*out);
        }
        ASSERT_EQ(got.size(), c.batches * c.m * c.n) << c.name;
        double worst = 0.0;
        for (std::size_t t = 0; t < c.batches; ++t)
            for (std::size_t i = 0; i < c.m; ++i)
                for (std::size_t j = 0; j < c.n; ++j) {
                    // The reference sum and Σ|a·b| are both accumulated in double over all k
                    // terms.
                    double want = 0.0, scale = 0.0;
                    for (std::size_t p = 0; p < c.k; ++p) {
                        const double term = static_cast<double>(a_at(t, i, p)) * b_at(t, p, j);
                        want += term;
                        scale += std::fabs(term);
                    }
                    // Error is measured in units of ε times that entry's absolute-term sum, so a
                    // bound of 4 allows 4·ε·Σ|a||b|.
                    worst = std::max(worst, std::fabs(got[(t * c.m + i) * c.n + j] - want) / (scale * eps));
                }
        EXPECT_LE(worst, kLongBound) << c.name;
    }
}

std::vector<double> host_power(const std::vector<float>& a, std::size_t n, std::uint32_t e) {
    // Starts from the identity, with 1 on the diagonal at i·(n + 1), so exponent 0 returns it
    // unchanged.
    std::vector<double> result(n * n, 0.0), base(a.begin(), a.end());
    for (std::size_t i = 0; i < n; ++i) result[i * (n + 1)] = 1.0;
    auto mul = [n](const std::vector<double>& x, const std::vector<double>& y) {
        std::vector<double> z(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j) z[i * n + j] += x[i * n + k] * y[k * n + j];
        return z;
    };
    // Square-and-multiply: 13 = 1101 in binary multiplies in base^1, base^4 and base^8.
    for (; e; e >>= 1) {
        if (e & 1) result = mul(result, base);
        base = mul(base, base);
    }
    return result;
}

TEST(Matpow, ExponentsAgainstTheHost) {
    const auto& device = shared_device();
    const std::size_t n = 6;
    auto a = random_values(n * n, 7);
    // Halving every entry shrinks the e-th power by 2^-e.
    for (float& x : a) x *= 0.5f;
    const auto da = upload(a);
    for (std::uint32_t e : {0u, 1u, 5u, 13u}) {
        auto out = matpow(device, da, row_major(n, n), e);
        ASSERT_TRUE(out.ok()) << out.error().message();
        expect_close(download(*out), host_power(a, n, e), 1e-5);
    }
    // A 0 x 0 matrix to the power 0 gives an empty result rather than an identity.
    auto empty = matpow(device, device.alloc_zeroed<float>(0).value(), row_major(0, 0), 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->len, 0u);
    // Exponent 1 of a transposed view is its contiguous copy.
    auto copy = matpow(device, upload({1, 2, 3, 4}), Layout<2>{{2, 2}, {1, 2}, 0}, 1);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(download(*copy), (std::vector<float>{1, 3, 2, 4}));
    auto not_square = matpow(device, da, row_major(2, 3), 2);
    ASSERT_FALSE(not_square.ok());
    EXPECT_EQ(not_square.error().message(), "kernel dispatch failed: matpow requires a square matrix, got shape [2, 3]");
}

TEST(Matpow, ThreadsShareOneDevice) {
    const auto& device = shared_device();
    const std::size_t n = 5;
    auto a = random_values(n * n, 8);
    for (float& x : a) x *= 0.5f;
    const auto want = host_power(a, n, 7);
    std::vector<std::thread> threads;
    std::vector<std::vector<float>> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // Four threads run five rounds each on one device; each keeps its last successful result.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto out = matpow(device, upload(a), row_major(n, n), 7);
                if (out.ok()) results[t] = download(*out);
            }
        });
    }
    for (auto& t : threads) t.join();
    // A thread whose every round failed leaves an empty result, which fails the size check.
    for (const auto& r : results) expect_close(r, want, 1e-5);
}

}  // namespace

namespace {

// The first single and batched products on a device share a pipeline not
// built yet. Both are lined up behind the device lock, the single product
// already building the pipeline: the batched one must take the pipeline
// before its recording holds the lock, or each thread waits for the other.
TEST(BatchedMatmul, FirstUseBesideASingleProductUnderTheDeviceLock) {
    namespace device = tarvok_gpu::infrastructure::device;
    using tarvok_gpu::infrastructure::GpuDevice;
    // Each round opens a fresh device, so both products meet a pipeline not yet built.
    for (int round = 0; round < 4; ++round) {
        auto opened = GpuDevice::try_default_with_features_and_limits(
            device::kPythonDeviceLabel, {}, device::requested_limits(), GpuDevice::Synchronization::DeviceLock);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        const GpuDevice& dev = *opened;
        const std::vector<float> host(4, 1.0f);
        const auto ones = dev.upload(std::span<const float>(host)).value();
        const Layout<3> one{{1, 2, 2}, {4, 2, 1}, 0};
        std::promise<void> done;
        std::thread products([&] {
            // Holding the layer lock while both products start makes them queue behind it; the 100
            // ms sleep gives them time to reach it.
            auto lock = dev.lock_layer();
            std::thread single([&] { EXPECT_TRUE(matmul(dev, ones, row_major(2, 2), ones, row_major(2, 2)).ok()); });
            std::thread batched([&] { EXPECT_TRUE(batched_matmul(dev, ones, one, ones, one).ok()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.unlock();
            single.join();
            batched.join();
            done.set_value();
        });
        // After 60 seconds the products are taken as waiting on each other.
        if (done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the products wait for each other (round " << round << ")";
            // The stuck threads cannot be joined, and destroying a joinable std::thread calls
            // terminate, so the process exits at once without destructors.
            std::_Exit(1);
        }
        products.join();
    }
}

}  // namespace
