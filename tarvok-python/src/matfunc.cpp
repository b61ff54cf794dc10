// Matrix functions of Array. The table's other entries (det, matexp,
// matrix_rank, pinv) come with the host linear-algebra bindings and take
// their places around matpow.

#include "array.hpp"
#include "module.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"

namespace tarvok_python {

namespace {

using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// The exponent is converted before self is looked at.
Ref matpow(PyObject* self, const Args<1>& args) {
    const std::uint32_t exponent = binding::to_u32(args[0]);
    const PyArray& a = self_array(self);
    a.require_square("matpow");
    const auto layout = layout_of<2>(a);
    return array_from_work(a, [&](const GpuDevice& gpu) {
        return tarvok_gpu::application::linalg::matpow(gpu, a.buffer, layout, exponent);
    });
}

constexpr binding::Entry methods[] = {
    binding::method<"matpow($self, exponent)", matpow, "Integer matrix power `A**exponent` of a square matrix.">(),
};
binding::MethodTable table{&array_class, kMatfuncTable, methods, {}};
const binding::Submit submit_table{table};

}  // namespace

}  // namespace tarvok_python
