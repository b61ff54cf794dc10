// The module's entry: one execution step that registers the classes and the
// module functions in their fixed order.

#include "module.hpp"

namespace {

int exec(PyObject* module) { return binding::exec_module(module, tarvok_python::registration_order); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "rarudevo", "RaRudevo extension module definition.", 0, nullptr, slots,
    nullptr,               nullptr,    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rarudevo() { return PyModuleDef_Init(&definition); }
