#define RARUDEVO_NUMPY_API_OWNER
#include "numpy.hpp"

namespace tarvok_python::numpy {

void ensure_loaded() {
    // Under the interpreter lock this fills the table once. The free-threaded
    // build the module declares holds no lock here: two threads may both find
    // the table empty, and each imports NumPy (the import serialises itself)
    // and stores the same table pointer.
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) binding::propagate();
}

binding::Ref new_vector(npy_intp n, int type) {
    ensure_loaded();
    return binding::check(PyArray_SimpleNew(1, &n, type));
}

}  // namespace tarvok_python::numpy
