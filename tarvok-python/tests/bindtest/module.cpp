/*
 * Defines the rarudevo_bindtest extension module with multi-phase initialization. PyInit returns
 * the definition, and the exec slot has exec_module register the seventeen listed names into the
 * module, in that order.
 */
#include <array>
#include <string_view>

#include "binding/binding.hpp"

namespace {

constexpr std::array<std::string_view, 17> order = {
    "Point",         "Sealed",   "Doomed",        "echo_u64",      "echo_u32",    "echo_f32",
    "echo_floats",   "echo_shape", "maybe_text",  "fault",         "throw_std",   "throw_unknown",
    "unlocked",      "meet_unlocked", "register_into", "make_sealed", "make_doomed",
};

int exec(PyObject* module) { return binding::exec_module(module, order); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "rarudevo_bindtest", "Tests of the binding layer.", 0, nullptr,
                          slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_rarudevo_bindtest() { return PyModuleDef_Init(&definition); }
