#include "tarvok_gpu/application/wgsl_fragments.hpp"

#include "tarvok_core/domain/product_plan.hpp"
#include "support/run_sums.hpp"
#include "tarvok_gpu/application/pipeline.hpp"

namespace tarvok_gpu::application::wgsl_fragments {
namespace {

using tarvok_core::domain::planning::kProductTile;

// Arguments: 0 element type, 1 the fold.
constexpr std::string_view kCombine = R"(fn combine(lhs: {0}, rhs: {0}) -> {0} {
    return {1};
}
)";

// Arguments: 0 element type, 1 width, 2 the combine function.
constexpr std::string_view kTreeFold = R"(var<workgroup> shared_data: array<{0}, {1}>;

{2}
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

// Arguments: 0 element type, 1 struct name, 2 uniform name, 3 further
// fields, 4 further bindings.
constexpr std::string_view kAxisBindings = R"(struct {1} {
    input_shape: vec2<u32>,
    input_strides: vec2<i32>,
    output_strides: vec2<i32>,
    identity_bits: u32,
    fence: u32,
    offsets: vec4<u32>,{3}
};

@group(0) @binding(0) var<uniform> {2}: {1};
@group(0) @binding(1) var<storage, read> input: array<{0}>;
@group(0) @binding(2) var<storage, read_write> output: array<{0}>;{4}

fn source_offset(row: u32, col: u32) -> u32 {
    return u32(i32({2}.offsets.x) + i32(row) * {2}.input_strides.x + i32(col) * {2}.input_strides.y);
}

fn dest_offset(row: u32, col: u32) -> u32 {
    return u32(i32({2}.offsets.y) + i32(row) * {2}.output_strides.x + i32(col) * {2}.output_strides.y);
}
)";

// Arguments: 0 tile side.
constexpr std::string_view kTileCount = R"(fn tiles(extent: u32) -> u32 {
    return (extent + {0}u - 1u) / {0}u;
}
)";

// Arguments: 0 element type, 1 tile side, 2 the tile count function, 3 the
// run joins.
constexpr std::string_view kProductTiles = R"(var<workgroup> tile_a: array<array<{0}, {1}>, {1}>;
var<workgroup> tile_b: array<array<{0}, {1}>, {1}>;

{2}
{3})";

// A long fold goes in runs of float sums; each run's total joins a
// compensated total (sum, carried error), so the error grows with the run,
// not with the fold. The compiler may fold (a + b) - a to b in floats, which
// would drop the carried error: the sums it subtracts pass through an OR
// with a zero it cannot see (argument 0, a u32 read at run time). Past the
// float range the carried error is not a number, and the sum alone stands.
constexpr std::string_view kRunJoins = R"(fn fenced(x: f32) -> f32 {
    return bitcast<f32>(bitcast<u32>(x) | {0});
}

fn join_run(total: vec2<f32>, run: f32) -> vec2<f32> {
    let sum = fenced(total.x + run);
    let taken = fenced(sum - total.x);
    return vec2<f32>(sum, total.y + ((total.x - (sum - taken)) + (run - taken)));
}

fn run_total(total: vec2<f32>) -> f32 {
    if ((bitcast<u32>(total.x) & 0x7f800000u) == 0x7f800000u) {
        return total.x;
    }
    return total.x + total.y;
}
)";

// Arguments: 0 index, 1 first, 2 end, 3 step, 4 the index that begins the
// run after the one taken up at `run_first`, 5 the term at the index, 6 the
// fold. The loop keeps the fold in variables of its own: a vector's
// component written per term costs the software driver a tenth more.
constexpr std::string_view kRunLoop = R"(var runs = {6}.xy;
    var run = {6}.z;
    for (var run_first = {1}; run_first < {2};) {
        let closes = {4};
        let stop = min(closes, {2});
        for (var {0} = run_first; {0} < stop; {0} = {0} + {3}) {
            run = run + {5};
        }
        if (stop == closes) {
            runs = join_run(runs, run);
            run = 0.0;
        }
        run_first = stop;
    }
    {6} = vec3<f32>(runs, run);)";

