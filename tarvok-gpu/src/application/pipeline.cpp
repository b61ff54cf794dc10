/*
 * Turns WGSL templates into compute pipelines. form_wgsl replaces {n} placeholders with the n-th
 * argument. build_pipeline compiles the source inside a validation error scope and blocks until
 * the scope reports. A failed build or a reported error raises a fault, so it never returns an
 * unusable pipeline. f32_kernel_key forms the cache key for float kernels.
 */
#include "tarvok_gpu/application/pipeline.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "support/format.hpp"
#include "tarvok_core/domain/reduction_plan.hpp"
#include "tarvok_gpu/infrastructure/mapping_budget.hpp"

namespace tarvok_gpu::application::pipeline {
namespace {

using infrastructure::handle::ShaderModule;
using infrastructure::handle::string_view;
using infrastructure::handle::text_of;
using tarvok_core::domain::error::TarvokError;

// Written by the pop-scope callback. Its defaults describe a failed pop.
struct ScopeOutcome {
    WGPUPopErrorScopeStatus status = WGPUPopErrorScopeStatus_Error;
    WGPUErrorType type = WGPUErrorType_Unknown;
    std::string message;
};

using webgpu_names::error_type_name;

using ScopeSlot = std::shared_ptr<std::optional<ScopeOutcome>>;

}  // namespace

KernelKey f32_kernel_key(std::string_view builder, std::uint32_t workgroup_size) {
    return KernelKey{identity_of(builder), kF32Element, workgroup_size};
}

// A placeholder is '{', one to nine digits, then '}'. Anything else is copied verbatim, so WGSL
// braces and text such as "{}" or "{x" pass through. With arguments (f32, 0.0, 16), "{2}u" becomes
// "16u". An index with no argument faults.
std::string form_wgsl(std::string_view tmpl, std::initializer_list<TemplateArg> args) {
    const std::vector<const TemplateArg*> by_index = [&] {
        std::vector<const TemplateArg*> v;
        for (const TemplateArg& a : args) v.push_back(&a);
        return v;
    }();
    std::string out;
    out.reserve(tmpl.size() + 64);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{') {
            std::size_t j = i + 1;
            std::size_t index = 0;
            // At most nine digits are read, which keeps the index far from overflowing size_t.
            while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9' && j - i <= 9) {
                index = index * 10 + static_cast<std::size_t>(tmpl[j] - '0');
                ++j;
            }
            if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}') {
                support::fault_unless(index < by_index.size(), "invariant: every template placeholder has an argument");
                out += by_index[index]->text();
                i = j + 1;
                continue;
            }
        }
        out += tmpl[i++];
    }
    return out;
}

ComputePipeline build_pipeline(const GpuDevice& device, std::string_view wgsl, std::string_view label) {
    // Refused, if need be, by its first launch.
    infrastructure::mapping_budget::process_budget().charge(infrastructure::mapping_budget::kPipelineMappings);
    auto slot = std::make_shared<std::optional<ScopeOutcome>>();
    ComputePipeline pipeline;
    WGPUWaitStatus waited = WGPUWaitStatus_Error;
    {
        // The lock covers the push, both creations and the pop, so calls from other threads cannot
        // land in this error scope.
        auto lock = device.lock_layer();
        wgpuDevicePushErrorScope(device.raw_device(), WGPUErrorFilter_Validation);

        WGPUShaderSourceWGSL source{};
        source.chain.sType = WGPUSType_ShaderSourceWGSL;
        source.code = string_view(wgsl);
        WGPUShaderModuleDescriptor module_desc{};
        module_desc.nextInChain = &source.chain;
        module_desc.label = string_view(label);
        const ShaderModule module =
            ShaderModule::adopt(wgpuDeviceCreateShaderModule(device.raw_device(), &module_desc));

        WGPUComputePipelineDescriptor pipeline_desc{};
        pipeline_desc.label = string_view(label);
        pipeline_desc.layout = nullptr;  // derived from the shader
        pipeline_desc.compute.module = module.get();
        pipeline_desc.compute.entryPoint = string_view("main");
        pipeline = ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(device.raw_device(), &pipeline_desc));

        WGPUPopErrorScopeCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_WaitAnyOnly;
        cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* userdata,
                         void*) {
            // Takes back the heap ScopeSlot allocated below and frees it after storing the
            // outcome. The shared slot itself stays alive through the copy held here.
            std::unique_ptr<ScopeSlot> s(static_cast<ScopeSlot*>(userdata));
            **s = ScopeOutcome{status, type, std::string(text_of(message))};
        };
        cb.userdata1 = new ScopeSlot(slot);
        // Blocks until the pop callback has run or the wait reports otherwise.
        waited = device.wait(wgpuDevicePopErrorScope(device.raw_device(), cb));
    }
    // Failing to wait, getting no outcome, or a failed pop are all treated as faults, separate
    // from validation errors.
    if (waited != WGPUWaitStatus_Success || !*slot || (*slot)->status != WGPUPopErrorScopeStatus_Success) {
        support::raise_fault("invariant: pipeline build reports its validation outcome", label);
    }
    const ScopeOutcome& outcome = **slot;
    // A validation error, or a null pipeline without one, faults with the label, the error type
    // and its message.
    if (outcome.type != WGPUErrorType_NoError || !pipeline) {
        support::raise_fault("invariant: WebGPU layer accepts the kernel",
                             support::format("{}: {} error: {}", label, error_type_name(outcome.type), outcome.message));
    }
    return pipeline;
}

}  // namespace tarvok_gpu::application::pipeline
