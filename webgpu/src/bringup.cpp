/*
 * Brings up a WebGPU instance, a high-performance adapter and its device, then runs one compute
 * kernel, out[i] = a[i] * scale + offset, as proof that the stack computes. Session::open makes
 * each asynchronous request in WaitAnyOnly mode and blocks on it through Session::wait. Each
 * callback fills a reply struct on the caller's stack, passed as userdata1. The session owns the
 * instance, adapter, device and queue and releases them in reverse order. affine uploads its data,
 * dispatches, copies the output into a mappable staging buffer and reads it back by the same wait
 * path; failures come back through the error string with an empty or null result.
 */
#include "webgpu/bringup.hpp"

#include "webgpu/webgpu_names.hpp"

#include <cstdint>
#include <cstring>

namespace webgpu_bringup {
namespace {

// Borrows s without copying, so s must outlive every call that reads the view; literals and
// kAffineShader do.
WGPUStringView text(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

// Each reply starts at an Error status, so a callback that never runs still reads as failure. It
// lives on the caller's stack only for one wait.
struct AdapterReply {
    WGPURequestAdapterStatus status = WGPURequestAdapterStatus_Error;
    WGPUAdapter adapter = nullptr;
    std::string message;
};

struct DeviceReply {
    WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Error;
    WGPUDevice device = nullptr;
    std::string message;
};

struct MapReply {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
};

// Binding 0 is the input, 1 the output and 2 the 8-byte Params uniform of two f32. Invocations
// past arrayLength(out) return early because the dispatch rounds up to whole 256-wide groups. For
// example, 1000 floats launch 4 groups, or 1024 invocations, and the last 24 do nothing.
constexpr std::string_view kAffineShader = R"(
struct Params { scale: f32, offset: f32 }
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@group(0) @binding(2) var<uniform> params: Params;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&out)) { return; }
    out[i] = a[i] * params.scale + params.offset;
}
)";

}  // namespace

std::string_view view(WGPUStringView s) { return webgpu_names::text_of(s); }
std::string_view backend_name(WGPUBackendType backend) { return webgpu_names::backend_name(backend); }
std::string_view adapter_type_name(WGPUAdapterType type) { return webgpu_names::adapter_type_name(type); }

// open rejects Null and Undefined adapters, since they produce no real results.
bool backend_usable(WGPUBackendType backend) {
    return backend != WGPUBackendType_Null && backend != WGPUBackendType_Undefined;
}

// Releases in the reverse order of acquisition. Each handle is checked because open can return
// early with only some of them set, and that partial session is destroyed here.
Session::~Session() {
    if (queue_) wgpuQueueRelease(queue_);
    if (device_) wgpuDeviceRelease(device_);
    if (adapter_) wgpuAdapterRelease(adapter_);
    if (instance_) wgpuInstanceRelease(instance_);
}

// Blocks with no timeout. Returns true only when WaitAny succeeds and marks this future completed,
// which is when its WaitAnyOnly callback has run.
bool Session::wait(WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return wgpuInstanceWaitAny(instance_, 1, &info, UINT64_MAX) == WGPUWaitStatus_Success &&
           info.completed;
}

