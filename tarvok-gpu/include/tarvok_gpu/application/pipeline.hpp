#pragma once
// Compute pipelines: WGSL formed from templates, compiled once per device and
// kernel key and kept in the device's cache.

#include <webgpu/webgpu_api.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/fault.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/cache.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"
#include "tarvok_gpu/infrastructure/handle.hpp"

namespace tarvok_gpu::application::pipeline {

using infrastructure::GpuDevice;
using infrastructure::cache::Identity;
using infrastructure::cache::identity_of;
using infrastructure::cache::KernelKey;
using infrastructure::handle::ComputePipeline;
using tarvok_core::domain::error::TarvokResult;

// The element identity of 32-bit floats, the only element type of the kernels.
inline constexpr Identity kF32Element = identity_of("f32");
inline constexpr std::string_view kF32Wgsl = "f32";

// The key of a float kernel whose builder is named `builder` (family and
// variant, for example "unary/SqrtOp").
KernelKey f32_kernel_key(std::string_view builder, std::uint32_t workgroup_size);

// The key of family `Family`'s builder for the operation marker Op, formed
// once per program.
template <const std::string_view& Family, class Op, std::uint32_t Width>
const KernelKey& op_kernel_key() {
    static const KernelKey key = f32_kernel_key(std::string(Family) + "/" + std::string(Op::name), Width);
    return key;
}

// One template argument: a text as it is, an integer in decimal.
class TemplateArg {
public:
    TemplateArg(std::string_view text) : text_(text) {}
    TemplateArg(const char* text) : text_(text) {}
    template <std::integral I>
    TemplateArg(I value) : text_(std::to_string(value)) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Replaces every "{n}" (n a decimal index from 0) with argument n; every other
// character, WGSL's own braces included, is copied. An index without an
// argument is a broken invariant of the template's caller.
std::string form_wgsl(std::string_view tmpl, std::initializer_list<TemplateArg> args);

// Compiles WGSL into a pipeline (automatic layout, entry point "main") inside
// a validation error scope. A text or pipeline the layer rejects raises the
// internal fault with the layer's message. Builds on different WebGPU devices
// run at once: what they share lives in the driver, which locks it itself
// (cmake/tsan.supp says why the thread sanitizer cannot see that lock).
ComputePipeline build_pipeline(const GpuDevice& device, std::string_view wgsl, std::string_view label);

// The device's pipeline for `key`, built from `builder()` (a callable giving
// the WGSL text) on the first launch. Concurrent first launches build once;
// a build that raises leaves the entry empty for the next launch.
template <class Builder>
ComputePipeline cached_pipeline(const GpuDevice& device, const KernelKey& key, std::string_view label,
                                Builder&& builder) {
    auto cell = device.pipeline_cache().get_or_insert_with(
        key, [] { return std::make_shared<infrastructure::cache::PipelineCell>(); });
    if (!cell) support::raise_fault("invariant: pipeline cache is not poisoned", cell.error().debug());
    return cell.value()->get_or_build([&] { return build_pipeline(device, builder(), label); });
}

}  // namespace tarvok_gpu::application::pipeline
