// The module's entry: one execution step that registers the classes and the
// module functions in their fixed order. Entries whose source files are not
// built yet are skipped; each takes its place once its file submits it.

#include <array>
#include <string_view>

#include "binding/binding.hpp"

namespace {

constexpr std::array<std::string_view, 45> registration_order = {
    "Device",          "Array",           "SparseMatrix",  "add",           "sub",
    "mul",             "div",             "pow",           "exp",           "log",
    "sin",             "cos",             "sqrt",          "abs",           "neg",
    "sum",             "min",             "max",           "mean",          "matmul",
    "dot",             "trace",           "norm_l1",       "norm_l2",       "norm_max",
    "cholesky",        "lu",              "hessenberg",    "full_piv_lu",   "bidiagonalize",
    "qr",              "col_piv_qr",      "svd",           "symmetric_eigen", "singular_values",
    "schur",           "bunch_kaufman",   "matexp",        "pinv",          "eigenvalues",
    "spmv",            "spmv_many",       "spmm",          "uniform_with_seed", "normal_with_seed",
};

int exec(PyObject* module) { return binding::exec_module(module, registration_order); }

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
