// Products of Array: matrix, dot, trace, Kronecker and batched products, and
// the module's product functions. A 1-D operand is never promoted to a row or
// column, and batches of 1 do not broadcast here.

#include <string_view>

#include "array.hpp"
#include "module.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/application/linalg/map_reduction.hpp"
#include "tarvok_gpu/application/linalg/products.hpp"

namespace tarvok_python {

namespace {

namespace linalg = tarvok_gpu::application::linalg;
using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// Checks the rank and extents of Array operands on the host, then passes their buffers and
// row-major layouts to a GPU product kernel through array_from_work, which returns a new Array of
// the shape computed here. Any bad rank or extent raises ValueError before device work starts.
// Binary methods take self as the left operand, and module functions take both operands from their
// arguments. matmul, dot and trace are registered both as Array methods and as module functions,
// while kron and batched_matmul are methods only.
void require_rank(const PyArray& a, const PyArray& b, std::size_t rank, std::string_view message) {
    if (a.shape.size() != rank || b.shape.size() != rank) binding::raise(PyExc_ValueError, std::string(message));
}

// Declared noreturn, so in each caller the product call after this check runs only when the shapes
// agree.
[[noreturn]] void shape_mismatch(std::string_view operation, const PyArray& a, const PyArray& b) {
    binding::raise(PyExc_ValueError, support::format("{} shape mismatch: {} vs {}", operation,
                                                     support::display_list(a.shape), support::display_list(b.shape)));
}

// Runs `product` over both operands' row-major layouts of rank N.
template <std::size_t N, auto Product>
Ref product(const PyArray& a, const PyArray& b, std::vector<std::uint64_t> shape) {
    // The device check runs first, so operands on different devices fail before any layout is
    // built. The layouts are locals captured by reference in the work lambda, and they live until
    // array_from_work returns.
    require_same_device(a, b);
    const auto a_layout = layout_of<N>(a);
    const auto b_layout = layout_of<N>(b);
    return array_from_work(a, std::move(shape), [&](const GpuDevice& gpu) {
        return Product(gpu, a.buffer, a_layout, b.buffer, b_layout);
    });
}

Ref matmul(const PyArray& a, const PyArray& b) {
    require_rank(a, b, 2, "matmul requires 2D arrays");
    // [m, k] times [k, n] gives [m, n]: [2, 3] with [3, 4] gives [2, 4], while [2, 3] with [4, 3]
    // raises.
    if (a.shape[1] != b.shape[0]) shape_mismatch("matmul", a, b);
    return product<2, linalg::matmul>(a, b, {a.shape[0], b.shape[1]});
}

Ref dot(const PyArray& a, const PyArray& b) {
    require_rank(a, b, 1, "dot requires 1D arrays");
    if (a.shape != b.shape) shape_mismatch("dot", a, b);
    // Both vectors must have the same length, for example [5] with [5]. The result is a length-1
    // array, not a Python float.
    return product<1, linalg::map_reduction::dot>(a, b, {1});
}

Ref trace(const PyArray& a) {
    if (a.shape.size() != 2) binding::raise(PyExc_ValueError, "trace requires a 2D array");
    // A [2, 3] operand passes the rank check but is refused here.
    if (a.shape[0] != a.shape[1]) binding::raise(PyExc_ValueError, "trace requires a square matrix");
    const auto layout = layout_of<2>(a);
    return array_from_work(
        a, {1}, [&](const GpuDevice& gpu) { return linalg::map_reduction::trace(gpu, a.buffer, layout); });
}

// The kernel refuses extents whose products overflow, so the shape's
// wrapping products are used only when it succeeds.
Ref kron(const PyArray& a, const PyArray& b) {
    require_rank(a, b, 2, "kron requires 2D arrays");
    // Only the rank is checked, because any pair of 2-D shapes has a Kronecker product: [2, 3]
    // with [4, 5] gives [8, 15].
    return product<2, linalg::kron>(a, b, {a.shape[0] * b.shape[0], a.shape[1] * b.shape[1]});
}

Ref batched_matmul(const PyArray& a, const PyArray& b) {
    require_rank(a, b, 3, "batched_matmul requires 3D arrays [batch, m, k]");
    // Batch sizes must be equal and the inner extents must agree: [4, 2, 3] with [4, 3, 5] gives
    // [4, 2, 5], while [1, 2, 3] with [4, 3, 5] raises.
    if (a.shape[0] != b.shape[0] || a.shape[2] != b.shape[1]) shape_mismatch("batched_matmul", a, b);
    return product<3, linalg::batched_matmul>(a, b, {a.shape[0], a.shape[1], b.shape[2]});
}

template <Ref (*Body)(const PyArray&, const PyArray&)>
Ref binary_method(PyObject* self, const Args<1>& args) {
    return Body(self_array(self), as_array(args[0]));
}

template <Ref (*Body)(const PyArray&, const PyArray&)>
Ref binary_function(PyObject*, const Args<2>& args) {
    // Binding `a` first fixes the order of conversion. A bad first argument raises before the
    // second is looked at, which passing both calls as arguments would not guarantee.
    const PyArray& a = as_array(args[0]);
    return Body(a, as_array(args[1]));
}

Ref trace_method(PyObject* self) { return trace(self_array(self)); }

Ref trace_function(PyObject*, const Args<1>& args) { return trace(as_array(args[0])); }

constexpr binding::Entry methods[] = {
    binding::method<"matmul($self, other)", binary_method<matmul>>(),
    binding::method<"dot($self, other)", binary_method<dot>>(),
    binding::method<"trace($self)", trace_method>(),
    binding::method<"kron($self, other)", binary_method<kron>,
                    "Kronecker product `kron(self, other)` of two 2-D arrays.">(),
    binding::method<"batched_matmul($self, other)", binary_method<batched_matmul>,
                    "Batched matrix multiply: `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`.">(),
};
// Joins Array's methods at the position of "linalg" in table_order, which gives ordinal 5.
binding::MethodTable table{&array_class, table_ordinal("linalg"), methods, {}};
const binding::Submit submit_table{table};

constexpr binding::Entry functions[] = {
    binding::function<"matmul(a, b)", binary_function<matmul>>(),
    binding::function<"dot(a, b)", binary_function<dot>>(),
    binding::function<"trace(a)", trace_function>(),
};
// Only matmul, dot and trace become module functions; they match the names in registration_order.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
