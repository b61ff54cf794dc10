/*
 * Builds a Python list from floats or from unsigned integers, or a tuple from references already
 * made; the SET_ITEM macros steal each reference they are given.
 */
#include "binding/values.hpp"

#include "support/fault.hpp"

namespace binding {

Ref list_of(std::span<const float> values) {
    // Each float's new reference is released into the list, which then owns it alone; an empty
    // span gives an empty list.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(values[i])).release());
    return list;
}

Ref tuple_from(std::span<Ref> objects) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(objects.size())));
    // A handful of slots: failing here means the interpreter is broken.
    support::fault_unless(static_cast<bool>(tuple), "result tuple could not be created");
    for (std::size_t i = 0; i < objects.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), objects[i].release());
    return tuple;
}

}  // namespace binding
