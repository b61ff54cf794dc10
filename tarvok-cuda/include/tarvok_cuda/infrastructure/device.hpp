#pragma once
// The CUDA backend's device. This build carries no CUDA support, so opening
// always fails and no value of the type is ever made.

#include "tarvok_core/domain/error.hpp"

namespace tarvok_cuda::infrastructure::device {

using tarvok_core::domain::error::TarvokResult;

class CudaDevice {
public:
    // Always AdapterUnavailable.
    static TarvokResult<CudaDevice> try_default();

private:
    CudaDevice() = default;
};

}  // namespace tarvok_cuda::infrastructure::device
