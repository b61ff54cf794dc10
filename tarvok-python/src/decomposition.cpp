// The blocked hybrid factorisations as module functions: lu, qr, cholesky.

#include "array.hpp"
#include "module.hpp"
#include "results.hpp"
#include "tarvok_core/domain/decomposition/lu_panel.hpp"
#include "tarvok_gpu/application/decomposition/cholesky.hpp"
#include "tarvok_gpu/application/decomposition/lu.hpp"
#include "tarvok_gpu/application/decomposition/qr.hpp"

namespace tarvok_python {

namespace {

namespace dec = tarvok_gpu::application::decomposition;
using binding::Args;
using binding::Ref;
using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokResult;
using tarvok_gpu::infrastructure::GpuBuffer;
using tarvok_gpu::infrastructure::GpuDevice;

// Wraps a device buffer as a rows × cols array on the operand's device, so the results stay on the
// device that did the work.
PyArray result_array(const PyArray& like, std::uint64_t rows, std::uint64_t cols, GpuBuffer<float> buffer) {
    return PyArray{like.device, {rows, cols}, std::move(buffer)};
}

// Holds L and U as separate device buffers and the row permutation widened to 64-bit integers.
struct LuFactors {
    std::vector<std::uint64_t> permutation;
    GpuBuffer<float> lower;
    GpuBuffer<float> upper;
};

// Reads the device's packed factor back and splits it on the host.
TarvokResult<LuFactors> lu_body(const GpuDevice& gpu, const GpuBuffer<float>& buffer,
                                const pellam::domain::layout::Layout<2>& layout, std::size_t n) {
    SUPPORT_TRY(dec::GpuLuDecomposition lu, dec::lu_decompose_blocked(gpu, buffer, layout));
    std::vector<float> packed(n * n, 0.0f);
    // The device factor must hold exactly n × n floats before it is read into packed; otherwise a
    // host length mismatch comes back as the error instead of a short or overrunning copy.
    if (n * n != lu.buffer.len) return support::err(TarvokError::host_length_mismatch(n * n, lu.buffer.len));
    // For n = 0 nothing is read, and split_packed_lu gets an empty vector. For n = 3, 36 bytes are
    // read, and aligned_size derives the staging size from them.
    if (n > 0) {
        SUPPORT_TRY(const std::uint64_t copy, GpuDevice::aligned_size(4 * n * n, 4));
        SUPPORT_TRY_VOID(gpu.stage_and_read(lu.buffer.raw(), copy, 4 * n * n, std::span<float>(packed)));
    }
    SUPPORT_TRY(auto split, tarvok_core::domain::decomposition::split_packed_lu(packed, n));
    // The split halves are uploaded as two new buffers, lower first, so each factor returns to
    // Python as its own device array.
    SUPPORT_TRY(GpuBuffer<float> lower, gpu.upload(std::span<const float>(split.first)));
    SUPPORT_TRY(GpuBuffer<float> upper, gpu.upload(std::span<const float>(split.second)));
    return LuFactors{{lu.host.perm.begin(), lu.host.perm.end()}, std::move(lower), std::move(upper)};
}

// lu_body runs with the interpreter lock released, so it takes only the device, the buffer, the
// layout and n, and never the Python objects.
Ref lu(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_square_matrix(a, "lu");
    const auto layout = layout_of<2>(a);
    const std::uint64_t n = a.shape[0];
    LuFactors factors = backend::value_or_raise(
        binding::without_gil([&] { return lu_body(a.device.gpu(), a.buffer, layout, n); }));
    // The tuple is (L, U, permutation), both factors n × n.
    return result_tuple(result_array(a, n, n, std::move(factors.lower)),
                        result_array(a, n, n, std::move(factors.upper)), factors.permutation);
}

struct QrFactors {
    GpuBuffer<float> q;
    GpuBuffer<float> r;
};

// Q and R are formed on the host from the reflectors; Q is refused before it
// is formed when no device buffer could hold it.
TarvokResult<QrFactors> qr_body(const GpuDevice& gpu, const GpuBuffer<float>& buffer,
                                const pellam::domain::layout::Layout<2>& layout) {
    // The check runs only when rows ≥ cols. A 5 × 3 operand is checked with m = 5 before any
    // factorisation work, while a 3 × 5 operand skips it.
    if (layout.shape[0] >= layout.shape[1]) SUPPORT_TRY_VOID(dec::check_full_q(gpu, layout.shape[0]));
    SUPPORT_TRY(const dec::GpuQrDecomposition qr, dec::qr_decompose_blocked(gpu, buffer, layout));
    // Q and R are each uploaded as soon as they are formed on the host, and any failed upload ends
    // qr_body with its error.
    const dec::HostMatrix q = qr.host.q();
    SUPPORT_TRY(GpuBuffer<float> q_buffer, gpu.upload(q.as_slice()));
    const dec::HostMatrix r = qr.host.r();
    SUPPORT_TRY(GpuBuffer<float> r_buffer, gpu.upload(r.as_slice()));
    return QrFactors{std::move(q_buffer), std::move(r_buffer)};
}

Ref qr(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_matrix(a, "qr");
    const auto layout = layout_of<2>(a);
    QrFactors factors =
        backend::value_or_raise(binding::without_gil([&] { return qr_body(a.device.gpu(), a.buffer, layout); }));
    // Q is m × m and R is m × n, so a 5 × 3 operand gives Q 5 × 5 and R 5 × 3.
    const std::uint64_t m = a.shape[0];
    return result_tuple(result_array(a, m, m, std::move(factors.q)),
                        result_array(a, m, a.shape[1], std::move(factors.r)));
}

Ref cholesky(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    require_square_matrix(a, "cholesky");
    const auto layout = layout_of<2>(a);
    // array_from_work supplies the device and wraps the returned buffer. The square check above
    // has already run with the lock held.
    return array_from_work(a, [&](const GpuDevice& gpu) -> TarvokResult<GpuBuffer<float>> {
        SUPPORT_TRY(dec::GpuCholeskyDecomposition factor, dec::cholesky_decompose_blocked(gpu, a.buffer, layout));
        return std::move(factor.buffer);
    });
}

// Each signature names a single parameter a, which reaches the body as args[0].
constexpr binding::Entry functions[] = {
    binding::function<"cholesky(a)", cholesky>(),
    binding::function<"lu(a)", lu>(),
    binding::function<"qr(a)", qr>(),
};
// Constructing this object submits the table at load time. The functions then appear in the
// module's registration order, not in this table's order.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
