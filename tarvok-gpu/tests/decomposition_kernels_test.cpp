// The trailing-update kernels and region transfers on the device, against
// double-precision host arithmetic.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvok_core/domain/decomposition/qr_panel.hpp"
#include "tarvok_gpu/application/decomposition/region.hpp"
#include "tarvok_gpu/application/decomposition/updates.hpp"
#include "run_replay.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::decomposition;
using tarvok_core::domain::error::TarvokError;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::random_values;
using tarvok_gpu::testing::shared_device;
using tarvok_gpu::testing::upload;

// Whatever the layer reported during a test fails that test.
class DecompositionKernels : public ::testing::Test {
protected:
    // TearDown runs after the body even when an ASSERT returned from it early, so a test that
    // stopped at its first failed assertion still has the layer's report checked.
    void TearDown() override { EXPECT_NO_THROW(shared_device().raise_if_layer_failed()); }
};

// Scratch buffers for the region transfers; the allocation is checked with EXPECT rather than
// ASSERT because gtest's fatal assertions only compile in functions returning void.
GpuBuffer<float> zeroed(std::size_t n) {
    auto buffer = shared_device().alloc_zeroed<float>(n);
    EXPECT_TRUE(buffer.ok());
    return std::move(buffer).value();
}

// Elements the kernel must not touch keep their bits.
void expect_untouched(const std::vector<float>& before, const std::vector<float>& after,
                      const std::vector<bool>& written) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!written[i]) {
            // Comparing bit patterns rather than float values tells 0.0 from -0.0 and lets an
            // untouched NaN equal itself; the streamed index names the first changed element.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(after[i]), std::bit_cast<std::uint32_t>(before[i])) << i;
        }
    }
}

TEST_F(DecompositionKernels, GemmUpdatesTheTrailingBlockInPlace) {
    // Block sizes sit on both sides of 16 and 64, with 1 and 200 at the extremes; kb covers a
    // single-column panel and a 64-column one.
    for (const std::size_t t : {1, 15, 17, 65, 200}) {
        for (const std::size_t kb : {1, 64}) {
            const std::size_t k0 = 3;  // odd offsets inside the buffer
            // The buffer is one n x n row-major matrix: the panel starts at column k0 and the
            // trailing t x t block at row and column k0 + kb. With t = 1 and kb = 1, n = 5.
            const std::size_t n = k0 + kb + t;
            const std::vector<float> before = random_values(n * n, static_cast<unsigned>(t * 100 + kb));
            const auto matrix = upload(before);
            // The offsets the checks read place C on the diagonal at row and column k0 + kb, A in
            // the block's rows under the panel's columns, and B in the panel's rows over the
            // block's columns, all with row stride n; for n = 5, k0 = 3, kb = 1 they are 24, 23
            // and 19.
            const GemmUpdate u{t, kb, n, (k0 + kb) * (n + 1), (k0 + kb) * n + k0, k0 * n + k0 + kb};
            ASSERT_TRUE(gemm_update(shared_device(), matrix, u).ok());
            const std::vector<float> after = download(matrix);
            std::vector<bool> written(n * n, false);
            for (std::size_t i = 0; i < t; ++i)
                for (std::size_t j = 0; j < t; ++j) {
                    double sum = 0.0;
                    for (std::size_t l = 0; l < kb; ++l)
                        sum += double(before[u.a_offset + i * n + l]) * before[u.b_offset + l * n + j];
                    const std::size_t c = u.c_offset + i * n + j;
                    written[c] = true;
                    // The kernel must leave C - A*B in C; the allowed error grows with the inner
                    // extent, 6.5e-4 at kb = 64.
                    ASSERT_NEAR(after[c], before[c] - sum, 1e-5 * (kb + 1)) << t << " " << kb << " " << i << " " << j;
                }
            expect_untouched(before, after, written);
        }
    }
}

// The trailing product folds its inner extent as the products do: a panel
// (at most 64 columns) within one run keeps the plain float chain's bits.
TEST_F(DecompositionKernels, GemmFoldsItsInnerExtentAsReplayed) {
    for (const std::size_t kb : {64, 300}) {
        const std::size_t t = 17;
        const std::size_t n = kb + t;
        std::vector<float> before = tarvok_gpu::testing::runs::short_values(n * n, 8, 4, static_cast<unsigned>(kb));
        for (std::size_t i = 0; i < t; ++i)
            for (std::size_t j = 0; j < t; ++j) before[(kb + i) * n + kb + j] = 0.0f;
        const auto matrix = upload(before);
        // No offset before the panel here: C at row and column kb (kb * (n + 1)), A at row kb,
        // column 0, and B at row 0, column kb.
        const GemmUpdate u{t, kb, n, kb * (n + 1), kb * n, kb};
        ASSERT_TRUE(gemm_update(shared_device(), matrix, u).ok());
        const std::vector<float> after = download(matrix);
        for (std::size_t i = 0; i < t; ++i)
            for (std::size_t j = 0; j < t; ++j) {
                // The host takes float products, not widened ones, and groups them through
                // runs::fold, so it can match the kernel bit for bit.
                const float sum = tarvok_gpu::testing::runs::fold(kb, [&](std::size_t l) {
                    return before[u.a_offset + i * n + l] * before[u.b_offset + l * n + j];
                });
                // 0.0f - sum matches C - sum for the zeroed C; plain -sum would give -0.0 where
                // the sum is +0.0 and fail the bit comparison.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(after[u.c_offset + i * n + j]),
                          std::bit_cast<std::uint32_t>(0.0f - sum))
                    << kb << " " << i << " " << j;
            }
    }
}

