#pragma once
// NumPy's C API, loaded on the first call that needs it: importing the module
// must not import NumPy.

#include "binding/binding.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL rarudevo_numpy_api
#ifndef RARUDEVO_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tarvok_python::numpy {

// Imports NumPy's C API once; raises the import's error.
void ensure_loaded();

// A new one-dimensional array of `n` elements of `type` (uninitialised).
binding::Ref new_vector(npy_intp n, int type);

}  // namespace tarvok_python::numpy
