// The Python class SparseMatrix and the sparse products spmv, spmv_many and
// spmm. Conversions between dense and sparse form run on the host with the
// interpreter lock held; only read-backs and products release it.

#include <string_view>
#include <utility>
#include <vector>

#include "array.hpp"
#include "module.hpp"
#include "pellam_ops/application/sparse/csr.hpp"
#include "tarvok_gpu/application/sparse/csr.hpp"
#include "tarvok_gpu/application/sparse/products.hpp"

namespace tarvok_python {

namespace {

namespace sparse = tarvok_gpu::application::sparse;
using binding::Args;
using binding::Ref;
using pellam_ops::application::sparse::CsrMatrix;

// The device sparse matrix of a backend; only the GPU backend can be opened.
using BackendCsrMatrix = sparse::GpuCsrMatrix;

// Never modified after creation.
struct PyCsrMatrix {
    // A PyCsrMatrix pairs a device with its GPU CSR matrix and is the value held by each
    // SparseMatrix object. from_dense downloads the dense buffer with the lock released, builds
    // the CSR form on the host and uploads it; to_dense downloads the CSR form and uploads its
    // dense expansion. The product functions check devices, copy the device, matrix and buffer
    // into locals, and run the GPU product with the lock released, so the lambda reads only those
    // locals. Each product result becomes a new Array whose shape takes its rows from the sparse
    // matrix.
    backend::BackendDevice device;
    BackendCsrMatrix matrix;
};

// Objects are released through release_value, which disposes of the PyCsrMatrix held by the
// object.
constinit binding::ClassDef sparse_class =
    binding::class_def<PyCsrMatrix, &backend::release_value<PyCsrMatrix>>(
        "SparseMatrix", "rarudevo.SparseMatrix", "Python wrapper around a GPU-resident CSR matrix.");
const binding::Submit submit_class{sparse_class};

const PyCsrMatrix& as_sparse(const binding::Arg& arg) { return binding::instance<PyCsrMatrix>(arg, sparse_class); }

Ref from_dense(PyObject*, const Args<1>& args) {
    const PyArray& a = as_array(args[0]);
    if (a.shape.size() != 2) binding::raise(PyExc_ValueError, "SparseMatrix can only be constructed from a 2D array");
    const auto layout = layout_of<2>(a);
    backend::BackendDevice device = a.device;
    // The row pointers alone may not fit the device: refused before any host work.
    backend::value_or_raise(sparse::GpuCsrMatrix::check_fits(device.gpu(), a.shape[0], 0));
    const backend::BackendBuffer buffer = a.buffer;
    std::vector<float> host = backend::value_or_raise(binding::without_gil([&]() -> backend::TarvokResult<std::vector<float>> {
        // The vector is sized from the buffer's element count, not from the shape.
        std::vector<float> values(buffer.len);
        SUPPORT_TRY_VOID(backend::download_f32(device, buffer, values));
        return values;
    }));
    // The download must cover every element the layout addresses; otherwise the layout error is
    // raised as a Python exception.
    if (auto covered = layout.validate_storage(host.size()); !covered) backend::array_error_to_py(covered.error());
    const CsrMatrix csr = CsrMatrix::from_dense(pellam::application::view::ArrayView<float>(host, layout));
    // Uploading can fail, for example when the non-zeros do not fit; the error is raised through
    // value_or_raise.
    BackendCsrMatrix matrix = backend::value_or_raise(sparse::GpuCsrMatrix::from_cpu(device.gpu(), csr));
    return binding::wrap(sparse_class, PyCsrMatrix{std::move(device), std::move(matrix)});
}

Ref to_dense(PyObject* self) {
    const PyCsrMatrix& s = binding::self_value<PyCsrMatrix>(self);
    backend::BackendDevice device = s.device;
    const BackendCsrMatrix matrix = s.matrix;
    const CsrMatrix csr = backend::value_or_raise(binding::without_gil([&] { return matrix.to_cpu(device.gpu()); }));
    const auto dense = csr.to_dense();
    backend::BackendBuffer buffer = backend::value_or_raise(device.gpu().upload(dense.as_slice()));
    // The dense Array takes its shape from the CSR matrix's own row and column counts.
    return wrap_array(PyArray{std::move(device), {csr.nrows(), csr.ncols()}, std::move(buffer)});
}

Ref shape(PyObject* self) {
    const BackendCsrMatrix& m = binding::self_value<PyCsrMatrix>(self).matrix;
    // "(KK)" builds a pair of unsigned long long values, so shape is a 2-tuple of ints.
    return binding::check(Py_BuildValue("(KK)", static_cast<unsigned long long>(m.rows),
                                        static_cast<unsigned long long>(m.cols)));
}

Ref nnz(PyObject* self) {
    return binding::check(PyLong_FromUnsignedLongLong(binding::self_value<PyCsrMatrix>(self).matrix.nnz()));
}

Ref spmv(PyObject*, const Args<2>& args) {
    const PyCsrMatrix& a = as_sparse(args[0]);
    const PyArray& x = as_array(args[1]);
    // Only the devices are compared; no extent of x is checked against the matrix here.
    require_same_device(a.device, x.device);
    // x's whole buffer is the vector, whatever its shape.
    backend::BackendDevice device = a.device;
    const BackendCsrMatrix matrix = a.matrix;
    const backend::BackendBuffer vector = x.buffer;
    backend::BackendBuffer y =
        backend::value_or_raise(binding::without_gil([&] { return sparse::spmv(device.gpu(), matrix, vector); }));
    // The result has one element per matrix row: a 3×4 matrix gives shape [3].
    return wrap_array(PyArray{std::move(device), {matrix.rows}, std::move(y)});
}

// spmm and spmv_many: one product, with the columns of the right-hand side
// as its vectors.
template <binding::FixedString RankError>
Ref sparse_times_dense(PyObject*, const Args<2>& args) {
    const PyCsrMatrix& a = as_sparse(args[0]);
    const PyArray& b = as_array(args[1]);
    // Only the rank is checked here; the message comes from the template argument, so spmv_many
    // and spmm share one body.
    if (b.shape.size() != 2) binding::raise(PyExc_ValueError, std::string(RankError.view()));
    require_same_device(a.device, b.device);
    const auto layout = layout_of<2>(b);
    backend::BackendDevice device = a.device;
    const BackendCsrMatrix matrix = a.matrix;
    const backend::BackendBuffer rhs = b.buffer;
    backend::BackendBuffer c = backend::value_or_raise(binding::without_gil(
        [&] { return sparse::spmm(device.gpu(), matrix, sparse::StridedOperand{rhs, layout}); }));
    // The result has the sparse matrix's row count and b's column count: [3, 4] times [4, 2] gives
    // [3, 2].
    return wrap_array(PyArray{std::move(device), {matrix.rows, layout.shape[1]}, std::move(c)});
}

// from_dense is a static method; shape and nnz are read-only properties computed from the stored
// matrix.
constexpr binding::Entry entries[] = {
    binding::static_method<"from_dense(arr)", from_dense, "Create a SparseMatrix from a dense PyArray on the GPU.">(),
    binding::method<"to_dense($self)", to_dense, "Reconstruct the dense matrix as a PyArray.">(),
    binding::property<"shape", shape, "shape of the matrix: (rows, cols)">(),
    binding::property<"nnz", nnz, "number of non-zero elements">(),
};
// Joins SparseMatrix, not Array, at the position of "sparse" in table_order, which gives ordinal
// 6.
binding::MethodTable table{&sparse_class, table_ordinal("sparse"), entries, {}};
const binding::Submit submit_table{table};

constexpr binding::Entry functions[] = {
    binding::function<"spmv(a, x)", spmv>(),
    binding::function<"spmv_many(a, x_batch)",
                      sparse_times_dense<"spmv_many requires a 2D dense matrix of RHS vectors">>(),
    binding::function<"spmm(a, b)", sparse_times_dense<"spmm requires a 2D dense matrix as the right-hand side">>(),
};
// The three names match spmv, spmv_many and spmm in registration_order.
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