std::unique_ptr<Session> Session::open(std::string& error) {
    std::unique_ptr<Session> s(new Session());
    WGPUInstanceDescriptor instance_desc{};
    // The library has no device poll: every wait is a timed WaitAny.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    s->instance_ = wgpuCreateInstance(&instance_desc);
    if (!s->instance_) {
        error = "instance creation failed";
        return nullptr;
    }

    WGPURequestAdapterOptions options{};
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    AdapterReply adapter_reply;
    WGPURequestAdapterCallbackInfo adapter_cb{};
    // WaitAnyOnly callbacks fire only inside wgpuInstanceWaitAny, so adapter_reply is written
    // during s->wait while this frame is still alive.
    adapter_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    adapter_cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter,
                             WGPUStringView message, void* reply, void*) {
        auto* r = static_cast<AdapterReply*>(reply);
        r->status = status;
        r->adapter = adapter;
        r->message = view(message);
    };
    adapter_cb.userdata1 = &adapter_reply;
    if (!s->wait(wgpuInstanceRequestAdapter(s->instance_, &options, adapter_cb)) ||
        adapter_reply.status != WGPURequestAdapterStatus_Success || !adapter_reply.adapter) {
        error = "adapter request failed: " + adapter_reply.message;
        return nullptr;
    }
    // The session takes the adapter only after success, so on any later failure the destructor
    // releases it.
    s->adapter_ = adapter_reply.adapter;

    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(s->adapter_, &info) != WGPUStatus_Success) {
        error = "adapter info unavailable";
        return nullptr;
    }
    s->adapter_name_ = view(info.description);
    // Falls back to the device text when the adapter leaves its description empty.
    if (s->adapter_name_.empty()) s->adapter_name_ = view(info.device);
    s->backend_ = info.backendType;
    s->adapter_type_ = info.adapterType;
    wgpuAdapterInfoFreeMembers(info);
    if (!backend_usable(s->backend_)) {
        error = "adapter backend " + std::string(backend_name(s->backend_)) + " computes nothing";
        return nullptr;
    }

    DeviceReply device_reply;
    WGPUDeviceDescriptor device_desc{};
    device_desc.label = text("webgpu-bringup");
    WGPURequestDeviceCallbackInfo device_cb{};
    device_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    device_cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device,
                            WGPUStringView message, void* reply, void*) {
        auto* r = static_cast<DeviceReply*>(reply);
        r->status = status;
        r->device = device;
        r->message = view(message);
    };
    device_cb.userdata1 = &device_reply;
    if (!s->wait(wgpuAdapterRequestDevice(s->adapter_, &device_desc, device_cb)) ||
        device_reply.status != WGPURequestDeviceStatus_Success || !device_reply.device) {
        error = "device request failed: " + device_reply.message;
        return nullptr;
    }
    s->device_ = device_reply.device;
    // Fetched once here; the destructor releases it before the device.
    s->queue_ = wgpuDeviceGetQueue(s->device_);
    return s;
}

