#pragma once
// WGSL blocks shared by several kernel templates. Each is formed with the
// placeholders of the template it goes into ("{0}", "{3}", ...), so the
// result is itself a template piece with that template's argument order.

#include <string>
#include <string_view>

namespace tarvok_gpu::application::wgsl_fragments {

// fn combine(lhs, rhs): the fold of a reduction or scan, `expression` in lhs
// and rhs.
std::string combine(std::string_view element, std::string_view expression);

// A workgroup's shared array `shared_data` of `width` elements, the fold
// `combine` (an expression in lhs and rhs), and tree_fold(lane), which
// leaves in lane 0 the fold of all lanes, pairwise in halving strides. It
// begins with the barrier that publishes each lane's own element.
std::string tree_fold(std::string_view element, std::string_view width, std::string_view combine);

// fn workgroup_index(wid, groups): the linear index of a workgroup in a
// one-dimensional launch folded into rows of the grid's width. The groups
// past the end of the last row are the kernel's to retire.
extern const std::string_view kWorkgroupIndex;

// The entry point of a kernel launched over a folded grid, `workgroup_size`
// invocations wide, up to its first statement of its own: `index`, the
// workgroup's linear index (with `per_invocation`, the invocation's), and the
// return of everything at or past `count`, the surplus of the last row among
// it. The module holds kWorkgroupIndex.
std::string folded_entry(std::string_view workgroup_size, std::string_view index, bool per_invocation,
                         std::string_view count);

// The uniform block `meta_name` of type `struct_name` of the axis kernels
// (shape, strides and offsets of one rank-2 input and output) at binding 0,
// the input at 1 and the output at 2, and the offsets of (row, col) in each:
// source_offset and dest_offset. The block's word 6 (`identity_bits`) is
// free for a kernel that reads its fold's identity at run time; word 7
// (`fence`) is always zero, the fence of run joins. A
// `segmented` kernel, which takes each line a segment at a time, also has the
// block's `segment` (first and end position along the line, phase) and the
// values its lines carry between segments, `carry`, at binding 3.
std::string axis_bindings(std::string_view element, std::string_view struct_name, std::string_view meta_name,
                          bool segmented = false);

// fn tiles(extent): the tiles of kProductTile covering an extent.
std::string tile_count();
// fn join_run(total, run) and fn run_total(total): a long f32 fold taken in
// runs of float sums, each run's sum joined to `total` (vec2<f32>: the sum
// and its carried error, from zeros), and the joined result. A fold of one
// run returns that run's sum to the bit. `fence` is a u32 expression that is
// zero at run time but unknown to the compiler; it keeps the carried error
// from being folded away.
std::string run_joins(std::string_view fence);

// A fold in runs over index = first, first + step, ... below end: `fold`
// names a vec3<f32> variable (total, carried error, the open run) to which
// the statements add each `term` (an expression in the index); the run
// taken up at index `run_first` closes before `closes` (an expression in
// run_first: the index that begins the next run) and joins the total. The
// fold may come in with an open run, as a carried one resumes; its result
// is run_total(join_run(fold.xy, fold.z)). Each run is a loop of its own
// inside the loop of runs, so a term costs what it costs in a plain loop; a
// test per term for the end of a run cost the software driver 3 to 38 %
// more instructions.
struct RunLoop {
    std::string_view index;
    std::string_view first;
    std::string_view end;
    std::string_view step;
    std::string_view closes;
    std::string_view term;
    std::string_view fold;
};
std::string run_loop(const RunLoop& loop);

// The square tiles of the tiled products, kProductTile on a side, for a
// workgroup of that shape: the shared tiles `tile_a` and `tile_b`, tiles(),
// and the run joins of tiled_sum, fenced by `fence`.
std::string product_tiles(std::string_view element, std::string_view fence);
// The statements that leave in `sum` (declared by them) row `row` of A times
// column `col` of B, m x k times k x n, a tile of k at a time, every
// invocation of the workgroup taking part. Runs of support::run_sums'
// kChainTerms terms are summed in float and joined by join_run, so k within
// one run gives the plain float sum's bits. `a_element` reads A at (row,
// a_col), `b_element` reads B at (b_row, col); `lid` is the local invocation.
std::string tiled_sum(std::string_view element, std::string_view zero, std::string_view a_element,
                      std::string_view b_element);

}  // namespace tarvok_gpu::application::wgsl_fragments
