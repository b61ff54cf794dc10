#pragma once
// Texts of the WebGPU layer's values, for messages and the demo.

#include <webgpu/webgpu_api.h>

#include <string_view>

namespace webgpu_names {

// The text of a view the layer handed out; empty when absent.
inline std::string_view text_of(WGPUStringView s) noexcept {
    if (s.data == nullptr) return {};
    return s.length == WGPU_STRLEN ? std::string_view(s.data) : std::string_view(s.data, s.length);
}

inline std::string_view backend_name(WGPUBackendType backend) noexcept {
    switch (backend) {
        case WGPUBackendType_Undefined: return "Undefined";
        case WGPUBackendType_Null: return "Null";
        case WGPUBackendType_WebGPU: return "WebGPU";
        case WGPUBackendType_D3D11: return "D3D11";
        case WGPUBackendType_D3D12: return "D3D12";
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL: return "OpenGL";
        case WGPUBackendType_OpenGLES: return "OpenGLES";
        default: return "Unknown";
    }
}

inline std::string_view adapter_type_name(WGPUAdapterType type) noexcept {
    switch (type) {
        case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
        case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
        case WGPUAdapterType_CPU: return "CPU";
        default: return "Unknown";
    }
}

}  // namespace webgpu_names
