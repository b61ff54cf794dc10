// The blocked LU, QR and Cholesky on the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "pellam_ops/application/linalg/cholesky.hpp"
#include "tarvok_gpu/application/decomposition/cholesky.hpp"
#include "tarvok_gpu/application/decomposition/lu.hpp"
#include "tarvok_gpu/application/decomposition/qr.hpp"
#include "matrix_fixture.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::decomposition;
using tarvok_core::domain::error::TarvokError;
using pellam_ops_test::spd;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::row_major;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

class DecompositionDrivers : public ::testing::Test {
protected:
    // Checking the shared device after each test attributes any layer failure to the test that
    // caused it.
    void TearDown() override { EXPECT_NO_THROW(shared_device().raise_if_layer_failed()); }
};

// Adds n to each diagonal entry. For example, n = 4 adds 4.0 to a[0], a[5], a[10] and a[15].
std::vector<float> dominant(std::size_t n, unsigned seed) {
    std::vector<float> a = random_values(n * n, seed);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] += static_cast<float>(n);
    return a;
}

std::vector<float> values_of(const HostMatrix& m) { return {m.as_slice().begin(), m.as_slice().end()}; }

TarvokResult<GpuLuDecomposition> lu_of(const std::vector<float>& a, std::size_t n) {
    return lu_decompose_blocked(shared_device(), upload(a), row_major(n, n));
}

// Checks that perm is a permutation, then rebuilds L·U from the packed factor and compares row i
// with row perm[i] of a. The worst absolute error must stay below 1e-5·n.
void expect_lu_reassembles(const std::vector<float>& a, const GpuLuDecomposition& lu) {
    const std::size_t n = lu.n;
    const std::vector<float> f = values_of(lu.host.packed);
    std::vector<std::size_t> sorted = lu.host.perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            // L is unit-lower and U is upper, so terms past min(i, j) are zero. At l == i the unit
            // diagonal of L is implied, because the packed diagonal holds U.
            for (std::size_t l = 0; l <= std::min(i, j); ++l) s += (l == i ? 1.0 : double(f[i * n + l])) * f[l * n + j];
            worst = std::max(worst, std::fabs(s - a[lu.host.perm[i] * n + j]));
        }
    EXPECT_LT(worst, 1e-5 * double(n)) << n;
}

TEST_F(DecompositionDrivers, LuDeviceFactorIsTheHostFactor) {
    // The orders sit on either side of 64 and 128, and include 1 and 300.
    for (const std::size_t n : {1, 63, 64, 65, 128, 300}) {
        const std::vector<float> a = dominant(n, static_cast<unsigned>(n));
        auto lu = lu_of(a, n);
        ASSERT_TRUE(lu.ok()) << n << ": " << lu.error().message();
        // The device buffer must equal the host packed factor bit for bit, not merely within a
        // tolerance.
        EXPECT_TRUE(download(lu->buffer) == values_of(lu->host.packed)) << n;
        expect_lu_reassembles(a, *lu);
    }
}

