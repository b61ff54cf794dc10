// Proves the real stack: the bundled WebGPU library opens a working device on
// this machine's Vulkan driver and computes. A missing driver must fail here,
// never skip: a Null adapter would otherwise let every GPU test pass on zeros.

#include <gtest/gtest.h>

#include <webgpu/bringup.hpp>

#include <cstddef>
#include <vector>

namespace {

using webgpu_bringup::Session;

Session& session() {
    // Never destroyed, like the device tests' shared device: torn down at
    // exit, the driver unloads with an allocation of its own unfreed, which
    // the leak checker then reports against us.
    static std::string error;
    static Session* shared = Session::open(error).release();
    if (!shared) {
        ADD_FAILURE() << "no usable WebGPU adapter: " << error;
        std::abort();
    }
    return *shared;
}

TEST(WebGpuSmoke, NullAndUndefinedBackendsAreRefused) {
    EXPECT_FALSE(webgpu_bringup::backend_usable(WGPUBackendType_Null));
    EXPECT_FALSE(webgpu_bringup::backend_usable(WGPUBackendType_Undefined));
    EXPECT_TRUE(webgpu_bringup::backend_usable(WGPUBackendType_Vulkan));
}

TEST(WebGpuSmoke, OpensVulkanAdapter) {
    Session& s = session();
    EXPECT_EQ(s.backend(), WGPUBackendType_Vulkan);
    EXPECT_FALSE(s.adapter_name().empty());
}

TEST(WebGpuSmoke, KernelOverOneMillionFloats) {
    constexpr std::size_t n = std::size_t{1} << 20;
    std::vector<float> input(n);
    for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>(i % 4099) - 2049.5f;
    std::string error;
    const std::vector<float> out = session().affine(input, 2.0f, 0.25f, error);
    ASSERT_EQ(out.size(), n) << error;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Exact in f32: a power-of-two scale and a small dyadic offset.
        if (out[i] != input[i] * 2.0f + 0.25f) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(WebGpuSmoke, EmptyInputDispatchesNothing) {
    std::string error;
    EXPECT_TRUE(session().affine({}, 2.0f, 1.0f, error).empty());
    EXPECT_TRUE(error.empty());
}

}  // namespace
