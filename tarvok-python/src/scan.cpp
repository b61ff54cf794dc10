// The cumulative sum of Array along one axis of a matrix.

#include "array.hpp"
#include "module.hpp"
#include "tarvok_core/domain/ops.hpp"
#include "tarvok_gpu/application/scan.hpp"

namespace tarvok_python {

namespace {

using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// Reads the axis, uses require_axis_2d to check that the array is 2-D and that the axis is 0 or 1,
// then runs the CumSumOp scan along that axis on the GPU through array_from_work. No shape is
// passed to array_from_work; the scan's result is wrapped as the new Array. cumsum is an Array
// method only, with no module-function form.
Ref cumsum(PyObject* self, const Args<1>& args) {
    const PyArray& a = self_array(self);
    const std::uint64_t axis = binding::to_u64(args[0]);
    require_axis_2d(a.shape, "cumsum", axis);
    const auto layout = layout_of<2>(a);
    return array_from_work(a, [&](const GpuDevice& gpu) {
        return tarvok_gpu::application::scan::scan_axis<tarvok_core::domain::ops::CumSumOp>(gpu, a.buffer, layout, axis,
                                                                                          false, kBlockWidth);
    });
}

constexpr binding::Entry methods[] = {
    binding::method<"cumsum($self, axis)", cumsum,
                    "Cumulative sum along `axis` (0 or 1); output keeps the input shape.">(),
};
// Position of "scan" in table_order, which gives ordinal 3.
binding::MethodTable table{&array_class, table_ordinal("scan"), methods, {}};
const binding::Submit submit_table{table};

}  // namespace

}  // namespace tarvok_python