TEST_F(DecompositionDrivers, LuOfIdentityAndEmpty) {
    const std::size_t n = 100;
    std::vector<float> eye(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0f;
    auto lu = lu_of(eye, n);
    ASSERT_TRUE(lu.ok());
    EXPECT_EQ(values_of(lu->host.packed), eye);
    EXPECT_EQ(download(lu->buffer), eye);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(lu->host.perm[i], i);
    // No rows are exchanged for the identity, so the permutation is the identity and the parity is
    // 1.
    EXPECT_EQ(lu->host.parity, 1);

    // A 0×0 input succeeds with an empty buffer and permutation, and parity 1.
    auto empty = lu_decompose_blocked(shared_device(), upload(std::vector<float>{}), row_major(0, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->n, 0u);
    EXPECT_EQ(empty->buffer.len, 0u);
    EXPECT_TRUE(empty->host.perm.empty());
    EXPECT_EQ(empty->host.parity, 1);
}

TEST_F(DecompositionDrivers, LuPivotsAcrossExchanges) {
    // Random, not dominant: rows are exchanged within and across panels,
    // and each pivot is its column's largest, so no multiplier exceeds 1.
    const std::size_t n = 150;
    const std::vector<float> a = random_values(n * n, 77);
    auto lu = lu_of(a, n);
    ASSERT_TRUE(lu.ok()) << lu.error().message();
    EXPECT_TRUE(download(lu->buffer) == values_of(lu->host.packed));
    expect_lu_reassembles(a, *lu);
    const std::vector<float> f = values_of(lu->host.packed);
    // The check covers only the strictly lower part, which holds the multipliers; the diagonal and
    // above belong to U.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) ASSERT_LE(std::fabs(f[i * n + j]), 1.0f) << i << ", " << j;
}

// Permutations whose leading blocks are zero: every pivot of the first
// panel lies below its diagonal block. P A = I exactly.
TEST_F(DecompositionDrivers, LuOfBlockSingularPermutations) {
    struct Case {
        std::size_t n;
        std::size_t shift;  // row i holds its 1 in column (shift - i) mod n when reversed, else (i + shift) mod n
        bool reversed;
    };
    // For {65, 64, true}, row i holds its 1 in column (129 − i) mod 65. Row 64 therefore holds
    // column 0's only 1.
    for (const Case c : {Case{65, 64, true}, Case{200, 199, true}, Case{128, 64, false}}) {
        const std::size_t n = c.n;
        std::vector<float> a(n * n, 0.0f);
        std::vector<std::size_t> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t col = c.reversed ? (c.shift + n - i) % n : (i + c.shift) % n;
            a[i * n + col] = 1.0f;
            // want[col] = i puts row i of a, whose 1 is in column col, at row col of P·A. That
            // makes P·A the identity.
            want[col] = i;
        }
        auto lu = lu_of(a, n);
        ASSERT_TRUE(lu.ok()) << n << ": " << lu.error().message();
        std::vector<float> eye(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0f;
        EXPECT_EQ(values_of(lu->host.packed), eye) << n;
        EXPECT_EQ(download(lu->buffer), eye) << n;
        EXPECT_EQ(lu->host.perm, want) << n;
    }
}

TEST_F(DecompositionDrivers, LuErrors) {
    const auto buffer = upload(dominant(4, 1));
    // The strides {1, 4} walk down columns first, so this 4×4 layout is not dense row-major and
    // both drivers refuse it.
    const pellam::domain::layout::Layout<2> transposed{{4, 4}, {1, 4}, 0};
    auto dense = lu_decompose_blocked(shared_device(), buffer, transposed);
    ASSERT_FALSE(dense.ok());
    // rfind(prefix, 0) == 0 tests only that the message starts with the prefix.
    EXPECT_EQ(dense.error().text().rfind("LU blocked decomposition requires a dense", 0), 0u);
    auto chol = cholesky_decompose_blocked(shared_device(), buffer, transposed);
    ASSERT_FALSE(chol.ok());
    EXPECT_EQ(chol.error().text().rfind("cholesky blocked decomposition requires a dense", 0), 0u);
    // A 2×8 shape is refused as non-square before any dense-layout concern applies.
    EXPECT_EQ(lu_decompose_blocked(shared_device(), buffer, row_major(2, 8)).error().text(),
              "Decomposition requires a square matrix, got shape [2, 8]");

    // A zero column in a later panel is named in the whole matrix.
    const std::size_t n = 128;
    std::vector<float> singular = dominant(n, 3);
    for (std::size_t i = 0; i < n; ++i) singular[i * n + 100] = 0.0f;
    EXPECT_EQ(lu_of(singular, n).error().text(), "LU panel factorisation failed: pivot column 100 is exactly zero");

    // A NaN outside the first block is met by a later panel and named by
    // its place in the whole matrix.
    std::vector<float> poisoned = dominant(n, 4);
    // In a 128-column row-major matrix, entry [100, 100] sits at 100·128 + 100 = 12900, the flat
    // index the message reports.
    poisoned[100 * n + 100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(lu_of(poisoned, n).error().text(), "LU panel factorisation failed: entry 12900 is non-finite (NaN)");
}

// Orders above what one storage binding holds are refused before anything
// is allocated.
TEST_F(DecompositionDrivers, SizesPastTheDeviceLimits) {
    // 5793² floats take 33558849 · 4 = 134235396 bytes, just past the 134217728 bytes the message
    // reports. The allocation itself still succeeds.
    const std::size_t n = 5793;
    auto big = shared_device().alloc_zeroed<float>(n * n);
    ASSERT_TRUE(big.ok());
    const auto lu = lu_decompose_blocked(shared_device(), *big, row_major(n, n));
    ASSERT_FALSE(lu.ok());
    EXPECT_EQ(lu.error().kind(), TarvokError::Kind::AllocationFailed);
    EXPECT_EQ(lu.error().text(),
              "LU working matrix of shape [5793, 5793] needs 134235396 bytes; the device binds at most 134217728 bytes");
    EXPECT_EQ(cholesky_decompose_blocked(shared_device(), *big, row_major(n, n)).error().kind(),
              TarvokError::Kind::AllocationFailed);
    EXPECT_EQ(qr_decompose_blocked(shared_device(), *big, row_major(n, n)).error().kind(),
              TarvokError::Kind::AllocationFailed);

    // check_full_q judges the m×m Q alone. 8192 is accepted, while 10000 needs 10000² · 4 =
    // 400000000 bytes.
    EXPECT_TRUE(check_full_q(shared_device(), 8192).ok());
    EXPECT_EQ(check_full_q(shared_device(), 10000).error().text(),
              "Q of shape [10000, 10000] needs 400000000 bytes; the device's largest buffer holds 268435456 bytes");
    EXPECT_EQ(check_full_q(shared_device(), 80000).error().kind(), TarvokError::Kind::AllocationFailed);
    // 2^33 squared already exceeds 64 bits, yet the test still expects an AllocationFailed error
    // rather than a different failure.
    EXPECT_EQ(check_full_q(shared_device(), std::size_t{1} << 33).error().kind(), TarvokError::Kind::AllocationFailed);
}

// Q comes back as a full m×m matrix, with rows of stride m, and R as m×n. The device buffer must
// hold R exactly.
void expect_qr(const std::vector<float>& a, std::size_t m, std::size_t n) {
    auto qr = qr_decompose_blocked(shared_device(), upload(a), row_major(m, n));
    ASSERT_TRUE(qr.ok()) << qr.error().message();
    const std::vector<float> q = values_of(qr->host.q());
    const std::vector<float> r = values_of(qr->host.r());
    EXPECT_TRUE(download(qr->buffer) == r);
    double recon = 0.0, ortho = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            // Rows of R at n and below are zero, as the last loop asserts, so summing over the
            // first n columns of Q reconstructs A.
            for (std::size_t l = 0; l < n; ++l) s += double(q[i * m + l]) * r[l * n + j];
            recon = std::max(recon, std::fabs(s - a[i * n + j]));
        }
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double s = 0.0;
            // This computes Qᵀ·Q over all m columns; each entry must be within 1e-5·m of the
            // identity.
            for (std::size_t l = 0; l < m; ++l) s += double(q[l * m + i]) * q[l * m + j];
            ortho = std::max(ortho, std::fabs(s - (i == j ? 1.0 : 0.0)));
        }
    EXPECT_LT(recon, 1e-5 * double(m)) << m << "x" << n;
    EXPECT_LT(ortho, 1e-5 * double(m)) << m << "x" << n;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < std::min(i, n); ++j) ASSERT_EQ(r[i * n + j], 0.0f);
}

