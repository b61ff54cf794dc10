// Matrix functions of Array and of the module: determinant, exponential,
// integer power, rank and pseudo-inverse. All but the power are computed on
// the host from one read-back of the operand.

#include "array.hpp"
#include "module.hpp"
#include "tarvok_gpu/application/linalg/matrix_functions.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"
#include "tarvok_gpu/application/linalg/rank.hpp"

namespace tarvok_python {

namespace {

namespace linalg = tarvok_gpu::application::linalg;
using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// Tolerance 0: every column that does not vanish exactly is a pivot.
Ref det(PyObject* self) {
    // Each function checks the operand's shape on the host, then runs a linalg routine on the GPU
    // inside array_from_work, which wraps the result buffer as a new Array of the shape given.
    // matrix_rank instead returns a host count through device_work, as a Python int. Method and
    // function forms validate differently: methods call require_square or raise inline, while
    // functions use require_square_matrix or require_matrix. det, matpow and matrix_rank are
    // methods only, and matexp and pinv are also module functions.
    const PyArray& a = self_array(self);
    a.require_square("det");
    const auto layout = layout_of<2>(a);
    return array_from_work(a, {1}, [&](const GpuDevice& gpu) -> backend::TarvokResult<backend::BackendBuffer> {
        // The routine computes several properties at once; only the determinant buffer is moved
        // out, and any error returns early through SUPPORT_TRY.
        SUPPORT_TRY(linalg::MatrixProperties properties,
                    linalg::matrix_properties_with_tolerance(gpu, a.buffer, layout, 0.0f));
        return std::move(properties.determinant);
    });
}

Ref matexp_of(const PyArray& a, std::uint64_t n) {
    const auto layout = layout_of<2>(a);
    // `n` is the value returned by the caller's square check, and it serves as both extents of the
    // result.
    return array_from_work(a, {n, n}, [&](const GpuDevice& gpu) { return linalg::matexp(gpu, a.buffer, layout); });
}

Ref matexp_method(PyObject* self) {
    const PyArray& a = self_array(self);
    return matexp_of(a, a.require_square("matexp"));
}

Ref matexp_function(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    return matexp_of(a, require_square_matrix(a, "matexp"));
}

// The exponent is converted before self is looked at.
Ref matpow(PyObject* self, const Args<1>& args) {
    const std::uint32_t exponent = binding::to_u32(args[0]);
    const PyArray& a = self_array(self);
    a.require_square("matpow");
    const auto layout = layout_of<2>(a);
    return array_from_work(a, [&](const GpuDevice& gpu) { return linalg::matpow(gpu, a.buffer, layout, exponent); });
}

// The rank that float32 rounding can tell: singular values above
// σmax · max(m, n) · ε.
Ref matrix_rank(PyObject* self) {
    const PyArray& a = self_array(self);
    // Only the rank is checked, so a non-square matrix such as [3, 5] is accepted.
    if (a.shape.size() != 2) binding::raise(PyExc_ValueError, "matrix_rank requires a 2D array");
    const auto layout = layout_of<2>(a);
    // The work yields a host size_t, not a buffer, so no Array is built. binding::check raises if
    // the int cannot be created.
    const std::size_t rank = device_work([&] { return linalg::matrix_rank(a.device.gpu(), a.buffer, layout); });
    return binding::check(PyLong_FromSize_t(rank));
}

Ref pinv_of(const PyArray& a) {
    const auto layout = layout_of<2>(a);
    // The result has the transposed shape: a [3, 5] operand gives a [5, 3] pseudo-inverse.
    return array_from_work(a, {a.shape[1], a.shape[0]},
                           [&](const GpuDevice& gpu) { return linalg::pinv(gpu, a.buffer, layout); });
}

Ref pinv_method(PyObject* self) {
    const PyArray& a = self_array(self);
    if (a.shape.size() != 2) binding::raise(PyExc_ValueError, "pinv requires a 2D array");
    return pinv_of(a);
}

Ref pinv_function(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    // The function form uses the shared 2-D check, while the method raises its own message.
    require_matrix(a, "pinv");
    return pinv_of(a);
}

constexpr binding::Entry methods[] = {
    binding::method<"det($self)", det, "Determinant of a square matrix (returned as a length-1 array).">(),
    binding::method<"matexp($self)", matexp_method, "Matrix exponential `expm(A)` of a square matrix.">(),
    binding::method<"matpow($self, exponent)", matpow, "Integer matrix power `A**exponent` of a square matrix.">(),
    binding::method<"matrix_rank($self)", matrix_rank,
                    "Numerical rank of a 2-D matrix (default tolerance), returned as an int.">(),
    binding::method<"pinv($self)", pinv_method,
                    "Moore-Penrose pseudo-inverse of a 2-D matrix (shape `[cols, rows]`).">(),
};
// Position of "matfunc" in table_order, which gives ordinal 7.
binding::MethodTable table{&array_class, table_ordinal("matfunc"), methods, {}};
const binding::Submit submit_table{table};

constexpr binding::Entry functions[] = {
    binding::function<"matexp(a)", matexp_function>(),
    binding::function<"pinv(a)", pinv_function>(),
};
// Only matexp and pinv are module functions; det, matpow and matrix_rank are Array methods only.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
