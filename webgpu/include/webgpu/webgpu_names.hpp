/*
 * Turns WebGPU string views and enum values into printable text for error messages and the demo.
 * text_of reads a view the layer handed out, honouring the WGPU_STRLEN marker for null-terminated
 * text. Each *_name function maps an enum to a fixed string literal. Only text_of's result borrows
 * the caller's storage; every name function returns a literal that never dangles.
 */
#pragma once
// Texts of the WebGPU layer's values, for messages and the demo.

#include <webgpu/webgpu_api.h>

#include <string_view>

namespace webgpu_names {

// The text of a view the layer handed out; empty when absent.
inline std::string_view text_of(WGPUStringView s) noexcept {
    if (s.data == nullptr) return {};
    // WGPU_STRLEN marks a null-terminated string, so its length is found by scanning. Any other
    // length is taken as exact, so the text need not end in a null.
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
        // Any value not listed falls to "Unknown", so each call returns a printable literal
        // whatever number the enum holds.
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

inline std::string_view error_type_name(WGPUErrorType type) noexcept {
    switch (type) {
        case WGPUErrorType_NoError: return "NoError";
        case WGPUErrorType_Validation: return "Validation";
        case WGPUErrorType_OutOfMemory: return "OutOfMemory";
        case WGPUErrorType_Internal: return "Internal";
        default: return "Unknown";
    }
}

inline std::string_view lost_reason_name(WGPUDeviceLostReason reason) noexcept {
    switch (reason) {
        case WGPUDeviceLostReason_Destroyed: return "Destroyed";
        case WGPUDeviceLostReason_CallbackCancelled: return "CallbackCancelled";
        case WGPUDeviceLostReason_FailedCreation: return "FailedCreation";
        default: return "Unknown";
    }
}

inline std::string_view wait_status_name(WGPUWaitStatus status) noexcept {
    switch (status) {
        case WGPUWaitStatus_Success: return "Success";
        case WGPUWaitStatus_TimedOut: return "TimedOut";
        // Every status other than Success and TimedOut prints as "Error", including values this
        // switch does not name.
        default: return "Error";
    }
}

inline std::string_view map_status_name(WGPUMapAsyncStatus status) noexcept {
    switch (status) {
        case WGPUMapAsyncStatus_Success: return "Success";
        case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
        case WGPUMapAsyncStatus_Aborted: return "Aborted";
        // As with wait statuses, any status not listed reads as "Error".
        default: return "Error";
    }
}

}  // namespace webgpu_names
