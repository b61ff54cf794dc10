/*
 * Builds the WGSL source of the decomposition kernels: a tiled GEMM subtraction, a lower-triangle
 * SYRK update, LU row exchanges followed by a block-row solve, a Householder reflector apply, and
 * a region gather and scatter. Templates with numbered placeholders are filled by
 * pipeline::form_wgsl with the element type, its zero and a tile side or other constants. The
 * Householder source is fixed text. Each function is handed to cached_pipeline by the update and
 * region code.
 */
#include "tarvok_gpu/application/decomposition/shaders.hpp"

#include <string_view>

#include "tarvok_core/domain/product_plan.hpp"
#include "tarvok_gpu/application/decomposition/params.hpp"
#include "tarvok_gpu/application/pipeline.hpp"
#include "tarvok_gpu/application/wgsl_fragments.hpp"

namespace tarvok_gpu::application::decomposition {

namespace {

namespace planning = tarvok_core::domain::planning;

// Arguments: 0 element type, 1 its zero, 2 tile side.
const std::string kGemmTemplate = R"(struct GemmMeta {
    shape: vec4<u32>,
    strides: vec4<u32>,
    offsets: vec4<u32>,
};

@group(0) @binding(0) var<storage, read_write> matrix: array<{0}>;
@group(0) @binding(1) var<uniform> params: GemmMeta;
)" + wgsl_fragments::product_tiles("{0}", "params.shape.w") + R"(
@compute @workgroup_size({2}, {2})
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let m = params.shape.x;
    let n = params.shape.y;
    let k = params.shape.z;
    let row = gid.y;
    let col = gid.x;
    )" + wgsl_fragments::tiled_sum("{0}", "{1}", "matrix[params.offsets.y + row * params.strides.y + a_col]",
                                   "matrix[params.offsets.z + b_row * params.strides.z + col]") + R"(
    if (row < m && col < n) {
        let c = params.offsets.x + row * params.strides.x + col;
        matrix[c] = matrix[c] - sum;
    }
}
)";

// Arguments: 0 element type, 1 its zero, 2 tile side.
const std::string kSyrkTemplate = R"(struct SyrkMeta {
    shape: vec2<u32>,
    strides: vec2<u32>,
    offset: u32,
    panel_cols: u32,
    panel_offset: u32,
    panel_stride: u32,
};

@group(0) @binding(0) var<storage, read_write> trail: array<{0}>;
@group(0) @binding(1) var<uniform> syrk_meta: SyrkMeta;
var<workgroup> panel_row: array<array<{0}, {2}>, {2}>;
)" + wgsl_fragments::tile_count() + R"(
@compute @workgroup_size({2}, {2})
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let rows = syrk_meta.shape.x;
    let cols = syrk_meta.shape.y;
    let k = syrk_meta.panel_cols;
    let col = gid.x;
    let row = gid.y;
    let inside = row < rows && col < cols && col <= row;
    var sum = {0}({1});
    for (var t = 0u; t < tiles(k); t = t + 1u) {
        let panel_col = t * {2}u + lid.x;
        if (row < rows && panel_col < k) {
            panel_row[lid.y][lid.x] = trail[syrk_meta.panel_offset + row * syrk_meta.panel_stride + panel_col];
        } else {
            panel_row[lid.y][lid.x] = {0}({1});
        }
        workgroupBarrier();
        if (inside) {
            for (var i = 0u; i < {2}u; i = i + 1u) {
                let ki = t * {2}u + i;
                if (ki < k) {
                    sum = sum + panel_row[lid.y][i] * trail[syrk_meta.panel_offset + col * syrk_meta.panel_stride + ki];
                }
            }
        }
        workgroupBarrier();
    }
    if (inside) {
        let c = syrk_meta.offset + row * syrk_meta.strides.x + col * syrk_meta.strides.y;
        trail[c] = trail[c] - sum;
    }
}
)";

// One invocation per column outside the panel, the panel's columns skipped.
// Arguments: 0 workgroup size, 1 pivot capacity / 4, 2 pivot capacity.
const std::string kLuExchangeTemplate = std::string(wgsl_fragments::kWorkgroupIndex) + R"(
struct LuExchangeMeta {
    order: u32,
    first: u32,
    width: u32,
    columns: u32,
    pivots: array<vec4<u32>, {1}>,
};

@group(0) @binding(0) var<storage, read_write> matrix: array<f32>;
@group(0) @binding(1) var<uniform> params: LuExchangeMeta;

)" + wgsl_fragments::folded_entry("{0}", "i", true, "params.columns") + R"(
    let n = params.order;
    let first = params.first;
    var col = i;
    if (col >= first) {
        col = col + params.width;
    }
    for (var e = 0u; e < params.width; e = e + 1u) {
        let row = first + e;
        let pivot = params.pivots[e / 4u][e % 4u];
        if (pivot != row) {
            let kept = matrix[row * n + col];
            matrix[row * n + col] = matrix[pivot * n + col];
            matrix[pivot * n + col] = kept;
        }
    }
    if (col < first) {
        return;
    }
    // The column's block row is solved where the invocation holds it.
    var x: array<f32, {2}>;
    for (var l = 0u; l < params.width; l = l + 1u) {
        let row = (first + l) * n;
        var sum = 0.0;
        for (var m = 0u; m < l; m = m + 1u) {
            sum = sum + matrix[row + first + m] * x[m];
        }
        x[l] = matrix[row + col] - sum;
        matrix[row + col] = x[l];
    }
}
)";

