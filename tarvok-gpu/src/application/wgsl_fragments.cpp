#include "tarvok_gpu/application/wgsl_fragments.hpp"

#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::wgsl_fragments {
namespace {

// Arguments: 0 element type, 1 width, 2 combine.
constexpr std::string_view kTreeFold = R"(var<workgroup> shared_data: array<{0}, {1}>;

fn combine(lhs: {0}, rhs: {0}) -> {0} {
    return {2};
}

fn tree_fold(lane: u32) {
    workgroupBarrier();
    for (var stride = {1}u / 2u; stride > 0u; stride = stride / 2u) {
        if (lane < stride) {
            shared_data[lane] = combine(shared_data[lane], shared_data[lane + stride]);
        }
        workgroupBarrier();
    }
}
)";

// Arguments: 0 element type, 1 struct name, 2 uniform name.
constexpr std::string_view kAxisBindings = R"(struct {1} {
    input_shape: vec2<u32>,
    input_strides: vec2<i32>,
    output_strides: vec2<i32>,
    identity_bits: u32,
    offsets: vec4<u32>,
};

@group(0) @binding(0) var<uniform> {2}: {1};
@group(0) @binding(1) var<storage, read> input: array<{0}>;
@group(0) @binding(2) var<storage, read_write> output: array<{0}>;

fn source_offset(row: u32, col: u32) -> u32 {
    return u32(i32({2}.offsets.x) + i32(row) * {2}.input_strides.x + i32(col) * {2}.input_strides.y);
}

fn dest_offset(row: u32, col: u32) -> u32 {
    return u32(i32({2}.offsets.y) + i32(row) * {2}.output_strides.x + i32(col) * {2}.output_strides.y);
}
)";

}  // namespace

std::string tree_fold(std::string_view element, std::string_view width, std::string_view combine) {
    return pipeline::form_wgsl(kTreeFold, {element, width, combine});
}

std::string axis_bindings(std::string_view element, std::string_view struct_name, std::string_view meta_name) {
    return pipeline::form_wgsl(kAxisBindings, {element, struct_name, meta_name});
}

}  // namespace tarvok_gpu::application::wgsl_fragments