std::vector<float> Session::affine(std::span<const float> input, float scale, float offset,
                                   std::string& error) {
    const uint64_t bytes = input.size_bytes();
    // Empty input returns an empty result and no error without touching the device, so no
    // zero-size buffer or zero-group dispatch is made.
    if (bytes == 0) return {};
    // One 1-D dispatch of 256-wide workgroups, capped per dimension.
    if ((input.size() + 255) / 256 > 65535) {
        error = "input too large for one dispatch";
        return {};
    }

    WGPUBufferDescriptor in_desc{};
    in_desc.label = text("bringup-input");
    in_desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
    in_desc.size = bytes;
    WGPUBuffer in = wgpuDeviceCreateBuffer(device_, &in_desc);
    // The output takes the input's size, so each invocation writes the slot it reads.
    WGPUBufferDescriptor out_desc = in_desc;
    out_desc.label = text("bringup-output");
    out_desc.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
    WGPUBuffer out = wgpuDeviceCreateBuffer(device_, &out_desc);
    WGPUBufferDescriptor params_desc{};
    params_desc.label = text("bringup-params");
    params_desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    // Two f32 values, matching both Params in the shader and param_values below.
    params_desc.size = 8;
    WGPUBuffer params = wgpuDeviceCreateBuffer(device_, &params_desc);
    WGPUBufferDescriptor staging_desc{};
    staging_desc.label = text("bringup-staging");
    staging_desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    staging_desc.size = bytes;
    // Storage buffers cannot be mapped, so the result is copied into this MapRead buffer.
    WGPUBuffer staging = wgpuDeviceCreateBuffer(device_, &staging_desc);

    const float param_values[2] = {scale, offset};
    // Queued writes run before the later submit on the same queue, so the kernel sees this data.
    wgpuQueueWriteBuffer(queue_, in, 0, input.data(), bytes);
    wgpuQueueWriteBuffer(queue_, params, 0, param_values, sizeof param_values);

    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = text(kAffineShader);
    WGPUShaderModuleDescriptor module_desc{};
    module_desc.nextInChain = &source.chain;
    module_desc.label = text("bringup-affine");
    WGPUShaderModule module = wgpuDeviceCreateShaderModule(device_, &module_desc);

    WGPUComputePipelineDescriptor pipeline_desc{};
    pipeline_desc.label = text("bringup-affine");
    pipeline_desc.compute.module = module;
    pipeline_desc.compute.entryPoint = text("main");
    WGPUComputePipeline pipeline = wgpuDeviceCreateComputePipeline(device_, &pipeline_desc);
    wgpuShaderModuleRelease(module);

    // The pipeline descriptor sets no layout, so group 0's layout is the one derived from the
    // shader's bindings.
    WGPUBindGroupLayout layout = wgpuComputePipelineGetBindGroupLayout(pipeline, 0);
    WGPUBindGroupEntry entries[3] = {};
    entries[0].binding = 0;
    entries[0].buffer = in;
    entries[0].size = bytes;
    entries[1].binding = 1;
    entries[1].buffer = out;
    entries[1].size = bytes;
    entries[2].binding = 2;
    entries[2].buffer = params;
    entries[2].size = 8;
    WGPUBindGroupDescriptor group_desc{};
    group_desc.label = text("bringup-affine");
    group_desc.layout = layout;
    group_desc.entryCount = 3;
    group_desc.entries = entries;
    WGPUBindGroup group = wgpuDeviceCreateBindGroup(device_, &group_desc);
    wgpuBindGroupLayoutRelease(layout);

    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device_, nullptr);
    WGPUComputePassEncoder pass = wgpuCommandEncoderBeginComputePass(encoder, nullptr);
    wgpuComputePassEncoderSetPipeline(pass, pipeline);
    wgpuComputePassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
    // The group count is rounded up; for example, 2^20 floats give 4096 groups.
    wgpuComputePassEncoderDispatchWorkgroups(pass, static_cast<uint32_t>((input.size() + 255) / 256), 1, 1);
    wgpuComputePassEncoderEnd(pass);
    wgpuComputePassEncoderRelease(pass);
    // Recorded after the pass ends, so the copy reads the kernel's finished writes.
    wgpuCommandEncoderCopyBufferToBuffer(encoder, out, 0, staging, 0, bytes);
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuCommandEncoderRelease(encoder);
    wgpuQueueSubmit(queue_, 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuBindGroupRelease(group);
    wgpuComputePipelineRelease(pipeline);

    MapReply map_reply;
    WGPUBufferMapCallbackInfo map_cb{};
    map_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    map_cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* reply, void*) {
        auto* r = static_cast<MapReply*>(reply);
        r->status = status;
        r->message = view(message);
    };
    map_cb.userdata1 = &map_reply;
    std::vector<float> result;
    // The map completes only after the submitted copy into staging, so waiting here also waits for
    // the kernel.
    if (wait(wgpuBufferMapAsync(staging, WGPUMapMode_Read, 0, bytes, map_cb)) &&
        map_reply.status == WGPUMapAsyncStatus_Success) {
        const void* mapped = wgpuBufferGetConstMappedRange(staging, 0, bytes);
        if (mapped) {
            result.resize(input.size());
            // bytes equals input.size() * sizeof(float), which is exactly the size of the resized
            // vector.
            std::memcpy(result.data(), mapped, bytes);
        } else {
            error = "mapped range unavailable";
        }
        wgpuBufferUnmap(staging);
    } else {
        error = "read-back mapping failed: " + map_reply.message;
    }
    // Buffers are released on every path that reaches here; on any failure result stays empty.
    for (WGPUBuffer b : {in, out, params, staging}) wgpuBufferRelease(b);
    return result;
}

}  // namespace webgpu_bringup
