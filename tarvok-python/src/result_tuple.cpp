/*
 * Converts each element into an owned reference, arrays through wrap_array and index vectors as
 * lists of Python ints, then moves all of them into one new tuple. Every conversion finishes
 * before the tuple is created.
 */
#include "result_tuple.hpp"

namespace tarvok_python {

namespace {

binding::Ref integer_list(const std::vector<std::uint64_t>& values) {
    // The list's slots start empty and are filled in order. If an int fails, check raises and the
    // Ref releases the partly filled list.
    binding::Ref list = binding::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = binding::check(PyLong_FromUnsignedLongLong(values[i])).release();
        // PyList_SET_ITEM takes over the item's reference, which is why it is released from its
        // Ref.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

binding::Ref convert(TupleElement&& element) {
    // The array is moved out of the variant into the new Python object.
    if (auto* array = std::get_if<PyArray>(&element)) return wrap_array(std::move(*array));
    return integer_list(std::get<std::vector<std::uint64_t>>(element));
}

}  // namespace

binding::Ref result_tuple(std::vector<TupleElement> elements) {
    std::vector<binding::Ref> converted;
    converted.reserve(elements.size());
    for (TupleElement& element : elements) converted.push_back(convert(std::move(element)));
    // Created only after every conversion succeeded, so no half-filled tuple is ever released on
    // error.
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(converted.size()));
    // A failed tuple allocation is treated as a fault, not raised as a Python error.
    support::fault_unless(tuple != nullptr, "invariant: result tuple is created");
    for (std::size_t i = 0; i < converted.size(); ++i)
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), converted[i].release());
    return binding::Ref::steal(tuple);
}

}  // namespace tarvok_python