TEST_F(DecompositionKernels, SyrkUpdatesOnlyTheLowerTriangle) {
    for (const std::size_t t : {1, 17, 70}) {
        const std::size_t kb = 20, k0 = 5, n = k0 + kb + t;
        const std::vector<float> before = random_values(n * n, static_cast<unsigned>(t));
        const auto matrix = upload(before);
        // The checks read the panel through u.panel_offset (row k0 + kb, column k0) and the target
        // through u.offset (row and column k0 + kb), both with stride n, so the update is C -= P *
        // Pᵀ for the t x kb slice P.
        const SyrkUpdate u{t, t, n, 1, (k0 + kb) * (n + 1), kb, (k0 + kb) * n + k0, n};
        ASSERT_TRUE(syrk_update(shared_device(), matrix, u).ok());
        const std::vector<float> after = download(matrix);
        std::vector<bool> written(n * n, false);
        for (std::size_t i = 0; i < t; ++i)
            for (std::size_t j = 0; j <= i; ++j) {
                double sum = 0.0;
                for (std::size_t l = 0; l < kb; ++l)
                    sum += double(before[u.panel_offset + i * n + l]) * before[u.panel_offset + j * n + l];
                const std::size_t c = u.offset + i * n + j;
                written[c] = true;
                ASSERT_NEAR(after[c], before[c] - sum, 1e-5 * kb);
            }
        expect_untouched(before, after, written);
    }
}

TEST_F(DecompositionKernels, HouseholderUpdateMatchesTheHostReflectors) {
    const std::size_t m = 300, n = 40, kb = 8, o = 4;  // the panel at column 4, rows 4..299
    const std::vector<float> a = random_values(m * n, 3);
    std::vector<float> sub((m - o) * kb);
    for (std::size_t r = 0; r < m - o; ++r)
        for (std::size_t c = 0; c < kb; ++c) sub[r * kb + c] = a[(o + r) * n + o + c];
    auto refl = tarvok_core::domain::decomposition::panel_qr_packed(sub, m - o, kb);
    ASSERT_TRUE(refl.ok());
    std::vector<float> values;
    std::vector<HhReflectorMeta> records;
    // The device format is one flat array: reflector j starts at records[j].vector_offset with
    // heads[j], followed by column j of sub below its diagonal, so it has m - o - j entries and
    // the offsets run 0, 296, 591, and so on.
    for (std::size_t j = 0; j < kb; ++j) {
        records.push_back({static_cast<std::uint32_t>(values.size()), refl->betas[j]});
        values.push_back(refl->heads[j]);
        for (std::size_t i = j + 1; i < m - o; ++i) values.push_back(sub[i * kb + j]);
    }
    const auto vectors = upload(values);
    auto records_buffer = shared_device().upload(std::span<const HhReflectorMeta>(records));
    ASSERT_TRUE(records_buffer.ok());
    const auto matrix = upload(a);
    // The values are m - o = 296 rows, kb = 8 reflectors, n - o - kb = 28 trailing columns, stride
    // n = 40 and offset o = 4; the host check below touches exactly those rows and columns.
    const HhUpdate u{m - o, kb, n - o - kb, n, o};
    ASSERT_TRUE(householder_update(shared_device(), vectors, matrix, *records_buffer, u).ok());
    const std::vector<float> after = download(matrix);

    // The same reflectors applied in double on the host.
    std::vector<double> want(a.begin(), a.end());
    // Reflectors apply in order j = 0..7: reflector j covers rows o + j to m - 1, and each
    // trailing column c becomes c - beta * v * (vᵀ c).
    for (std::size_t j = 0; j < kb; ++j) {
        const std::size_t start = records[j].vector_offset;
        for (std::size_t c = o + kb; c < n; ++c) {
            double dot = 0.0;
            for (std::size_t r = 0; r < m - o - j; ++r) dot += values[start + r] * want[(o + j + r) * n + c];
            for (std::size_t r = 0; r < m - o - j; ++r)
                want[(o + j + r) * n + c] -= double(records[j].beta) * values[start + r] * dot;
        }
    }
    for (std::size_t i = 0; i < m * n; ++i) {
        if (i % n < o + kb) {
            ASSERT_EQ(after[i], a[i]) << i;
        } else {
            ASSERT_NEAR(after[i], want[i], 1e-4) << i;
        }
    }

    // No reflectors, no change.
    const auto untouched = upload(a);
    ASSERT_TRUE(householder_update(shared_device(), vectors, untouched, *records_buffer, {m - o, 0, n - o - kb, n, o}).ok());
    EXPECT_EQ(download(untouched), a);
}