// One 256-thread workgroup handles one column, k + reflector_count + workgroup id; for example, k
// 8, 4 reflectors and workgroup 0 give column 12. Reflectors are applied in order j = 0, 1, and so
// on, each over the panel_rows - j rows from row k + j. Each thread sums a strided partial dot,
// and a shared-memory tree halving from 128 reduces it. The column then gets a[r] -= beta * v[r] *
// dot. The barrier after reading sdata[0] keeps sdata from being overwritten before all threads
// have read it. Because the reduction starts at 128, the workgroup size must stay 256.
constexpr std::string_view kHhSource = R"(struct ReflectorMeta {
    vector_offset: u32,
    beta: f32,
};

struct HhMeta {
    panel_rows: u32,
    reflector_count: u32,
    trail_cols: u32,
    matrix_cols: u32,
    k: u32,
};

@group(0) @binding(0) var<storage, read> v_buf: array<f32>;
@group(0) @binding(1) var<storage, read_write> a_buf: array<f32>;
@group(0) @binding(2) var<storage, read> reflector_buf: array<ReflectorMeta>;
@group(0) @binding(3) var<uniform> params: HhMeta;
var<workgroup> sdata: array<f32, 256>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let col = params.k + params.reflector_count + wid.x;
    if (col >= params.matrix_cols) {
        return;
    }
    let t = lid.x;
    for (var j = 0u; j < params.reflector_count; j = j + 1u) {
        let n_rows = params.panel_rows - j;
        let start_row = params.k + j;
        let v_start = reflector_buf[j].vector_offset;
        let beta = reflector_buf[j].beta;
        var partial = 0.0;
        for (var r = t; r < n_rows; r = r + 256u) {
            partial = partial + v_buf[v_start + r] * a_buf[(start_row + r) * params.matrix_cols + col];
        }
        sdata[t] = partial;
        workgroupBarrier();
        for (var s = 128u; s > 0u; s = s >> 1u) {
            if (t < s) {
                sdata[t] = sdata[t] + sdata[t + s];
            }
            workgroupBarrier();
        }
        let dot = sdata[0];
        workgroupBarrier();
        for (var r = t; r < n_rows; r = r + 256u) {
            let at = (start_row + r) * params.matrix_cols + col;
            a_buf[at] = a_buf[at] - beta * v_buf[v_start + r] * dot;
        }
        storageBarrier();
        workgroupBarrier();
    }
}
)";

// One invocation per compact element; the workgroups of a dispatch wider than
// one grid row continue on the next rows. Arguments: 0 and 1 the access mode
// and name of binding 0, 2 and 3 those of binding 1, 4 the copy statement.
const std::string kRegionTemplate = std::string(wgsl_fragments::kWorkgroupIndex) + R"(
struct RegionCopyMeta {
    stride: u32,
    row_start: u32,
    col_start: u32,
    rows: u32,
    cols: u32,
};

@group(0) @binding(0) var<storage, {0}> {1}: array<f32>;
@group(0) @binding(1) var<storage, {2}> {3}: array<f32>;
@group(0) @binding(2) var<uniform> params: RegionCopyMeta;

)" + wgsl_fragments::folded_entry("256", "i", true, "params.rows * params.cols") + R"(
    let r = i / params.cols;
    let c = i % params.cols;
    let m = (params.row_start + r) * params.stride + params.col_start + c;
    {4}
}
)";

}  // namespace

// Fills in f32, its zero and kProductTile. The kernel subtracts A * B from C, with all three read
// from one buffer at the offsets and row strides of GemmMeta, using one kProductTile-square
// workgroup per output tile.
std::string gemm_shader_source() {
    return pipeline::form_wgsl(kGemmTemplate, {pipeline::kF32Wgsl, "0.0", planning::kProductTile});
}

// Pivots sit in a uniform array of vec4<u32>, since uniform array elements need a 16-byte stride;
// pivot e is read at [e / 4][e % 4], so e = 5 is slot 1, lane 1. Each invocation owns one column
// outside the panel: index i below first is column i, otherwise i + width. For example, first 2,
// width 3 and i 4 give column 7. After the row swaps, columns right of the panel are
// forward-substituted through the panel's unit lower block.
std::string lu_exchange_shader_source() {
    return pipeline::form_wgsl(kLuExchangeTemplate, {kLuExchangeWidth, kLuExchangeCapacity / 4, kLuExchangeCapacity});
}

// Only lower-triangle entries (col <= row) of the trailing block subtract the product of panel
// rows row and col. Each tile of the row-side panel is staged in workgroup memory, and every
// invocation, inside or not, takes part in the loads and barriers.
std::string syrk_shader_source() {
    return pipeline::form_wgsl(kSyrkTemplate, {pipeline::kF32Wgsl, "0.0", planning::kProductTile});
}

// Has no placeholders, so its fixed workgroup size of 256 must agree with kHhWidth in the update
// code.
std::string hh_shader_source() { return std::string(kHhSource); }

// Binding 0 is the read-only matrix and binding 1 the writable compact buffer; compact element i
// takes matrix[(row_start + i / cols) * stride + col_start + i % cols]. For example, with cols 3,
// stride 10, row_start 2, col_start 4 and i 5, r = 1, c = 2 and m = 3 * 10 + 6 = 36.
std::string region_gather_shader_source() {
    return pipeline::form_wgsl(kRegionTemplate,
                               {"read", "src_matrix", "read_write", "dst_compact", "dst_compact[i] = src_matrix[m];"});
}

// The same index mapping as the gather, with the access modes swapped so the matrix binding is the
// one written.
std::string region_scatter_shader_source() {
    return pipeline::form_wgsl(kRegionTemplate,
                               {"read_write", "dst_matrix", "read", "src_compact", "dst_matrix[m] = src_compact[i];"});
}

}  // namespace tarvok_gpu::application::decomposition
