// Spectral functions of the module: singular value decomposition, singular
// values, symmetric eigen-decomposition, eigenvalues and the real Schur form,
// each computed on the host from one read-back of the operand.

#include <span>
#include <vector>

#include "array.hpp"
#include "results.hpp"
#include "tarvok_gpu/application/decomposition/svd.hpp"

namespace tarvok_python {

namespace {

namespace decomposition = tarvok_gpu::application::decomposition;
using backend::BackendBuffer;
using backend::TarvokResult;
using binding::Args;
using binding::Ref;
using tarvok_gpu::infrastructure::GpuDevice;

std::vector<std::uint64_t> shape_of(const std::array<std::size_t, 2>& shape) { return {shape[0], shape[1]}; }

// U and the singular values as the device routine uploaded them; Vᵀ formed
// on the host from V.
struct SvdOutputs {
    std::vector<std::uint64_t> u_shape;
    std::vector<std::uint64_t> s_shape;
    std::vector<std::uint64_t> vt_shape;
    BackendBuffer u;
    BackendBuffer s;
    BackendBuffer vt;
};

TarvokResult<SvdOutputs> svd_outputs(const GpuDevice& gpu, decomposition::GpuSvdDecomposition&& svd) {
    const auto& v = svd.host.v;
    // Swapping the axes of a layout cannot fail.
    const auto swapped = pellam::domain::layout::transpose(v.layout(), {1, 0});
    const auto vt = pellam::application::view::ArrayView<float>(v.as_slice(), *swapped).to_contiguous();
    SUPPORT_TRY(BackendBuffer vt_buffer, gpu.upload(vt.as_slice()));
    return SvdOutputs{shape_of(svd.host.u.shape()), {svd.host.s.size()}, shape_of(vt.shape()),
                      std::move(svd.u),             std::move(svd.s),   std::move(vt_buffer)};
}

Ref svd(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_matrix(a, "svd");
    const auto layout = layout_of<2>(a);
    SvdOutputs out = device_work([&]() -> TarvokResult<SvdOutputs> {
        SUPPORT_TRY(auto result, decomposition::svd_decompose(a.device.gpu, a.buffer, layout));
        return svd_outputs(a.device.gpu, std::move(result));
    });
    return result_tuple(PyArray{a.device, std::move(out.u_shape), std::move(out.u)},
                        PyArray{a.device, std::move(out.s_shape), std::move(out.s)},
                        PyArray{a.device, std::move(out.vt_shape), std::move(out.vt)});
}

// The shape follows the operand, not the buffer.
Ref singular_values(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    const auto [m, n] = require_matrix(a, "singular_values");
    const auto layout = layout_of<2>(a);
    return array_from_work(a, {std::min(m, n)}, [&](const GpuDevice& gpu) {
        return decomposition::singular_values(gpu, a.buffer, layout);
    });
}

constexpr binding::Entry functions[] = {
    binding::function<"svd(a)", svd>(),
    binding::function<"singular_values(a)", singular_values>(),
};
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
