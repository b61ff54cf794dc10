// Matrix, batched and Kronecker products and the matrix power on the device,
// against double-precision host products.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "tarvok_core/domain/device.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"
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

double at(const std::vector<float>& data, const Layout<2>& l, std::size_t r, std::size_t c) {
    return data[static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(r) * l.strides[0] +
                                         static_cast<std::int64_t>(c) * l.strides[1])];
}

std::vector<double> host_matmul(const std::vector<float>& a, const Layout<2>& la, const std::vector<float>& b,
                                const Layout<2>& lb) {
    const std::size_t m = la.shape[0], k = la.shape[1], n = lb.shape[1];
    std::vector<double> c(m * n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t p = 0; p < k; ++p) c[i * n + j] += at(a, la, i, p) * at(b, lb, p, j);
    return c;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], rel * scale) << "element " << i;
}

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
    auto alias = matmul_into(device, a, row_major(2, 2), b, row_major(2, 2), a, row_major(2, 2, 10));
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");
    const auto out = device.alloc_zeroed<float>(4).value();
    auto zero_stride = matmul_into(device, a, row_major(2, 2), b, row_major(2, 2), out, Layout<2>{{2, 2}, {0, 1}, 0});
    ASSERT_FALSE(zero_stride.ok());
    EXPECT_EQ(zero_stride.error().message(),
              "kernel dispatch failed: matmul output layout must not contain zero-stride aliasing");
}

TEST(Matmul, MoreTilesThanOneGridDimension) {
    // 1,048,577 rows are 65,537 tiles of 16: more than a dispatch may have in
    // y, so the workgroups walk the remaining tiles.
    const auto& device = shared_device();
    const std::size_t rows = 1048577;
    std::vector<float> column(rows);
    for (std::size_t i = 0; i < rows; ++i) column[i] = static_cast<float>(i % 1000);
    auto out = matmul(device, upload(column), row_major(rows, 1), upload({2.0f, -1.0f}), row_major(1, 2));
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), 2 * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(got[2 * i], 2.0f * column[i]) << i;
        ASSERT_EQ(got[2 * i + 1], -column[i]) << i;
    }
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
    const Layout<3> la{{1, 2, 3}, {6, 3, 1}, 0};
    const Layout<3> lb{{4, 3, 5}, {15, 5, 1}, 0};
    auto out = batched_matmul(device, upload(a), la, upload(b), lb);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), 40u);
    for (std::size_t batch = 0; batch < 4; ++batch) {
        const std::vector<float> rhs(b.begin() + 15 * batch, b.begin() + 15 * (batch + 1));
        const auto want = host_matmul(a, row_major(2, 3), rhs, row_major(3, 5));
        expect_close(std::vector<float>(got.begin() + 10 * batch, got.begin() + 10 * (batch + 1)), want, 1e-6);
    }

    const auto buf = upload(std::vector<float>(64, 1.0f));
    auto mismatch = batched_matmul(device, buf, Layout<3>{{0, 2, 3}, {6, 3, 1}, 0}, buf, lb);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(),
              "kernel dispatch failed: batched matmul shape mismatch: lhs [0, 2, 3], rhs [4, 3, 5]");
    auto alias = batched_matmul_into(device, buf, Layout<3>{{2, 2, 2}, {4, 2, 1}, 0}, upload({1, 2, 3, 4}),
                                     Layout<3>{{1, 2, 2}, {4, 2, 1}, 0}, buf, Layout<3>{{2, 2, 2}, {4, 2, 1}, 8});
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");

    const auto empty = device.alloc_zeroed<float>(0).value();
    const auto zeros_out = upload(std::vector<float>(6, 5.0f));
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
    constexpr std::size_t kBatches = 70000;
    std::vector<float> a(kBatches * 2);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 251);
    const Layout<3> la{{kBatches, 1, 2}, {2, 2, 1}, 0};
    const Layout<3> lb{{1, 2, 1}, {2, 1, 1}, 0};
    auto out = batched_matmul(device, upload(a), la, upload({3.0f, -2.0f}), lb);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto got = download(*out);
    ASSERT_EQ(got.size(), kBatches);
    for (std::size_t b = 0; b < kBatches; ++b) {
        ASSERT_EQ(got[b], 3.0f * a[2 * b] - 2.0f * a[2 * b + 1]) << b;
    }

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
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 15; ++c)
            EXPECT_EQ(got[r * 15 + c], a[(r / 4) * 3 + c / 5] * b[(r % 4) * 5 + c % 5]) << r << ", " << c;

    auto empty = kron(device, device.alloc_zeroed<float>(0).value(), row_major(0, 3), upload(b), row_major(4, 5));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->len, 0u);
    const auto buf = upload(a);
    auto alias = kron_into(device, buf, row_major(1, 1), buf, row_major(1, 1), buf, row_major(1, 1, 5));
    ASSERT_FALSE(alias.ok());
    EXPECT_EQ(alias.error().message(), "kernel dispatch failed: output buffer must not alias either input buffer");
}

std::vector<double> host_power(const std::vector<float>& a, std::size_t n, std::uint32_t e) {
    std::vector<double> result(n * n, 0.0), base(a.begin(), a.end());
    for (std::size_t i = 0; i < n; ++i) result[i * (n + 1)] = 1.0;
    auto mul = [n](const std::vector<double>& x, const std::vector<double>& y) {
        std::vector<double> z(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j) z[i * n + j] += x[i * n + k] * y[k * n + j];
        return z;
    };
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
    for (float& x : a) x *= 0.5f;
    const auto da = upload(a);
    for (std::uint32_t e : {0u, 1u, 5u, 13u}) {
        auto out = matpow(device, da, row_major(n, n), e);
        ASSERT_TRUE(out.ok()) << out.error().message();
        expect_close(download(*out), host_power(a, n, e), 1e-5);
    }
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
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto out = matpow(device, upload(a), row_major(n, n), 7);
                if (out.ok()) results[t] = download(*out);
            }
        });
    }
    for (auto& t : threads) t.join();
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
            auto lock = dev.lock_layer();
            std::thread single([&] { EXPECT_TRUE(matmul(dev, ones, row_major(2, 2), ones, row_major(2, 2)).ok()); });
            std::thread batched([&] { EXPECT_TRUE(batched_matmul(dev, ones, one, ones, one).ok()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.unlock();
            single.join();
            batched.join();
            done.set_value();
        });
        if (done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the products wait for each other (round " << round << ")";
            std::_Exit(1);
        }
        products.join();
    }
}

}  // namespace