TEST_F(DecompositionDrivers, QrTallAndSquare) {
    expect_qr(random_values(200 * 70, 1), 200, 70);  // panels of 32, 32 and 6
    expect_qr(random_values(65 * 65, 2), 65, 65);
    expect_qr(random_values(40 * 33, 3), 40, 33);  // one trailing column
    expect_qr(random_values(5 * 1, 4), 5, 1);
}

// Columns graded over many orders of magnitude: every reflector is formed
// in scaled units, so neither the panel nor the device update overflows, and
// the factors come back finite with the LAPACK-style ratio
// ‖A − Q·R‖ / (n·‖A‖·ε) ≤ 30 and Q orthonormal to the same ratio.
TEST_F(DecompositionDrivers, QrOfGradedColumns) {
    struct Case {
        std::size_t m, n;
        double low, high;  // column j is scaled by 10^(low + (high − low)·j/(n − 1))
    };
    const Case cases[] = {{32, 32, 0, 20}, {32, 32, -20, 20}, {100, 40, 0, 20}, {100, 40, -20, 20},
                          {200, 70, -20, 20}, {1024, 64, 0, 20}, {1024, 64, -20, 20}, {1024, 64, -35, 35}};
    std::vector<std::pair<std::vector<float>, std::pair<std::size_t, std::size_t>>> inputs;
    // In the row-major 3×3 case, the columns have magnitudes 1, 1e10 and 1e30 with mixed signs.
    inputs.push_back({{1, 1e10f, 1e30f, 1, -1e10f, 1e30f, 1, 1e10f, -1e30f}, {3, 3}});
    unsigned seed = 20;
    for (const Case& c : cases) {
        std::vector<float> a = random_values(c.m * c.n, seed++);
        for (std::size_t j = 0; j < c.n; ++j) {
            // Column j gets the exponent low + (high − low)·j/(n − 1). For {32, 32, 0, 20}, column
            // 0 is scaled by 1 and column 31 by 1e20.
            const double exponent = c.low + (c.high - c.low) * double(j) / double(c.n - 1);
            for (std::size_t i = 0; i < c.m; ++i) a[i * c.n + j] *= static_cast<float>(std::pow(10.0, exponent));
        }
        inputs.push_back({std::move(a), {c.m, c.n}});
    }
    // This is float's machine epsilon, 2⁻²³.
    constexpr double kEps = 1.1920928955078125e-07;
    for (const auto& [a, shape] : inputs) {
        const auto [m, n] = shape;
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        auto qr = qr_decompose_blocked(shared_device(), upload(a), row_major(m, n));
        ASSERT_TRUE(qr.ok()) << qr.error().message();
        const std::vector<float> q = values_of(qr->host.q());
        const std::vector<float> r = values_of(qr->host.r());
        for (float x : q) ASSERT_TRUE(std::isfinite(x));
        for (float x : r) ASSERT_TRUE(std::isfinite(x));
        double diff = 0.0, norm = 0.0, ortho = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = 0.0;
                // R is upper triangular, so column j of A uses only the first j + 1 columns of Q.
                for (std::size_t l = 0; l <= j; ++l) s += double(q[i * m + l]) * r[l * n + j];
                diff += (s - a[i * n + j]) * (s - a[i * n + j]);
                norm += double(a[i * n + j]) * a[i * n + j];
            }
        // Unlike expect_qr, only the leading n columns of Q are tested for orthonormality here.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (std::size_t l = 0; l < m; ++l) s += double(q[l * m + i]) * q[l * m + j];
                ortho = std::max(ortho, std::fabs(s - (i == j ? 1.0 : 0.0)));
            }
        // The relative Frobenius residual divided by n·ε must not exceed 30. For n = 32, that
        // allows about 30 · 32 · 1.19e-7 ≈ 1.14e-4.
        EXPECT_LE(std::sqrt(diff / norm) / (double(n) * kEps), 30.0);
        EXPECT_LE(ortho / (double(m) * kEps), 30.0);
    }
}

