#pragma once
// WGSL blocks shared by several kernel templates. Each is formed with the
// placeholders of the template it goes into ("{0}", "{3}", ...), so the
// result is itself a template piece with that template's argument order.

#include <string>
#include <string_view>

namespace tarvok_gpu::application::wgsl_fragments {

// A workgroup's shared array `shared_data` of `width` elements, the fold
// `combine` (an expression in lhs and rhs), and tree_fold(lane), which
// leaves in lane 0 the fold of all lanes, pairwise in halving strides. It
// begins with the barrier that publishes each lane's own element.
std::string tree_fold(std::string_view element, std::string_view width, std::string_view combine);

// The uniform block `meta_name` of type `struct_name` of the axis kernels
// (shape, strides and offsets of one rank-2 input and output) at binding 0,
// the input at 1 and the output at 2, and the offsets of (row, col) in each:
// source_offset and dest_offset. The block's word 6 (`identity_bits`) is
// free for a kernel that reads its fold's identity at run time.
std::string axis_bindings(std::string_view element, std::string_view struct_name, std::string_view meta_name);

}  // namespace tarvok_gpu::application::wgsl_fragments
