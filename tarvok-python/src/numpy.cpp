#define RARUDEVO_NUMPY_API_OWNER
#include "numpy.hpp"

namespace tarvok_python::numpy {

void ensure_loaded() {
    // The lock is held, so the table is filled once; a racing import while
    // NumPy loads only repeats the same assignment.
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) binding::propagate();
}

binding::Ref new_vector(npy_intp n, int type) {
    ensure_loaded();
    return binding::check(PyArray_SimpleNew(1, &n, type));
}

}  // namespace tarvok_python::numpy