// A column whose norm exceeds the float range has no representable R: an
// error, never an infinite factor.
TEST_F(DecompositionDrivers, QrRefusesFactorsBeyondTheFloatRange) {
    // The column norm √2 · 3e38 ≈ 4.24e38 exceeds the largest float.
    auto qr = qr_decompose_blocked(shared_device(), upload(std::vector<float>{3e38f, 3e38f}), row_major(2, 1));
    ASSERT_FALSE(qr.ok());
    // The failure is named by the packed entry [0, 0], where the norm lands with a negative sign.
    EXPECT_EQ(qr.error().text(),
              "QR decomposition failed: result passes the float range: packed factor entry [0, 0] is -inf");
}

TEST_F(DecompositionDrivers, QrEmptyAndWide) {
    auto none = qr_decompose_blocked(shared_device(), upload(std::vector<float>{}), row_major(3, 0));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->host.rows, 3u);
    // With no columns, Q is the 3×3 identity and R has shape [3, 0].
    EXPECT_EQ(values_of(none->host.q()), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(none->host.r().shape(), (std::array<std::size_t, 2>{3, 0}));
    auto empty = qr_decompose_blocked(shared_device(), upload(std::vector<float>{}), row_major(0, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->host.q().shape(), (std::array<std::size_t, 2>{0, 0}));

    auto wide = qr_decompose_blocked(shared_device(), upload(random_values(6, 1)), row_major(2, 3));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(), TarvokError::kernel_dispatch_failed("QR requires m \xE2\x89\xA5 n, got shape [2, 3]"));
    std::vector<float> deficient = random_values(10 * 3, 2);
    // Zeroing column 1 in every row leaves it with zero norm, and the error names that column.
    for (std::size_t i = 0; i < 10; ++i) deficient[i * 3 + 1] = 0.0f;
    EXPECT_EQ(qr_decompose_blocked(shared_device(), upload(deficient), row_major(10, 3)).error().text(),
              "QR pivot column 1 has zero norm: matrix is rank-deficient");
}

