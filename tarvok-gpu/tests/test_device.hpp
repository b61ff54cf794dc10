#pragma once
// One GPU device per test process: compiling kernels on the software driver
// is slow, so every test of a binary shares the device and its cache. No
// usable adapter fails the binary; it never skips.

#include <cstdio>
#include <cstdlib>

#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::testing {

using infrastructure::GpuDevice;

inline GpuDevice open_test_device() {
    auto opened = GpuDevice::try_default_with_features_and_limits(infrastructure::device::kPythonDeviceLabel, {},
                                                                  infrastructure::device::requested_limits());
    if (!opened.ok()) {
        std::fprintf(stderr, "no usable GPU device: %s\n", opened.error().message().c_str());
        std::abort();
    }
    return std::move(opened).value();
}

inline const GpuDevice& shared_device() {
    // Never destroyed: tearing a device down from a static destructor would
    // race the WebGPU library's own teardown at exit.
    static const GpuDevice* device = new GpuDevice(open_test_device());
    return *device;
}

}  // namespace tarvok_gpu::testing
