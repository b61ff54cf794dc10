// The Python class Array: construction, reshape and read-back.

#include "array.hpp"

#include "device.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "support/checked.hpp"
#include "support/format.hpp"

namespace tarvok_python {

using backend::BackendBuffer;
using binding::Arg;
using binding::Args;
using binding::Ref;

// Rank is checked before squareness, so each fault has its own message; only the second one
// includes the shape.
std::uint64_t PyArray::require_square(std::string_view operation) const {
    if (shape.size() != 2) binding::raise(PyExc_ValueError, support::format("{} requires a 2D array", operation));
    if (shape[0] != shape[1])
        binding::raise(PyExc_ValueError, support::format("{} requires a square matrix, got shape {}", operation,
                                                         support::display_list(shape)));
    return shape[0];
}

// Checks only the rank: a 3 by 5 array gives (3, 5).
std::pair<std::uint64_t, std::uint64_t> require_matrix(const PyArray& a, std::string_view function) {
    if (a.shape.size() != 2) binding::raise(PyExc_ValueError, support::format("{} requires a 2D matrix", function));
    return {a.shape[0], a.shape[1]};
}

// Unlike PyArray::require_square, one message covers both a wrong rank and a non-square shape.
std::uint64_t require_square_matrix(const PyArray& a, std::string_view function) {
    if (a.shape.size() != 2 || a.shape[0] != a.shape[1])
        binding::raise(PyExc_ValueError, support::format("{} requires a square 2D matrix", function));
    return a.shape[0];
}

std::pair<std::uint64_t, std::uint64_t> require_axis_2d(const std::vector<std::uint64_t>& shape,
                                                        std::string_view operation, std::uint64_t axis) {
    // Rank is checked before the axis, so a 3D array with axis 5 reports the rank error.
    if (shape.size() != 2) binding::raise(PyExc_ValueError, support::format("{} requires a 2D array", operation));
    if (axis >= 2)
        binding::raise(PyExc_ValueError, support::format("{} axis must be 0 or 1, got {}", operation, axis));
    return {shape[0], shape[1]};
}

void require_same_device(const backend::BackendDevice& a, const backend::BackendDevice& b) {
    // Compares the GPU devices underneath the two backend devices, not the wrappers.
    if (!a.gpu().same_device(b.gpu())) binding::raise(PyExc_ValueError, "operands live on different devices");
}

const PyArray& as_array(const Arg& arg) { return binding::instance<PyArray>(arg, array_class); }

const PyArray& self_array(PyObject* self) { return binding::self_value<PyArray>(self); }

Ref wrap_array(PyArray&& value) { return binding::wrap(array_class, std::move(value)); }

namespace {

const backend::BackendDevice& as_device(const Arg& arg) {
    return binding::instance<PyDevice>(arg, device_class).device;
}

// A one-dimensional array of `host`, uploaded without the interpreter lock.
Ref upload(PyTypeObject* type, const backend::BackendDevice& device, std::span<const float> host) {
    // The host floats are uploaded while the interpreter lock is released. The new object gets
    // shape {n} and is created as `type`, which can be a subclass.
    BackendBuffer buffer =
        device_work([&] { return device.gpu().upload_with_hint(host, tarvok_core::domain::device::PlacementHint()); });
    return binding::wrap_in(type, PyArray{device, {host.size()}, std::move(buffer)});
}

Ref array_new(PyTypeObject* type, const Args<2>& args) {
    // The data argument is first copied into a host vector of floats, then uploaded.
    const std::vector<float> data = binding::to_f32_vector(args[0]);
    return upload(type, as_device(args[1]), data);
}

Ref zeros(PyObject*, const Args<2>& args) {
    const std::uint64_t len = binding::to_u64(args[0]);
    const backend::BackendDevice& device = as_device(args[1]);
    // Only allocates: the lock is kept.
    BackendBuffer buffer = backend::value_or_raise(
        device.gpu().alloc_zeroed_with_hint<float>(len, tarvok_core::domain::device::PlacementHint()));
    return wrap_array(PyArray{device, {len}, std::move(buffer)});
}

// The array as a one-dimensional float32 NumPy array of native byte order.
PyArrayObject* as_f32_vector(const Arg& arg) {
    // Called before PyArray_Check, which relies on NumPy's loaded C API.
    numpy::ensure_loaded();
    if (!PyArray_Check(arg.object))
        binding::argument_error(PyExc_TypeError, arg,
                                support::format("expected a one-dimensional float32 NumPy array, got '{}'",
                                                binding::type_name(arg.object)));
    auto* arr = reinterpret_cast<PyArrayObject*>(arg.object);
    // A swapped byte order keeps the type number: test it as well.
    if (PyArray_TYPE(arr) != NPY_FLOAT || !PyArray_ISNOTSWAPPED(arr)) {
        Ref dtype = binding::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        binding::argument_error(PyExc_TypeError, arg,
                                support::format("expected a float32 array of native byte order, got dtype {}",
                                                PyUnicode_AsUTF8(dtype.get())));
    }
    if (PyArray_NDIM(arr) != 1)
        binding::argument_error(
            PyExc_TypeError, arg,
            support::format("expected a one-dimensional array, got {} dimensions", PyArray_NDIM(arr)));
    return arr;
}

Ref from_numpy(PyObject*, const Args<2>& args) {
    PyArrayObject* arr = as_f32_vector(args[0]);
    const backend::BackendDevice& device = as_device(args[1]);
    const auto n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    // An empty array skips the layout check: it has no data to read, so nullptr with length 0 is
    // passed instead.
    if (n != 0 && !(PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr)))
        binding::raise(PyExc_ValueError, "The given array is not contiguous or is misaligned.");
    // Read in place: the caller's reference keeps the array alive meanwhile.
    const float* data = n == 0 ? nullptr : static_cast<const float*>(PyArray_DATA(arr));
    // Always makes a plain Array, whatever class the call came through.
    return upload(array_class.type, device, std::span<const float>(data, n));
}

Ref reshape(PyObject* self, const Args<1>& args) {
    const PyArray& a = self_array(self);
    std::vector<std::uint64_t> shape = binding::to_u64_vector(args[0]);
    // count becomes empty once a product overflows, and later extents are then skipped. For a
    // 6-element buffer, [2, 3] passes, [4, 2] gives 8 and raises, and an overflowing shape raises
    // the same error. An empty shape gives 1.
    std::optional<std::uint64_t> count = 1;
    for (std::uint64_t extent : shape)
        if (count) count = support::checked_mul(*count, extent);
    if (!count || *count != a.buffer.len)
        binding::raise(PyExc_ValueError, support::format("cannot reshape array of size {} into shape {}", a.buffer.len,
                                                         support::display_list(shape)));
    // The new array holds the same buffer as `a`, which is why arrays are never modified after
    // creation.
    return wrap_array(PyArray{a.device, std::move(shape), a.buffer});
}

// Reads the whole buffer into `dst` without the interpreter lock.
void download_into(const PyArray& a, std::span<float> dst) {
    device_work([&] { return backend::download_f32(a.device, a.buffer, dst); });
}

Ref tolist(PyObject* self) {
    const PyArray& a = self_array(self);
    // A host copy sized to the element count, filled without the lock and then turned into a list
    // of Python floats.
    std::vector<float> host(a.buffer.len);
    download_into(a, host);
    return binding::list_of(std::span<const float>(host));
}

Ref to_numpy(PyObject* self) {
    const PyArray& a = self_array(self);
    // Read straight into the new array's memory: nothing else can see it yet.
    Ref out = numpy::new_vector(static_cast<npy_intp>(a.buffer.len), NPY_FLOAT);
    auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    download_into(a, std::span<float>(data, a.buffer.len));
    return out;
}

// The total element count, not the first extent: a 2 by 3 array gives 6.
Ref len(PyObject* self) { return binding::check(PyLong_FromUnsignedLongLong(self_array(self).buffer.len)); }

Ref shape(PyObject* self) { return binding::list_of(std::span<const std::uint64_t>(self_array(self).shape)); }

// The shape property goes into the class definition's own table (passed to class_def below as
// `own`). The other entries go into `table`.
constexpr binding::Entry own_entries[] = {binding::property<"shape", shape>()};
constexpr binding::MethodTable own{nullptr, 0, own_entries, {}};

constexpr binding::Entry entries[] = {
    binding::static_method<"zeros(len, device)", zeros, "Allocate a zeroed array of a given length on the GPU.">(),
    binding::static_method<"from_numpy(arr, device)", from_numpy, "Create an Array from a contiguous NumPy array.">(),
    binding::method<"reshape($self, shape)", reshape, "Reshape the array to a new shape.">(),
    binding::method<"tolist($self)", tolist, "Download array data to a Python list.">(),
    binding::method<"to_numpy($self)", to_numpy, "Download array data to a NumPy 1D array.">(),
    binding::property<"len", len, "Get the length of the array.">(),
};
// Construction from Python goes through array_new, parsed against the signature "Array(data,
// device)".
const PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&binding::constructor<"Array(data, device)", array_new>)},
};
binding::MethodTable table{&array_class, table_ordinal("array"), entries, slots};
const binding::Submit submit_table{table};
const binding::Submit submit_class{array_class};

}  // namespace

// constinit makes array_class constant-initialized, so it is ready before dynamic initializers
// such as submit_class and table read it. Instances are released through
// backend::release_value<PyArray>.
constinit binding::ClassDef array_class = binding::class_def<PyArray, &backend::release_value<PyArray>>(
    "Array", "rarudevo.Array",
    binding::doc_text<"Array(data, device)",
                      "Python wrapper around a GPU-resident buffer of 32-bit floats (a typed GpuBuffer<f32>).">(),
    &own);

}  // namespace tarvok_python
