/*
 * Reports that no CUDA adapter can be opened; every call fails, so no CudaDevice value is ever
 * made.
 */
#include "tarvok_cuda/infrastructure/device.hpp"

namespace tarvok_cuda::infrastructure::device {

using tarvok_core::domain::error::TarvokError;

TarvokResult<CudaDevice> CudaDevice::try_default() {
    return support::err(TarvokError::adapter_unavailable("rarudevo was built without CUDA support"));
}

}  // namespace tarvok_cuda::infrastructure::device
