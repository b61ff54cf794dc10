#pragma once
// A minimal end-to-end path through the WebGPU library: open a device, run
// one WGSL kernel over a float buffer, read it back. The smoke test and the
// demo use it to prove the stack before anything is built on top of it.

#include <webgpu/webgpu_api.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webgpu_bringup {

std::string_view backend_name(WGPUBackendType backend);
std::string_view adapter_type_name(WGPUAdapterType type);
std::string_view view(WGPUStringView text);

// Null and Undefined backends are what the library hands out when no real
// driver works; they accept every command and compute nothing.
bool backend_usable(WGPUBackendType backend);

class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Instance, high-performance adapter and device; the text of the failure
    // otherwise.
    static std::unique_ptr<Session> open(std::string& error);

    const std::string& adapter_name() const { return adapter_name_; }
    WGPUBackendType backend() const { return backend_; }
    WGPUAdapterType adapter_type() const { return adapter_type_; }

    // out[i] = a[i] * scale + offset, computed on the device.
    std::vector<float> affine(std::span<const float> input, float scale, float offset,
                              std::string& error);

private:
    Session() = default;
    bool wait(WGPUFuture future);

    WGPUInstance instance_ = nullptr;
    WGPUAdapter adapter_ = nullptr;
    WGPUDevice device_ = nullptr;
    WGPUQueue queue_ = nullptr;
    std::string adapter_name_;
    WGPUBackendType backend_ = WGPUBackendType_Undefined;
    WGPUAdapterType adapter_type_ = WGPUAdapterType_Unknown;
};

}  // namespace webgpu_bringup
