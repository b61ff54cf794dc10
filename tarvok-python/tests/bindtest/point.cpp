// A small class spread over two source files, to exercise load-time tables.
#include "point.hpp"

namespace bindtest {

namespace {

using binding::Arg;
using binding::Args;
using binding::Ref;

// Builds the value in the type that Python passes in, not in point_class, and converts both
// coordinates to float.
Ref point_new(PyTypeObject* type, const Args<2>& a) {
    return binding::wrap_in(type, Point{binding::to_f32(a[0]), binding::to_f32(a[1])});
}

// Returns a new Point and leaves self unchanged; for example, (1, 2) scaled by 3 gives (3, 6).
Ref scaled(PyObject* self, const Args<1>& a) {
    const Point& p = binding::self_value<Point>(self);
    const float k = binding::to_f32(a[0]);
    return binding::wrap(point_class, Point{p.x * k, p.y * k});
}

// Sums the absolute coordinates, so (-1, 2) gives 3.
Ref norm1(PyObject* self) {
    const Point& p = binding::self_value<Point>(self);
    return binding::check(PyFloat_FromDouble(std::fabs(p.x) + std::fabs(p.y)));
}

Ref origin(PyObject*, const Args<0>&) { return binding::wrap(point_class, Point{0, 0}); }

Ref get_x(PyObject* self) { return binding::check(PyFloat_FromDouble(binding::self_value<Point>(self).x)); }

Ref add(PyObject* left, PyObject* right) {
    const Point* a = binding::try_instance<Point>(left, point_class);
    const Point* b = binding::try_instance<Point>(right, point_class);
    // try_instance yields null for an operand that is not a Point. Returning NotImplemented then
    // lets Python try the other operand's reflected addition.
    if (a == nullptr || b == nullptr) return Ref::borrow(Py_NotImplemented);
    return binding::wrap(point_class, Point{a->x + b->x, a->y + b->y});
}

constexpr binding::Entry own_entries[] = {binding::property<"x", get_x, "first coordinate">()};
constexpr binding::MethodTable own{nullptr, 0, own_entries, {}};

constexpr binding::Entry entries[] = {
    binding::method<"scaled($self, factor)", scaled, "Scale both coordinates.">(),
    binding::method<"norm1($self)", norm1>(),
    binding::static_method<"origin()", origin, "The origin.">(),
};
// Supplies Point's constructor, checked against the "Point(x, y)" signature, and its + operator
// through binary_slot.
const PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&binding::constructor<"Point(x, y)", point_new>)},
    {Py_nb_add, reinterpret_cast<void*>(&binding::binary_slot<add>)},
};
// Takes ordinal 2; the entries and slots join those from extras.cpp on the same class.
binding::MethodTable table{&point_class, 2, entries, slots};
const binding::Submit submit_table{table};
const binding::Submit submit_class{point_class};

}  // namespace

// Defined outside the anonymous namespace so that extras.cpp can reach it through the extern in
// point.hpp.
constinit binding::ClassDef point_class =
    binding::class_def<Point>("Point", "rarudevo_bindtest.Point", binding::doc_text<"Point(x, y)", "A point.">(), &own);

}  // namespace bindtest
