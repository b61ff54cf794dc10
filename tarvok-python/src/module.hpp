#pragma once
// What the source files of the module share: the classes, and the module's
// two fixed orders. The names it registers appear in `registration_order`;
// the method tables of the source files join their class in `table_order`
// (the loader runs the submitting constructors in no fixed order).

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/binding.hpp"

namespace tarvok_python {

// The classes, then the module functions.
inline constexpr std::array<std::string_view, 45> registration_order = {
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

// The source files that add to a class, by name.
inline constexpr std::array<std::string_view, 8> table_order = {
    "array", "elementwise", "scan", "device", "linalg", "sparse", "matfunc", "reduction",
};

// The ordinal of a source file's method table; a file missing from
// `table_order` does not compile.
consteval int table_ordinal(std::string_view file) {
    for (std::size_t i = 0; i < table_order.size(); ++i)
        if (table_order[i] == file) return static_cast<int>(i) + 1;
    throw "source file missing from the table order";
}

extern constinit binding::ClassDef device_class;
extern constinit binding::ClassDef array_class;

}  // namespace tarvok_python
