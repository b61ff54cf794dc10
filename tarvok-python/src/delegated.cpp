// Decompositions of the module computed on the host from one read-back of
// the operand: column-pivoted QR, Hessenberg reduction, full-pivot LU,
// bidiagonalisation and Bunch-Kaufman.

#include "array.hpp"
#include "results.hpp"
#include "tarvok_gpu/application/decomposition/bidiagonal.hpp"

namespace tarvok_python {

namespace {

namespace decomposition = tarvok_gpu::application::decomposition;
using binding::Args;
using binding::Ref;

// The shapes follow the operand; a matrix without columns has U = I.
Ref bidiagonalize(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    const auto [m, n] = require_matrix(a, "bidiagonalize");
    const auto layout = layout_of<2>(a);
    auto out = device_work([&] { return decomposition::bidiagonalize(a.device.gpu, a.buffer, layout); });
    return result_tuple(PyArray{a.device, {m, m}, std::move(out.u)}, PyArray{a.device, {m, n}, std::move(out.b)},
                        PyArray{a.device, {n, n}, std::move(out.v)});
}

constexpr binding::Entry functions[] = {
    binding::function<"bidiagonalize(a)", bidiagonalize,
                      "Bidiagonalization on the GPU: `A = U B Vᵀ` with `B` upper-bidiagonal,\n"
                      "`U`/`V` orthogonal. Returns `(U, B, V)` for `A` of shape `[m, n]`\n"
                      "(`U: [m, m]`, `B: [m, n]`, `V: [n, n]`).">(),
};
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
