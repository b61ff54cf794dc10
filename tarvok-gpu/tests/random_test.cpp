// Seeded random arrays: reproducibility, shapes, bounds and the size limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvok_gpu/application/random.hpp"
#include "test_device.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvok_gpu::application::random;
using tarvok_gpu::testing::download;
using tarvok_gpu::testing::shared_device;

// Draws through uniform_with_seed on the shared test device; a failed draw is recorded as a
// non-fatal test failure carrying the device's error message, and the buffer is then downloaded
// into host order.
template <std::size_t N>
std::vector<float> uniform(std::array<std::size_t, N> shape, std::uint64_t seed, float low, float high) {
    auto buffer = uniform_with_seed<N>(shared_device(), shape, seed, low, high);
    if (!buffer) ADD_FAILURE() << buffer.error().message();
    return download(*buffer);
}

// Same path as uniform, for normal_with_seed with a mean and a standard deviation.
template <std::size_t N>
std::vector<float> normal(std::array<std::size_t, N> shape, std::uint64_t seed, float mean, float std_dev) {
    auto buffer = normal_with_seed<N>(shared_device(), shape, seed, mean, std_dev);
    if (!buffer) ADD_FAILURE() << buffer.error().message();
    return download(*buffer);
}

TEST(RandomArrays, ReproducibleAndShapeIndependent) {
    const auto u = uniform<2>({2, 3}, 7, -1, 1);
    EXPECT_EQ(u, uniform<2>({2, 3}, 7, -1, 1));
    // A [2, 3] array and a [6] array with seed 7 hold the same six values, so the draw depends on
    // the seed and the element count, not on the rank; seed 8 must change them.
    EXPECT_EQ(u, uniform<1>({6}, 7, -1, 1));
    EXPECT_NE(u, uniform<1>({6}, 8, -1, 1));
    const auto z = normal<2>({3, 5}, 7, 0, 1);
    EXPECT_EQ(z, normal<1>({15}, 7, 0, 1));
    // Seed 0 starts from the state it stands for.
    EXPECT_EQ(uniform<1>({4}, 0, 0, 1), uniform<1>({4}, kZeroSeedState, 0, 1));
    EXPECT_EQ(normal<1>({4}, 0, 0, 1), normal<1>({4}, kZeroSeedState, 0, 1));
}

TEST(RandomArrays, BoundsAndDegenerateParameters) {
    // The second pair has low above high, yet every value must still fall between 1 and 5, so the
    // two bounds act as an unordered pair.
    for (const auto& [low, high] : {std::pair{-2.0f, 3.0f}, std::pair{5.0f, 1.0f}}) {
        for (float v : uniform<1>({4096}, 3, low, high)) {
            EXPECT_GE(v, std::min(low, high));
            EXPECT_LE(v, std::max(low, high));
        }
    }
    // Equal bounds give every element the bound, and a zero standard deviation gives every element
    // the mean, both compared exactly.
    EXPECT_EQ(uniform<1>({5}, 3, 2.5f, 2.5f), std::vector<float>(5, 2.5f));
    EXPECT_EQ(normal<1>({5}, 3, 1.5f, 0.0f), std::vector<float>(5, 1.5f));
    const auto z = normal<1>({64}, 3, 0.0f, 1.0f);
    // With mean 0, a standard deviation of -1 negates each draw of seed 3 element by element, so
    // negating the mirrored array again must reproduce the standard draw.
    auto mirrored = normal<1>({64}, 3, 0.0f, -1.0f);
    for (float& v : mirrored) v = -v;
    EXPECT_EQ(z, mirrored);
}

TEST(RandomArrays, EmptyShapesDrawNothing) {
    EXPECT_EQ(uniform<1>({0}, 1, 0, 1).size(), 0u);
    EXPECT_EQ(normal<2>({3, 0}, 1, 0, 1).size(), 0u);
}

// Refused before any host memory is taken: 40 GB would abort the process.
TEST(RandomArrays, ShapesBeyondTheDeviceAreRefused) {
    // 100000 × 100000 floats at 4 bytes each is 40000000000 bytes, which the message reports
    // against the device's own maxBufferSize.
    const auto big = uniform_with_seed<2>(shared_device(), {100000, 100000}, 1, 0, 1);
    EXPECT_EQ(big.error().message(),
              "accelerator allocation failed: buffer of 40000000000 bytes exceeds the device's maximum buffer size "
              "of " + std::to_string(shared_device().limits().maxBufferSize) + " bytes");
    // Here the element count 2^62 × 4 = 2^64 already passes the size_t range, while the next case
    // keeps 2^62 elements and only their 2^64 bytes overflow; both report the same overflow
    // message.
    const auto wrapped = normal_with_seed<2>(shared_device(), {std::size_t{1} << 62, 4}, 1, 0, 1);
    EXPECT_EQ(wrapped.error().message(),
              "accelerator allocation failed: random array of shape [4611686018427387904, 4] overflows the byte "
              "size of 4-byte elements");
    const auto bytes_wrap = uniform_with_seed<1>(shared_device(), {std::size_t{1} << 62}, 1, 0, 1);
    EXPECT_EQ(bytes_wrap.error().message(),
              "accelerator allocation failed: random array of shape [4611686018427387904] overflows the byte size "
              "of 4-byte elements");
}

}  // namespace
