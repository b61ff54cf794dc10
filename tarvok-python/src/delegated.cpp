// Decompositions of the module computed on the host from one read-back of
// the operand: column-pivoted QR, Hessenberg reduction, full-pivot LU,
// bidiagonalisation and Bunch-Kaufman.

#include <cmath>
#include <vector>

#include "array.hpp"
#include "results.hpp"
#include "tarvok_core/domain/decomposition/lu_panel.hpp"
#include "tarvok_gpu/application/decomposition/bidiagonal.hpp"
#include "tarvok_gpu/application/decomposition/bunch_kaufman.hpp"
#include "tarvok_gpu/application/decomposition/col_piv_qr.hpp"
#include "tarvok_gpu/application/decomposition/full_piv_lu.hpp"
#include "tarvok_gpu/application/decomposition/hessenberg.hpp"

namespace tarvok_python {

namespace {

namespace decomposition = tarvok_gpu::application::decomposition;
using backend::BackendBuffer;
using backend::TarvokResult;
using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// Q [k, k] and R [k, c]: k is m and c is n, or both 0 for an operand with a
// zero extent, whose buffers are empty.
Ref col_piv_qr(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_matrix(a, "col_piv_qr");
    const auto layout = layout_of<2>(a);
    auto out = device_work([&] { return decomposition::col_piv_qr(a.device.gpu(), a.buffer, layout); });
    // Either zero extent makes both k and c zero. A 0 × 4 operand therefore yields Q [0, 0] and R
    // [0, 0], not R [0, 4].
    const bool empty = out.rows == 0 || out.cols == 0;
    const std::uint64_t k = empty ? 0 : out.rows;
    const std::uint64_t c = empty ? 0 : out.cols;
    // The tuple is (Q, R, perm), with the column permutation passed on as the decomposition
    // returned it.
    return result_tuple(PyArray{a.device, {k, k}, std::move(out.q)}, PyArray{a.device, {k, c}, std::move(out.r)},
                        out.perm);
}

Ref hessenberg(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    // require_square_matrix both rejects a non-square operand and returns n, which sizes Q and H.
    const std::uint64_t n = require_square_matrix(a, "hessenberg");
    const auto layout = layout_of<2>(a);
    auto out = device_work([&] { return decomposition::hessenberg(a.device.gpu(), a.buffer, layout); });
    // The order is (Q, H), the reverse of the SciPy order that the docstring below mentions.
    return result_tuple(PyArray{a.device, {n, n}, std::move(out.q)}, PyArray{a.device, {n, n}, std::move(out.h)});
}

// Holds the two factors after the split, plus the row and column permutations moved out of the
// decomposition.
struct FullPivLuFactors {
    BackendBuffer l;
    BackendBuffer u;
    std::vector<std::size_t> row_perm;
    std::vector<std::size_t> col_perm;
};

// The packed factor is split from the host copy the result keeps, which
// holds exactly what its device buffer does.
TarvokResult<FullPivLuFactors> full_piv_lu_factors(const GpuDevice& gpu, const PyArray& a,
                                                   const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY(decomposition::GpuFullPivLuDecomposition lu, decomposition::full_piv_lu(gpu, a.buffer, layout));
    // When the decomposition carries no host copy, this empty vector is split instead. It is
    // declared in the function so that it outlives the reference packed.
    const std::vector<float> none;
    const std::vector<float>& packed = lu.host ? lu.host->lu_values : none;
    // The split yields lower then upper, uploaded in that order as L and U.
    SUPPORT_TRY(auto split, tarvok_core::domain::decomposition::split_packed_lu(packed, lu.n));
    SUPPORT_TRY(BackendBuffer l, gpu.upload(std::span<const float>(split.first)));
    SUPPORT_TRY(BackendBuffer u, gpu.upload(std::span<const float>(split.second)));
    // The permutations are moved out, since lu is not used again after this point.
    return FullPivLuFactors{std::move(l), std::move(u), std::move(lu.row_perm), std::move(lu.col_perm)};
}

Ref full_piv_lu(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    const std::uint64_t n = require_square_matrix(a, "full_piv_lu");
    const auto layout = layout_of<2>(a);
    // The whole helper runs inside device_work, so the decomposition, the split and both uploads
    // run as one piece of work.
    auto out = device_work([&] { return full_piv_lu_factors(a.device.gpu(), a, layout); });
    // The order L, U, row_perm, col_perm matches the docstring's A[row_perm][:, col_perm] = L U.
    return result_tuple(PyArray{a.device, {n, n}, std::move(out.l)}, PyArray{a.device, {n, n}, std::move(out.u)},
                        out.row_perm, out.col_perm);
}

Ref bunch_kaufman(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_square_matrix(a, "bunch_kaufman");
    const auto layout = layout_of<2>(a);
    auto out = device_work([&] { return decomposition::bunch_kaufman(a.device.gpu(), a.buffer, layout); });
    // Both factor shapes come from the decomposition's own n rather than from the operand's shape.
    const std::uint64_t n = out.n;
    return result_tuple(PyArray{a.device, {n, n}, std::move(out.l)}, PyArray{a.device, {n, n}, std::move(out.d)},
                        out.perm);
}

// The shapes follow the operand; a matrix without columns has U = I.
Ref bidiagonalize(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    // m and n come from require_matrix. A 4 × 2 operand gives U 4 × 4, B 4 × 2 and V 2 × 2, and a
    // 3 × 0 operand gives U 3 × 3, B 3 × 0 and V 0 × 0.
    const auto [m, n] = require_matrix(a, "bidiagonalize");
    const auto layout = layout_of<2>(a);
    auto out = device_work([&] { return decomposition::bidiagonalize(a.device.gpu(), a.buffer, layout); });
    return result_tuple(PyArray{a.device, {m, m}, std::move(out.u)}, PyArray{a.device, {m, n}, std::move(out.b)},
                        PyArray{a.device, {n, n}, std::move(out.v)});
}

// col_piv_qr and bunch_kaufman pass no docstring of their own, only their signatures.
constexpr binding::Entry functions[] = {
    binding::function<"hessenberg(a)", hessenberg,
                      "Hessenberg reduction on the GPU: returns `(Q, H)` with `A = Q H Qᵀ`,\n"
                      "`H` upper-Hessenberg, `Q` orthogonal. Mirrors `scipy.linalg.hessenberg`\n"
                      "(which returns `(H, Q)`).">(),
    binding::function<"full_piv_lu(a)", full_piv_lu,
                      "Full-pivoting LU on the GPU: returns `(L, U, row_perm, col_perm)` with\n"
                      "`A[row_perm][:, col_perm] = L U`, `L` unit-lower, `U` upper.">(),
    binding::function<"col_piv_qr(a)", col_piv_qr>(),
    binding::function<"bunch_kaufman(a)", bunch_kaufman>(),
    binding::function<"bidiagonalize(a)", bidiagonalize,
                      "Bidiagonalization on the GPU: `A = U B Vᵀ` with `B` upper-bidiagonal,\n"
                      "`U`/`V` orthogonal. Returns `(U, B, V)` for `A` of shape `[m, n]`\n"
                      "(`U: [m, m]`, `B: [m, n]`, `V: [n, n]`).">(),
};
// Constructed at load time, this submits the table. ModuleFunctions cannot be copied, so the table
// it links stays in this object.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