TEST_F(DecompositionDrivers, CholeskyFactorsAndClearsTheUpperTriangle) {
    for (const std::size_t n : {1, 64, 65, 200}) {
        const std::vector<float> a = spd(n, static_cast<std::uint32_t>(n)).values;
        auto chol = cholesky_decompose_blocked(shared_device(), upload(a), row_major(n, n));
        ASSERT_TRUE(chol.ok()) << n << ": " << chol.error().message();
        const std::vector<float> l = values_of(chol->factor);
        EXPECT_TRUE(download(chol->buffer) == l) << n;
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // Entries above the diagonal must be exactly zero. Only the lower triangle is
                // compared with a.
                if (j > i) {
                    ASSERT_EQ(l[i * n + j], 0.0f);
                    continue;
                }
                double s = 0.0;
                // This is (L·Lᵀ)[i][j] summed up to column j, past which row j of L is zero.
                for (std::size_t c = 0; c <= j; ++c) s += double(l[i * n + c]) * l[j * n + c];
                worst = std::max(worst, std::fabs(s - a[i * n + j]));
            }
        EXPECT_LT(worst, 1e-5 * double(n)) << n;
        // The host routine factors the same matrix to within rounding.
        const pellam::application::view::ArrayView<float> view(a, row_major(n, n));
        auto host = pellam_ops::application::linalg::cholesky::cholesky_decompose(view);
        ASSERT_TRUE(host.ok());
        const std::vector<float> want = values_of(host->first);
        // The device factor must agree with the host routine entry by entry, within an absolute
        // 1e-5.
        for (std::size_t i = 0; i < n * n; ++i) ASSERT_NEAR(l[i], want[i], 1e-5) << n << " " << i;
    }
    auto empty = cholesky_decompose_blocked(shared_device(), upload(std::vector<float>{}), row_major(0, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->buffer.len, 0u);
}

TEST_F(DecompositionDrivers, CholeskyRefusesIndefiniteMatrices) {
    const std::size_t n = 100;
    std::vector<float> a = spd(n, 5).values;
    // Only the diagonal at [80, 80] is changed, and the error is expected to name pivot 80.
    a[80 * n + 80] = -1.0f;  // in the second panel
    const std::string text = cholesky_decompose_blocked(shared_device(), upload(a), row_major(n, n)).error().text();
    // The pivot's negative value is printed between the checked prefix and suffix, so only those
    // two ends are compared.
    EXPECT_EQ(text.rfind("Cholesky panel factorisation failed: pivot 80 is not positive (-", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("); matrix is not positive-definite")) << text;
}

// Runs LU and Cholesky concurrently on the shared device, three times each. The last results must
// equal those computed alone, bit for bit.
TEST_F(DecompositionDrivers, TwoThreadsOnOneDevice) {
    const std::size_t n = 200;
    const std::vector<float> a = dominant(n, 1), b = spd(n, 2).values;
    auto lu_alone = lu_of(a, n);
    auto chol_alone = cholesky_decompose_blocked(shared_device(), upload(b), row_major(n, n));
    ASSERT_TRUE(lu_alone.ok() && chol_alone.ok());
    std::vector<float> lu_together, chol_together;
    std::thread first([&] {
        for (int i = 0; i < 3; ++i) lu_together = download(lu_of(a, n)->buffer);
    });
    std::thread second([&] {
        for (int i = 0; i < 3; ++i)
            chol_together = download(cholesky_decompose_blocked(shared_device(), upload(b), row_major(n, n))->buffer);
    });
    first.join();
    second.join();
    EXPECT_TRUE(lu_together == values_of(lu_alone->host.packed));
    EXPECT_TRUE(chol_together == values_of(chol_alone->factor));
}

}  // namespace
