#pragma once
// The backend-tagged device and buffers behind every Python object, the
// read-back shared by the module's entries, and the conversion of backend and
// array-model errors into Python exceptions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include "binding/binding.hpp"
#include "lumbrel/types/complex.hpp"
#include "pellam/domain/error.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_python::backend {

using pellam::domain::error::PellamError;
using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokResult;
using tarvok_core::domain::error::TarvokStatus;
using tarvok_gpu::infrastructure::GpuBuffer;
using tarvok_gpu::infrastructure::GpuDevice;

// The GPU backend's name: the default of Device() and its backend_name.
inline constexpr std::string_view kGpuBackendName = "webgpu";

// The device of a backend. The CUDA backend can never be opened, so the GPU
// case is the only one a value can hold.
class BackendDevice {
public:
    explicit BackendDevice(GpuDevice gpu);

    // Opens the backend named (case-insensitively for ASCII letters), the GPU
    // backend when none is given. Raises the Python exception on failure.
    static BackendDevice try_default(std::optional<std::string> name);

    // The GPU device, in the process that opened it. A forked child inherits
    // the handles but not the driver's threads behind them, so its first wait
    // on the device would never return: RuntimeError there instead.
    const GpuDevice& gpu() const;
    bool opened_here() const noexcept;

private:
    GpuDevice gpu_;
    pid_t opener_;
};

// Frees a Python object whose value holds handles of `value.device`. In a
// process that did not open the device even a release would wait on the
// driver: the value is left as it is until the process ends.
template <class T>
void release_value(PyObject* self) noexcept {
    if (binding::self_value<T>(self).device.opened_here())
        binding::dealloc_box<T>(self);
    else
        binding::abandon_box(self);
}

using BackendBuffer = GpuBuffer<float>;
using BackendComplexBuffer = GpuBuffer<lumbrel::types::Complex>;

// The whole buffer into `dst`; an empty buffer needs no device work.
TarvokStatus download_f32(const BackendDevice& device, const BackendBuffer& buffer, std::span<float> dst);
TarvokStatus download_complex(const BackendDevice& device, const BackendComplexBuffer& buffer,
                              std::span<lumbrel::types::Complex> dst);

// RuntimeError with the error's text.
[[noreturn]] void backend_error_to_py(const TarvokError& error);
// ValueError with the error's text.
[[noreturn]] void array_error_to_py(const PellamError& error);

// The value, or the RuntimeError of its error.
template <class T>
T value_or_raise(TarvokResult<T>&& result) {
    if (!result.ok()) backend_error_to_py(result.error());
    return std::move(result).value();
}
inline void value_or_raise(TarvokStatus&& status) {
    if (!status.ok()) backend_error_to_py(status.error());
}

}  // namespace tarvok_python::backend
