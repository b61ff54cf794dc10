/*
 * Wraps a GPU device together with the id of the process that opened it. It opens a backend by
 * name for Python, reads whole GPU buffers back into host spans, and turns backend and array-model
 * errors into Python exceptions. Every device access goes through gpu(), which raises RuntimeError
 * in any process other than the opener, so a forked child gets an error instead of a wait on the
 * driver.
 */
#include "backend.hpp"

#include <unistd.h>

#include "forked_exit.hpp"
#include "support/format.hpp"
#include "tarvok_cuda/infrastructure/device.hpp"

namespace tarvok_python::backend {

namespace {

template <class T>
TarvokStatus download(const BackendDevice& device, const GpuBuffer<T>& buffer, std::span<T> dst) {
    // The length check comes before the empty case, so an empty buffer with a non-empty
    // destination still fails: buffer.len 0 and a dst of 3 give host_length_mismatch(3, 0).
    if (dst.size() != buffer.len) return support::err(TarvokError::host_length_mismatch(dst.size(), buffer.len));
    if (buffer.len == 0) return {};
    return device.gpu().read_buffer(buffer, dst);
}

}  // namespace

// Records getpid() at construction, and gpu() and opened_here() compare against it later.
BackendDevice::BackendDevice(GpuDevice gpu) : gpu_(std::move(gpu)), opener_(getpid()) { forked_exit::arm(); }

const GpuDevice& BackendDevice::gpu() const {
    if (!opened_here())
        binding::raise(PyExc_RuntimeError,
                       support::format("device was opened in another process (pid {}); open a new Device() in this one",
                                       opener_));
    return gpu_;
}

bool BackendDevice::opened_here() const noexcept { return opener_ == getpid(); }

BackendDevice BackendDevice::try_default(std::optional<std::string> name) {
    std::string chosen = name ? std::move(*name) : std::string(kGpuBackendName);
    // Only ASCII letters are lowered, so 'WebGPU' matches kGpuBackendName and other bytes stay as
    // given.
    for (char& c : chosen)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (chosen == kGpuBackendName) {
        const WGPULimits limits = tarvok_gpu::infrastructure::device::requested_limits();
        return BackendDevice{value_or_raise(GpuDevice::open_shared(tarvok_gpu::infrastructure::device::kPythonDeviceLabel,
                                                                   {}, limits,
                                                                   tarvok_gpu::infrastructure::device::python_layer_devices()))};
    }
    if (chosen == "cuda") {
        // Never opens; its error is the one to show.
        value_or_raise(tarvok_cuda::infrastructure::device::CudaDevice::try_default());
        // Reached only if the CUDA call returned a device, which is treated as a broken invariant.
        support::raise_fault("the CUDA placeholder opened a device");
    }
    binding::raise(PyExc_ValueError, support::format("unsupported backend {}; expected '{}' or 'cuda'",
                                                     support::debug_str(chosen), kGpuBackendName));
}

TarvokStatus download_f32(const BackendDevice& device, const BackendBuffer& buffer, std::span<float> dst) {
    return download(device, buffer, dst);
}

TarvokStatus download_complex(const BackendDevice& device, const BackendComplexBuffer& buffer,
                              std::span<lumbrel::types::Complex> dst) {
    return download(device, buffer, dst);
}

void backend_error_to_py(const TarvokError& error) { binding::raise(PyExc_RuntimeError, error.message()); }

void array_error_to_py(const PellamError& error) { binding::raise(PyExc_ValueError, error.message()); }

}  // namespace tarvok_python::backend
