// Run with the Vulkan driver hidden (see CMakeLists.txt): the layer then only
// offers a Null adapter, which computes nothing, and opening must refuse it.

#include <gtest/gtest.h>

#include "tarvok_gpu/infrastructure/device.hpp"

namespace {

using tarvok_gpu::infrastructure::GpuDevice;

TEST(NoDriver, OpeningFailsAsAdapterUnavailable) {
    const auto opened = GpuDevice::try_default_with_features_and_limits(
        tarvok_gpu::infrastructure::device::kPythonDeviceLabel, {}, tarvok_gpu::infrastructure::device::requested_limits());
    ASSERT_FALSE(opened.ok()) << "opened " << opened->adapter_description()->name();
    EXPECT_EQ(opened.error().message(),
              "no compatible accelerator adapter available: No compatible GPU adapter or device could be acquired.");
}

}  // namespace
