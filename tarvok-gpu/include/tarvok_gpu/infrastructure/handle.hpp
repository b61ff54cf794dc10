#pragma once
// Reference-counted WebGPU objects as small value types: copying adds a
// reference, destruction releases one. Nothing else about an object's life is
// managed here.

#include <webgpu/webgpu_api.h>
#include <webgpu/webgpu_names.hpp>

#include <string_view>
#include <utility>

namespace tarvok_gpu::infrastructure::handle {

template <class Raw, void (*AddRef)(Raw), void (*Release)(Raw)>
class Handle {
public:
    Handle() noexcept = default;
    // Takes over one reference the caller already owns.
    static Handle adopt(Raw raw) noexcept { return Handle(raw); }
    // Adds a reference of its own.
    static Handle share(Raw raw) noexcept {
        if (raw) AddRef(raw);
        return Handle(raw);
    }

    Handle(const Handle& other) noexcept : raw_(other.raw_) {
        if (raw_) AddRef(raw_);
    }
    Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Handle& operator=(Handle other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~Handle() {
        if (raw_) Release(raw_);
    }

    Raw get() const noexcept { return raw_; }
    explicit operator bool() const noexcept { return raw_ != nullptr; }
    void reset() noexcept { *this = Handle(); }

    friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.raw_ == b.raw_; }

private:
    explicit Handle(Raw raw) noexcept : raw_(raw) {}
    Raw raw_ = nullptr;
};

using Instance = Handle<WGPUInstance, wgpuInstanceAddRef, wgpuInstanceRelease>;
using Adapter = Handle<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease>;
using Device = Handle<WGPUDevice, wgpuDeviceAddRef, wgpuDeviceRelease>;
using Queue = Handle<WGPUQueue, wgpuQueueAddRef, wgpuQueueRelease>;
using Buffer = Handle<WGPUBuffer, wgpuBufferAddRef, wgpuBufferRelease>;
using ShaderModule = Handle<WGPUShaderModule, wgpuShaderModuleAddRef, wgpuShaderModuleRelease>;
using ComputePipeline = Handle<WGPUComputePipeline, wgpuComputePipelineAddRef, wgpuComputePipelineRelease>;
using BindGroupLayout = Handle<WGPUBindGroupLayout, wgpuBindGroupLayoutAddRef, wgpuBindGroupLayoutRelease>;
using BindGroup = Handle<WGPUBindGroup, wgpuBindGroupAddRef, wgpuBindGroupRelease>;
using CommandEncoder = Handle<WGPUCommandEncoder, wgpuCommandEncoderAddRef, wgpuCommandEncoderRelease>;
using ComputePassEncoder =
    Handle<WGPUComputePassEncoder, wgpuComputePassEncoderAddRef, wgpuComputePassEncoderRelease>;
using CommandBuffer = Handle<WGPUCommandBuffer, wgpuCommandBufferAddRef, wgpuCommandBufferRelease>;

// Borrowed text for a descriptor; the view must outlive the call it is passed to.
inline WGPUStringView string_view(std::string_view s) noexcept { return WGPUStringView{s.data(), s.size()}; }

using webgpu_names::text_of;

}  // namespace tarvok_gpu::infrastructure::handle