TEST_F(DecompositionKernels, RegionsRoundTripAtOddOffsets) {
    const std::size_t rows = 37, cols = 29;
    const std::vector<float> before = random_values(rows * cols, 9);
    const auto matrix = upload(before);
    const auto compact = zeroed(200);
    // By the checks below, the fields are stride, first row, first column, row count and column
    // count: 11 x 7 elements starting at row 3, column 5.
    const MatrixRegion region{cols, 3, 5, 11, 7};
    std::vector<float> got;
    // The 77 elements are gathered through the 200-element device scratch buffer and read into
    // got, which is resized to fit.
    ASSERT_TRUE(download_matrix_region_compact_into(shared_device(), matrix, compact, region, got).ok());
    ASSERT_EQ(got.size(), 77u);
    for (std::size_t r = 0; r < 11; ++r)
        for (std::size_t c = 0; c < 7; ++c) ASSERT_EQ(got[r * 7 + c], before[(3 + r) * cols + 5 + c]);

    // Shifting every value by 10 makes the written-back region distinguishable from what was
    // there.
    for (float& v : got) v += 10.0f;
    ASSERT_TRUE(write_matrix_region_compact_reusable(shared_device(), matrix, compact, got, region).ok());
    const std::vector<float> after = download(matrix);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        const std::size_t r = i / cols, c = i % cols;
        const bool inside = r >= 3 && r < 14 && c >= 5 && c < 12;
        ASSERT_EQ(after[i], inside ? got[(r - 3) * 7 + (c - 5)] : before[i]) << i;
    }

    // A zero-row region must empty the output vector, not leave its earlier contents in place.
    std::vector<float> stale{1.0f};
    ASSERT_TRUE(download_matrix_region_compact_into(shared_device(), matrix, compact, {cols, 0, 0, 0, 4}, stale).ok());
    EXPECT_TRUE(stale.empty());
    EXPECT_TRUE(write_matrix_region_compact_reusable(shared_device(), matrix, compact, {}, {cols, 0, 0, 3, 0}).ok());
}

TEST_F(DecompositionKernels, RegionErrors) {
    const auto matrix = zeroed(400);
    const auto compact = zeroed(100);
    std::vector<float> out;
    // The region holds 10 x 11 = 110 elements, which do not fit the 100-element scratch buffer.
    auto capacity = download_matrix_region_compact_into(shared_device(), matrix, compact, {20, 0, 0, 10, 11}, out);
    ASSERT_FALSE(capacity.ok());
    EXPECT_EQ(capacity.error(), TarvokError::device_transfer_failed(
                                    "reusable temp_compact_buf has insufficient capacity: 100, expected at least 110"));
    const std::vector<float> nine(9, 1.0f);
    auto length = write_matrix_region_compact_reusable(shared_device(), matrix, compact, nine, {20, 0, 0, 2, 5});
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(length.error(), TarvokError::device_transfer_failed(
                                  "write_matrix_region_compact length mismatch: compact_host len 9, expected 10"));
    // 2^32 is one past the largest u32, the smallest size_t that each narrowing check must refuse.
    const std::size_t big = std::size_t{1} << 32;
    EXPECT_EQ(region_meta({big, 0, 0, 1, 1}).error(), TarvokError::device_transfer_failed("region stride 4294967296 exceeds u32"));
    EXPECT_EQ(region_meta({1, big, 0, 1, 1}).error(),
              TarvokError::device_transfer_failed("region row_start 4294967296 exceeds u32"));
    EXPECT_EQ(checked_wg_x(big).error(),
              TarvokError::kernel_dispatch_failed("region kernel workgroup count 4294967296 exceeds u32::MAX"));
    EXPECT_EQ(gemm_update(shared_device(), matrix, {big, 1, 1, 0, 0, 0}).error(),
              TarvokError::kernel_dispatch_failed("GEMM m 4294967296 exceeds u32"));
    EXPECT_EQ(syrk_update(shared_device(), matrix, {1, 1, 1, 1, big, 1, 0, 1}).error(),
              TarvokError::kernel_dispatch_failed("SYRK offset 4294967296 exceeds u32"));
}

// More compact elements than one row of workgroups covers: the dispatch
// continues on a second grid row.
TEST_F(DecompositionKernels, RegionsBeyondOneGridRow) {
    const std::size_t per_row = shared_device().limits().maxComputeWorkgroupsPerDimension;
    // This is one grid row's worth of 256-element workgroups plus 300 elements, so the last 300
    // can only be reached through a second grid row.
    const std::size_t count = per_row * 256 + 300;
    std::vector<float> values(count);
    // The remainder stays below 2^24, so every value converts to float exactly and neighbouring
    // positions hold different values.
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 65521);
    const auto matrix = upload(values);
    const auto compact = zeroed(count);
    std::vector<float> got;
    ASSERT_TRUE(download_matrix_region_compact_into(shared_device(), matrix, compact, {count, 0, 0, 1, count}, got).ok());
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got.back(), values.back());
    // The element at per_row * 256 is the first one past the first grid row.
    EXPECT_EQ(got[per_row * 256], values[per_row * 256]);
    EXPECT_TRUE(got == values);
}

}  // namespace