// Arguments: 0 element type, 1 its zero, 2 tile side, 3 A at (row, a_col),
// 4 B at (b_row, col), 5 tiles per run.
constexpr std::string_view kTiledSum = R"(var runs = vec2<{0}>({0}({1}), {0}({1}));
    var run = {0}({1});
    for (var tile = 0u; tile < tiles(k); tile = tile + 1u) {
        let a_col = tile * {2}u + lid.x;
        if (row < m && a_col < k) {
            tile_a[lid.y][lid.x] = {3};
        } else {
            tile_a[lid.y][lid.x] = {0}({1});
        }
        let b_row = tile * {2}u + lid.y;
        if (b_row < k && col < n) {
            tile_b[lid.y][lid.x] = {4};
        } else {
            tile_b[lid.y][lid.x] = {0}({1});
        }
        workgroupBarrier();
        for (var i = 0u; i < {2}u; i = i + 1u) {
            run = run + tile_a[lid.y][i] * tile_b[i][lid.x];
        }
        workgroupBarrier();
        if (tile % {5}u == {5}u - 1u) {
            runs = join_run(runs, run);
            run = {0}({1});
        }
    }
    let sum = run_total(join_run(runs, run));)";

// Arguments: 0 workgroup size, 1 index name, 2 its scaling to an invocation
// (or nothing), 3 the count.
constexpr std::string_view kFoldedEntry = R"(@compute @workgroup_size({0})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let {1} = workgroup_index(wid, groups){2};
    if ({1} >= {3}) {
        return;
    }
)";

}  // namespace

const std::string_view kWorkgroupIndex = R"(fn workgroup_index(wid: vec3<u32>, groups: vec3<u32>) -> u32 {
    return wid.x + wid.y * groups.x;
}
)";

std::string combine(std::string_view element, std::string_view expression) {
    return pipeline::form_wgsl(kCombine, {element, expression});
}

std::string tree_fold(std::string_view element, std::string_view width, std::string_view combine_expression) {
    const std::string fold = combine(element, combine_expression);
    return pipeline::form_wgsl(kTreeFold, {element, width, std::string_view(fold)});
}

std::string folded_entry(std::string_view workgroup_size, std::string_view index, bool per_invocation,
                         std::string_view count) {
    const std::string scaling = per_invocation ? " * " + std::string(workgroup_size) + "u + lid.x" : "";
    return pipeline::form_wgsl(kFoldedEntry, {workgroup_size, index, std::string_view(scaling), count});
}

std::string axis_bindings(std::string_view element, std::string_view struct_name, std::string_view meta_name,
                          bool segmented) {
    const std::string_view fields = segmented ? "\n    segment: vec4<u32>," : "";
    const std::string carry =
        segmented ? pipeline::form_wgsl("\n@group(0) @binding(3) var<storage, read_write> carry: array<{0}>;", {element})
                  : std::string();
    return pipeline::form_wgsl(kAxisBindings, {element, struct_name, meta_name, fields, std::string_view(carry)});
}

std::string tile_count() { return pipeline::form_wgsl(kTileCount, {kProductTile}); }

std::string run_joins(std::string_view fence) { return pipeline::form_wgsl(kRunJoins, {fence}); }

std::string run_loop(const RunLoop& loop) {
    return pipeline::form_wgsl(kRunLoop,
                               {loop.index, loop.first, loop.end, loop.step, loop.closes, loop.term, loop.fold});
}

std::string product_tiles(std::string_view element, std::string_view fence) {
    const std::string count = tile_count();
    const std::string joins = run_joins(fence);
    return pipeline::form_wgsl(kProductTiles,
                               {element, kProductTile, std::string_view(count), std::string_view(joins)});
}

std::string tiled_sum(std::string_view element, std::string_view zero, std::string_view a_element,
                      std::string_view b_element) {
    static_assert(support::run_sums::kChainTerms % kProductTile == 0);
    return pipeline::form_wgsl(kTiledSum, {element, zero, kProductTile, a_element, b_element,
                                           support::run_sums::kChainTerms / kProductTile});
}

}  // namespace tarvok_gpu::application::wgsl_fragments
