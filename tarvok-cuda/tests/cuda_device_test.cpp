/*
 * Checks that opening the CUDA device always fails with the AdapterUnavailable kind, and that the
 * message is the adapter-unavailable prefix followed by the build's explanation.
 */
#include <gtest/gtest.h>

#include "tarvok_cuda/infrastructure/device.hpp"

namespace {

using tarvok_core::domain::error::TarvokError;
using tarvok_cuda::infrastructure::device::CudaDevice;

TEST(CudaDevice, OpeningAlwaysFailsAsAdapterUnavailable) {
    const auto opened = CudaDevice::try_default();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), TarvokError::Kind::AdapterUnavailable);
    EXPECT_EQ(opened.error().message(),
              "no compatible accelerator adapter available: rarudevo was built without CUDA support");
}

}  // namespace
