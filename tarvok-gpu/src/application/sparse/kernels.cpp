// The WGSL of the sparse products, assembled from fragments shared by the
// three kernels.

#include <string>
#include <string_view>

#include "support/format.hpp"
#include "support/run_sums.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/sparse/products.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::sparse {

namespace {

constexpr std::string_view kSpmvMetaStruct = R"(struct SpmvMeta {
    offsets: vec4<u32>,
};
)";

constexpr std::string_view kSpmmMetaStruct = R"(struct SpmmMeta {
    matrix_shape: vec2<u32>,
    b_shape: vec2<u32>,
    b_strides: vec2<i32>,
    offsets: vec2<u32>,
    fence: u32,
};
)";

// Arguments: 0 element type, 1 workgroup size, 3 uniform struct, 4 right
// operand, 5 output. A grid folded into a second dimension continues the
// flat index row by row.
constexpr std::string_view kEntry = R"(
@group(0) @binding(0) var<uniform> sparse_meta: {3};
@group(0) @binding(1) var<storage, read> values: array<{0}>;
@group(0) @binding(2) var<storage, read> indices: array<u32>;
@group(0) @binding(3) var<storage, read> {4}: array<{0}>;
@group(0) @binding(4) var<storage, read_write> {5}: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let flat = workgroup_index(wid, groups) * {1}u + lid.x;
)";

// Arguments: 0 element type, 2 zero literal; then the row's fold. Needs
// `row` and `row_ptr`.
constexpr std::string_view kRowStart = R"(    let begin = indices[row_ptr + row];
    let end = indices[row_ptr + row + 1u];
    var fold = vec3<{0}>({0}({2}));
    )";

// Arguments: 6 the right operand's element for stored entry idx. A long row
// is summed in runs.
const std::string kRowSum =
    std::string(kRowStart) +
    wgsl_fragments::run_loop({"idx", "begin", "end", "1u",
                              support::format("run_first + {}u", support::run_sums::kChainTerms), "values[idx] * {6}",
                              "fold"}) +
    "\n    let acc = run_total(join_run(fold.xy, fold.z));\n";

constexpr std::string_view kSpmvBody = R"(    let row = flat;
    if (row >= arrayLength(&y)) {
        return;
    }
    let row_ptr = sparse_meta.offsets.x;
)";

constexpr std::string_view kSpmmBody = R"(    let rows = sparse_meta.matrix_shape.x;
    let cols = sparse_meta.b_shape.y;
    if (flat >= rows * cols) {
        return;
    }
    let row = flat / cols;
    let col = flat - row * cols;
    let row_ptr = sparse_meta.offsets.y;
)";

std::string kernel(std::string_view meta_struct, std::string_view meta_name, std::string_view fence,
                   std::string_view operand, std::string_view output, std::string_view body,
                   std::string_view element) {
    std::string tmpl(meta_struct);
    tmpl += wgsl_fragments::kWorkgroupIndex;
    tmpl += wgsl_fragments::run_joins(fence);
    tmpl += kEntry;
    tmpl += body;
    tmpl += kRowSum;
    tmpl += "    {5}[flat] = acc;\n}\n";
    return pipeline::form_wgsl(tmpl, {pipeline::kF32Wgsl, kSparseWorkgroupSize, "0.0", meta_name, operand, output,
                                      element});
}

}  // namespace

std::string spmv_wgsl() {
    return kernel(kSpmvMetaStruct, "SpmvMeta", "sparse_meta.offsets.w", "x", "y", kSpmvBody, "x[indices[idx]]");
}

std::string spmm_wgsl() {
    return kernel(kSpmmMetaStruct, "SpmmMeta", "sparse_meta.fence", "b", "c", kSpmmBody,
                  "b[u32(i32(sparse_meta.offsets.x) + i32(indices[idx]) * sparse_meta.b_strides.x + "
                  "i32(col) * sparse_meta.b_strides.y)]");
}

std::string spmm_dense_rhs_wgsl() {
    return kernel(kSpmmMetaStruct, "SpmmMeta", "sparse_meta.fence", "b", "c", kSpmmBody,
                  "b[sparse_meta.offsets.x + indices[idx] * cols + col]");
}

}  // namespace tarvok_gpu::application::sparse
