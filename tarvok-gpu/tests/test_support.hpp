/*
 * Small helpers for the kernel tests, all tied to the process-wide shared_device(): upload puts
 * host floats into a device buffer, download and download_one read a buffer back, random_values
 * makes seeded inputs, and row_major builds the plain two-dimensional layout most tests pass. A
 * failed upload or read-back is reported with ADD_FAILURE, a non-fatal failure, so the calling
 * test goes on to its own assertions.
 */
#pragma once
// Uploads, read-backs and layouts for the kernel tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "test_device.hpp"

namespace tarvok_gpu::testing {

using infrastructure::GpuBuffer;

inline GpuBuffer<float> upload(std::span<const float> host) {
    auto buffer = shared_device().upload(host);
    if (!buffer.ok()) ADD_FAILURE() << buffer.error().message();
    return std::move(buffer).value();
}
// Both overloads forward to the span version, so every upload goes through the one error check.
inline GpuBuffer<float> upload(std::initializer_list<float> host) {
    return upload(std::span<const float>(host.begin(), host.size()));
}
inline GpuBuffer<float> upload(const std::vector<float>& host) { return upload(std::span<const float>(host)); }

inline std::vector<float> download(const GpuBuffer<float>& buffer) {
    // Sized from buffer.len, so the read-back always covers the whole buffer.
    std::vector<float> host(buffer.len);
    const auto status = shared_device().read_buffer(buffer, std::span<float>(host));
    if (!status.ok()) ADD_FAILURE() << status.error().message();
    return host;
}

inline float download_one(const GpuBuffer<float>& buffer) {
    // An empty buffer yields 0.0f rather than indexing past the end; the failed expectation above
    // already marks the test.
    EXPECT_EQ(buffer.len, 1u);
    const auto host = download(buffer);
    return host.empty() ? 0.0f : host[0];
}

// Uniform in [-1, 1), reproducible from the seed.
inline std::vector<float> random_values(std::size_t n, unsigned seed) {
    // Seeding the engine with `seed` makes each test's inputs repeat exactly from run to run.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Strides are {cols, 1}, so element (i, j) sits at offset + cols*i + j; for row_major(4, 3),
// element (2, 1) is at 7.
inline pellam::domain::layout::Layout<2> row_major(std::size_t rows, std::size_t cols, std::size_t offset = 0) {
    return {{rows, cols}, {static_cast<std::int64_t>(cols), 1}, offset};
}

}  // namespace tarvok_gpu::testing
