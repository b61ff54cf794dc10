// Whole-array and axis reductions and the norms of Array, and the module's
// reduction functions.

#include <string_view>

#include "array.hpp"
#include "module.hpp"
#include "tarvok_core/domain/axis_plan.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/elementwise/scalar.hpp"
#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "tarvok_gpu/application/reduction/axis.hpp"
#include "tarvok_gpu/application/reduction/prepared.hpp"

namespace tarvok_python {

namespace {

namespace ops = tarvok_core::domain::ops;
namespace axis_reduction = tarvok_gpu::application::reduction;
namespace maps = tarvok_gpu::application::linalg::map_reduction;
namespace planning = tarvok_core::domain::planning;
using binding::Args;
using binding::Ref;
using tarvok_gpu::application::elementwise::scalar::scalar_elementwise;
using tarvok_gpu::application::reduction::prepared::reduction_with_width;
using tarvok_gpu::infrastructure::GpuDevice;

// Over every element, whatever the rank.
template <class Op>
Ref reduce_all(const PyArray& a) {
    // Every reduction runs inside array_from_work, which wraps the computed buffer as a new Array
    // on the operand's device. Whole-array reductions and norms give shape {1}, and axis
    // reductions give a 1-D result. The Kind tags select the axis path at compile time: SumAxis
    // reduces directly, MeanAxis writes into a zeroed buffer, and MinAxis and MaxAxis supply their
    // op. Norms dispatch on rank to a 1-D or 2-D layout, and the method and function wrappers
    // adapt one body to either calling form.
    return array_from_work(
        a, {1}, [&](const GpuDevice& gpu) { return reduction_with_width<Op>(gpu, a.buffer, kBlockWidth); });
}

// sum * f32(1 / f32(n)): an empty array gives 0 * inf = NaN.
Ref mean(const PyArray& a) {
    // The factor is computed on the host from the element count, so a [2, 3] array is scaled by
    // 1/6.
    const float factor = 1.0f / static_cast<float>(a.buffer.len);
    return array_from_work(a, {1}, [&](const GpuDevice& gpu) -> backend::TarvokResult<backend::BackendBuffer> {
        SUPPORT_TRY(const backend::BackendBuffer sum, reduction_with_width<ops::SumOp>(gpu, a.buffer, kBlockWidth));
        // The sum stays on the device; scaling it is a second kernel on the one-element buffer.
        return scalar_elementwise<ops::MulOp>(gpu, sum, factor);
    });
}

// SumAxis and MeanAxis carry no Op, because axis_reduce handles both by their type, not through
// Kind::Op.
struct SumAxis {
    static constexpr std::string_view name = "sum_axis";
};
struct MeanAxis {
    static constexpr std::string_view name = "mean_axis";
};
struct MinAxis {
    static constexpr std::string_view name = "min_axis";
    using Op = ops::MinOp;
};
struct MaxAxis {
    static constexpr std::string_view name = "max_axis";
    using Op = ops::MaxOp;
};

// The reduced axis is removed from the result's shape.
template <class Kind>
Ref axis_reduce(PyObject* self, const Args<1>& args) {
    const PyArray& a = self_array(self);
    const std::uint64_t axis = binding::to_u64(args[0]);
    // require_axis_2d returns the two extents. A [2, 3] array gives a result of length 3 for axis
    // 0 and length 2 for axis 1.
    const auto [rows, columns] = require_axis_2d(a.shape, Kind::name, axis);
    const auto layout = layout_of<2>(a);
    return array_from_work(
        a, {axis == 0 ? columns : rows}, [&](const GpuDevice& gpu) -> backend::TarvokResult<backend::BackendBuffer> {
            if constexpr (std::is_same_v<Kind, SumAxis>) {
                // An empty axis sums to 0.
                return axis_reduction::reduce_axis<ops::SumOp>(gpu, a.buffer, layout, axis, kBlockWidth);
            } else {
                // Min, max and mean reject an empty axis, such as axis 0 of [0, 3], before
                // allocating; only the sum accepts one.
                SUPPORT_TRY_VOID(axis_reduction::reject_empty_axis(layout.shape[axis], Kind::name, axis));
                if constexpr (std::is_same_v<Kind, MeanAxis>) {
                    // The kernel's output keeps the reduced axis as extent 1, so [2, 3] on axis 0
                    // gives [1, 3]. It has the same element count as the 1-D shape {3} the Array
                    // gets.
                    auto out_shape = layout.shape;
                    out_shape[axis] = 1;
                    auto out_layout = pellam::domain::layout::c_contiguous(out_shape);
                    // A failure to build the output layout becomes a backend error rather than a
                    // Python exception, because this code runs inside the work lambda.
                    if (!out_layout) return support::err(planning::map_layout_err(out_layout.error()));
                    SUPPORT_TRY(backend::BackendBuffer out, gpu.alloc_zeroed<float>(out_shape[0] * out_shape[1]));
                    SUPPORT_TRY_VOID(
                        axis_reduction::mean_axis_into(gpu, a.buffer, layout, axis, out, *out_layout, kBlockWidth));
                    return out;
                } else {
                    return axis_reduction::reduce_axis<typename Kind::Op>(gpu, a.buffer, layout, axis, kBlockWidth);
                }
            }
        });
}

// The map-reduction for the operand's rank, given the operand's layout.
template <std::size_t N, class Run>
Ref norm_of_rank(const PyArray& a, const Run& run) {
    const auto layout = layout_of<N>(a);
    return array_from_work(a, {1}, [&](const GpuDevice& gpu) { return run(gpu, layout); });
}

template <class Run>
Ref norm(const PyArray& a, const Run& run) {
    // Ranks 1 and 2 each get their own layout type; any other rank raises before device work.
    if (a.shape.size() == 1) return norm_of_rank<1>(a, run);
    if (a.shape.size() == 2) return norm_of_rank<2>(a, run);
    binding::raise(PyExc_ValueError, "norm only supports 1D or 2D arrays");
}

// The L1 and maximum norms read the operand as both sides of the map.
template <class Op>
Ref norm_mapped(const PyArray& a) {
    return norm(a, [&](const GpuDevice& gpu, const auto& layout) {
        // The operand is passed as both sides of the map.
        return maps::map_reduction<Op>(gpu, a.buffer, layout, a.buffer, layout);
    });
}

Ref norm_l2(const PyArray& a) {
    return norm(a, [&](const GpuDevice& gpu, const auto& layout) { return maps::norm_l2(gpu, a.buffer, layout); });
}

template <Ref (*Body)(const PyArray&)>
Ref method(PyObject* self) {
    return Body(self_array(self));
}

template <Ref (*Body)(const PyArray&)>
Ref function(PyObject*, const Args<1>& args) {
    return Body(as_array(args[0]));
}

// Each alias names one template instance, so it can be passed as a function-pointer template
// argument to method and function.
constexpr auto sum = reduce_all<ops::SumOp>;
constexpr auto min = reduce_all<ops::MinOp>;
constexpr auto max = reduce_all<ops::MaxOp>;
constexpr auto norm_l1 = norm_mapped<maps::NormL1Op>;
constexpr auto norm_max = norm_mapped<maps::NormMaxOp>;

constexpr binding::Entry methods[] = {
    binding::method<"sum($self)", method<sum>>(),
    binding::method<"min($self)", method<min>>(),
    binding::method<"max($self)", method<max>>(),
    binding::method<"mean($self)", method<mean>>(),
    binding::method<"sum_axis($self, axis)", axis_reduce<SumAxis>,
                    "Sum along `axis` (0 or 1); the reduced axis is removed (1-D result).">(),
    binding::method<"mean_axis($self, axis)", axis_reduce<MeanAxis>,
                    "Mean along `axis` (0 or 1); the reduced axis is removed (1-D result).">(),
    binding::method<"min_axis($self, axis)", axis_reduce<MinAxis>,
                    "Minimum along `axis` (0 or 1); the reduced axis is removed (1-D result).">(),
    binding::method<"max_axis($self, axis)", axis_reduce<MaxAxis>,
                    "Maximum along `axis` (0 or 1); the reduced axis is removed (1-D result).">(),
    binding::method<"norm_l1($self)", method<norm_l1>>(),
    binding::method<"norm_l2($self)", method<norm_l2>>(),
    binding::method<"norm_max($self)", method<norm_max>>(),
};
// Position of "reduction" in table_order, which gives ordinal 8, the last table.
binding::MethodTable table{&array_class, table_ordinal("reduction"), methods, {}};
const binding::Submit submit_table{table};

// The axis reductions are Array methods only and have no module-function form.
constexpr binding::Entry functions[] = {
    binding::function<"sum(a)", function<sum>>(),         binding::function<"min(a)", function<min>>(),
    binding::function<"max(a)", function<max>>(),         binding::function<"mean(a)", function<mean>>(),
    binding::function<"norm_l1(a)", function<norm_l1>>(), binding::function<"norm_l2(a)", function<norm_l2>>(),
    binding::function<"norm_max(a)", function<norm_max>>(),
};
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
