// The Python class Device.

#include "device.hpp"

#include "module.hpp"

namespace tarvok_python {

namespace {

using binding::Args;
using binding::Ref;

Ref device_new(PyTypeObject* type, const Args<1>& args) {
    // Opening waits for the adapter and the device with the lock held.
    return binding::wrap_in(type, PyDevice{backend::BackendDevice::try_default(binding::to_optional_str(args[0]))});
}

Ref backend_name(PyObject*) {
    return binding::check(PyUnicode_FromStringAndSize(backend::kGpuBackendName.data(),
                                                      static_cast<Py_ssize_t>(backend::kGpuBackendName.size())));
}

// Arrays keep the device alive through their own handles; its pools simply
// start empty again.
void release_device(PyObject* self) noexcept {
    const backend::BackendDevice& device = binding::self_value<PyDevice>(self).device;
    if (device.opened_here())
        binding::release_guard(reinterpret_cast<PyObject*>(Py_TYPE(self)), [&] { device.gpu().clear_pools(); });
    backend::release_value<PyDevice>(self);
}

constexpr binding::Entry entries[] = {
    binding::property<"backend_name", backend_name, "Get the backend name.">(),
};
const PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&binding::constructor<"Device(backend=None)", device_new>)},
};
binding::MethodTable table{&device_class, table_ordinal("device"), entries, slots};
const binding::Submit submit_table{table};
const binding::Submit submit_class{device_class};

}  // namespace

constinit binding::ClassDef device_class{
    "Device",
    "rarudevo.Device",
    binding::doc_text<"Device(backend=None)", "Python wrapper around a compute device.">(),
    sizeof(binding::Box<PyDevice>),
    &release_device,
    nullptr,
};

}  // namespace tarvok_python
