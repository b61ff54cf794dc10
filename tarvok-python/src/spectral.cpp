// Spectral functions of the module: singular value decomposition, singular
// values, symmetric eigen-decomposition, eigenvalues and the real Schur form,
// each computed on the host from one read-back of the operand.

#include <cstring>
#include <span>
#include <vector>

#include "array.hpp"
#include "results.hpp"
#include "numpy.hpp"
#include "tarvok_gpu/application/decomposition/eigen.hpp"
#include "tarvok_gpu/application/decomposition/schur.hpp"
#include "tarvok_gpu/application/decomposition/svd.hpp"

namespace tarvok_python {

namespace {

namespace decomposition = tarvok_gpu::application::decomposition;
using backend::BackendBuffer;
using backend::TarvokResult;
using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

// Copies a fixed two-axis shape into the uint64 vector that PyArray takes, so {3, 4} becomes {3,
// 4}.
std::vector<std::uint64_t> shape_of(const std::array<std::size_t, 2>& shape) { return {shape[0], shape[1]}; }

// U and the singular values as the device routine uploaded them; Vᵀ formed
// on the host from V.
struct SvdOutputs {
    // u_shape and vt_shape are taken from the host copies, and s_shape holds a single entry: the
    // count of singular values.
    std::vector<std::uint64_t> u_shape;
    std::vector<std::uint64_t> s_shape;
    std::vector<std::uint64_t> vt_shape;
    BackendBuffer u;
    BackendBuffer s;
    BackendBuffer vt;
};

// Takes over the device decomposition. The U and s buffers are moved into the result, not uploaded
// again. Only Vᵀ needs a new upload. If that upload fails, SUPPORT_TRY returns the error early,
// and the moved-from decomposition frees the U and s buffers with it.
TarvokResult<SvdOutputs> svd_outputs(const GpuDevice& gpu, decomposition::GpuSvdDecomposition&& svd) {
    const auto& v = svd.host.v;
    // Swapping the axes of a layout cannot fail.
    const auto swapped = pellam::domain::layout::transpose(v.layout(), {1, 0});
    // The swapped layout reads V's storage with its strides exchanged, and to_contiguous copies it
    // out row-major, so the upload sends Vᵀ in plain order. For example, a 3×2 V yields a 2×3 vt.
    const auto vt = pellam::application::view::ArrayView<float>(v.as_slice(), *swapped).to_contiguous();
    SUPPORT_TRY(BackendBuffer vt_buffer, gpu.upload(vt.as_slice()));
    return SvdOutputs{shape_of(svd.host.u.shape()), {svd.host.s.size()}, shape_of(vt.shape()),
                      std::move(svd.u),             std::move(svd.s),   std::move(vt_buffer)};
}

// Rejects operands that are not matrices, then runs the decomposition and the Vᵀ upload inside one
// device_work call. The tuple (U, s, Vᵀ) is built only from what that call returns, and all three
// arrays stay on the operand's device.
Ref svd(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_matrix(a, "svd");
    const auto layout = layout_of<2>(a);
    // The lambda returns a TarvokResult so that SUPPORT_TRY can leave it early on a failure of
    // either step.
    SvdOutputs out = device_work([&]() -> TarvokResult<SvdOutputs> {
        SUPPORT_TRY(auto result, decomposition::svd_decompose(a.device.gpu(), a.buffer, layout));
        return svd_outputs(a.device.gpu(), std::move(result));
    });
    return result_tuple(PyArray{a.device, std::move(out.u_shape), std::move(out.u)},
                        PyArray{a.device, std::move(out.s_shape), std::move(out.s)},
                        PyArray{a.device, std::move(out.vt_shape), std::move(out.vt)});
}

// The shape follows the operand, not the buffer.
Ref singular_values(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    // require_matrix hands back both axes, which size the result. For example, a 5×3 operand gives
    // singular values of shape {3}.
    const auto [m, n] = require_matrix(a, "singular_values");
    const auto layout = layout_of<2>(a);
    // The buffer comes from the routine, while the shape comes from m and n; array_from_work joins
    // the two on the operand's device.
    return array_from_work(a, {std::min(m, n)}, [&](const GpuDevice& gpu) {
        return decomposition::singular_values(gpu, a.buffer, layout);
    });
}

// Values [n] and vectors [n, n] as the device routine uploaded them.
Ref symmetric_eigen(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_square_matrix(a, "symmetric_eigen");
    const auto layout = layout_of<2>(a);
    // Uses the Jacobi routine; its result carries host copies next to the uploaded values and
    // vectors buffers.
    auto out = device_work([&] { return decomposition::symmetric_eigen_jacobi(a.device.gpu(), a.buffer, layout); });
    // n is read from the host copy of the values and becomes the one-axis shape of the values
    // array.
    const std::uint64_t n = out.host.values.size();
    return result_tuple(PyArray{a.device, {n}, std::move(out.values)},
                        PyArray{a.device, shape_of(out.host.vectors.shape()), std::move(out.vectors)});
}

Ref schur(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_square_matrix(a, "schur");
    const auto layout = layout_of<2>(a);
    // Q is returned before T, and both get shape n×n, with n taken from the routine's result
    // rather than from the operand.
    auto out = device_work([&] { return decomposition::schur(a.device.gpu(), a.buffer, layout); });
    const std::uint64_t n = out.n;
    return result_tuple(PyArray{a.device, {n, n}, std::move(out.q)}, PyArray{a.device, {n, n}, std::move(out.t)});
}

// A NumPy complex64 array: the values never become an Array.
Ref eigenvalues(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    // Here the return value of require_square_matrix is the order n, which sizes the host buffer
    // below.
    const std::uint64_t n = require_square_matrix(a, "eigenvalues");
    const auto layout = layout_of<2>(a);
    using lumbrel::types::Complex;
    std::vector<Complex> values = device_work([&]() -> TarvokResult<std::vector<Complex>> {
        // The host vector gets its n entries before the download, so the span passed to
        // download_complex covers exactly n complex values.
        std::vector<Complex> host(n);
        SUPPORT_TRY(const backend::BackendComplexBuffer buffer,
                    decomposition::eigenvalues(a.device.gpu(), a.buffer, layout));
        SUPPORT_TRY_VOID(backend::download_complex(a.device, buffer, std::span<Complex>(host)));
        return host;
    });
    // Creates a one-axis NumPy array of complex64 whose length equals the number of downloaded
    // values.
    Ref out = numpy::new_vector(static_cast<npy_intp>(values.size()), NPY_COMPLEX64);
    static_assert(sizeof(Complex) == 8, "complex64 is two 32-bit floats, real part first");
    // An empty array skips the copy. Otherwise values.size() * 8 bytes are copied, so 4
    // eigenvalues fill 32 bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), values.data(), values.size() * 8);
    return out;
}

// Each entry pairs a Python signature text with its handler.
constexpr binding::Entry functions[] = {
    binding::function<"svd(a)", svd>(),
    binding::function<"symmetric_eigen(a)", symmetric_eigen>(),
    binding::function<"singular_values(a)", singular_values>(),
    binding::function<"schur(a)", schur>(),
    binding::function<"eigenvalues(a)", eigenvalues>(),
};
// Built during static initialization, so the table is handed to the binding layer before the
// module runs.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
