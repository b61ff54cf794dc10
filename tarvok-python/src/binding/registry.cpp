/*
 * Collects the method tables and classes that source files submit during static initialisation,
 * and turns them into Python objects when the module executes. Submit links each table either onto
 * the global list of module functions or into its class's list sorted by ordinal, and links each
 * class onto the global class list. register_all first checks that every submitted name appears in
 * the fixed order. It then walks that order, building each class's heap type once through
 * class_type or wrapping a function definition, and adds each result to the module and to __all__.
 * The built types and function definitions are kept for the life of the process.
 */
#include "binding/registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "binding/tables.hpp"
#include "support/format.hpp"

namespace binding {

namespace {

// Constant-initialised, so load-time submissions from any source file find
// them ready.
constinit ClassDef* g_classes = nullptr;
constinit MethodTable* g_functions = nullptr;

}  // namespace

// ------------------------------------------------------------ submission

Submit::Submit(MethodTable& table) noexcept {
    // A null class marks a module function; these are prepended, so their list runs in reverse
    // submission order.
    if (table.cls == nullptr) {
        table.next = g_functions;
        g_functions = &table;
        return;
    }
    // Kept in ordinal order: the loader runs these in no fixed order.
    MethodTable** slot = &table.cls->tables;
    while (*slot != nullptr && (*slot)->ordinal <= table.ordinal) slot = &(*slot)->next;
    table.next = *slot;
    *slot = &table;
}

Submit::Submit(ClassDef& cls) noexcept {
    cls.next = g_classes;
    g_classes = &cls;
}

// ------------------------------------------------------------ heap types

namespace {

PyMethodDef method_def(const Entry& e) {
    // The cast goes through a plain function pointer type rather than straight between unrelated
    // function types; the interpreter calls the function in the way its METH flags declare.
    const auto fast = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(e.fast));
    switch (e.kind) {
        case Kind::Method:
        case Kind::Function: return PyMethodDef{e.name, fast, METH_FASTCALL | METH_KEYWORDS, e.doc};
        case Kind::Static: return PyMethodDef{e.name, fast, METH_FASTCALL | METH_KEYWORDS | METH_STATIC, e.doc};
        case Kind::NoArgs: return PyMethodDef{e.name, e.plain, METH_NOARGS, e.doc};
        // Properties and None attributes are not methods, so reaching this point is an internal
        // fault.
        case Kind::Property:
        case Kind::NoneAttribute: break;
    }
    support::raise_fault("an attribute is not a method");
}

// Gathers one class's definitions from all of its tables. The methods and getsets arrays are
// handed to the type by pointer, so the object must outlive the type.
struct TypeParts {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
    std::vector<std::string_view> names;
    std::vector<const char*> none_attributes;
    bool has_new = false;

    void take(const MethodTable& table) {
        for (const Entry& e : table.entries) {
            // A module function in a class table is an internal fault, as is a name or slot seen
            // twice across a class's tables, rather than one silently overriding the other.
            support::fault_unless(e.kind != Kind::Function, "module function submitted to a class");
            support::fault_unless(std::find(names.begin(), names.end(), e.name) == names.end(),
                                  "name submitted twice for one class");
            names.emplace_back(e.name);
            if (e.kind == Kind::Property)
                getsets.push_back(PyGetSetDef{e.name, e.get, nullptr, e.doc, nullptr});
            else if (e.kind == Kind::NoneAttribute)
                none_attributes.push_back(e.name);
            else
                methods.push_back(method_def(e));
        }
        for (const PyType_Slot& s : table.slots) {
            support::fault_unless(std::none_of(slots.begin(), slots.end(),
                                               [&](const PyType_Slot& t) { return t.slot == s.slot; }),
                                  "type slot submitted twice for one class");
            // Records whether any table supplied a constructor; class_type uses this to decide
            // whether the class can be instantiated.
            has_new = has_new || s.slot == Py_tp_new;
            slots.push_back(s);
        }
    }
};

const PyMethodDef* find_function(std::string_view name) {
    // Built once and kept: function objects point into it.
    static std::vector<PyMethodDef>* defs = [] {
        auto* out = new std::vector<PyMethodDef>;
        for (const MethodTable* t = g_functions; t != nullptr; t = t->next)
            for (const Entry& e : t->entries) {
                support::fault_unless(e.kind == Kind::Function, "class entry submitted as a module function");
                out->push_back(method_def(e));
            }
        return out;
    }();
    const PyMethodDef* found = nullptr;
    for (const PyMethodDef& d : *defs) {
        if (d.ml_name != name) continue;
        // A function name submitted twice is detected at the first lookup of that name.
        support::fault_unless(found == nullptr, "module function submitted twice");
        found = &d;
    }
    return found;
}

ClassDef* find_class(std::string_view name) {
    // Compares the name's text through string_view, not the pointer.
    for (ClassDef* c = g_classes; c != nullptr; c = c->next)
        if (c->name == name) return c;
    return nullptr;
}

}  // namespace

PyTypeObject* class_type(ClassDef& cls) {
    // Later calls return the cached type; only the first call builds it.
    if (cls.type != nullptr) return cls.type;
    // Owned by the type for the life of the process.
    auto* parts = new TypeParts;
    if (cls.own != nullptr) parts->take(*cls.own);
    for (const MethodTable* t = cls.tables; t != nullptr; t = t->next) parts->take(*t);
    // Zeroed sentinels end the method and getset arrays, as the C API requires.
    parts->methods.push_back(PyMethodDef{});
    parts->getsets.push_back(PyGetSetDef{});

    // A local copy that the fixed slots and the zero terminator are appended to, leaving
    // parts->slots holding only the submitted ones.
    std::vector<PyType_Slot> slots = parts->slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
    slots.push_back({Py_tp_methods, parts->methods.data()});
    slots.push_back({Py_tp_getset, parts->getsets.data()});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without a constructor of its own a class would inherit object's, which
    // would hand out an instance whose value was never constructed.
    if (!parts->has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{cls.qualified, cls.basicsize, 0, flags, slots.data()};
    Ref type = check(PyType_FromSpec(&spec));
    // The type is immutable to Python code, not to its own making.
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    for (const char* name : parts->none_attributes)
        if (PyDict_SetItemString(type_object->tp_dict, name, Py_None) < 0) propagate();
    // Invalidates the type's cached attribute lookups after the direct writes to its dict.
    if (!parts->none_attributes.empty()) PyType_Modified(type_object);
    // Ownership of the new type moves into cls.type, which is never released.
    cls.type = reinterpret_cast<PyTypeObject*>(type.release());
    return cls.type;
}

void register_all(PyObject* module, std::span<const std::string_view> order) {
    if (!PyModule_Check(module))
        raise(PyExc_TypeError, support::format("expected a module, got '{}'", type_name(module)));
    ensure_internal_fault(module);

    // Checks that every submitted name is listed; the reverse check, a listed name that nothing
    // submits, happens in the loop below.
    for (ClassDef* c = g_classes; c != nullptr; c = c->next)
        support::fault_unless(std::find(order.begin(), order.end(), c->name) != order.end(),
                              "class missing from the registration order");
    for (const MethodTable* t = g_functions; t != nullptr; t = t->next)
        for (const Entry& e : t->entries)
            support::fault_unless(std::find(order.begin(), order.end(), e.name) != order.end(),
                                  "module function missing from the registration order");

    Ref module_name = check(PyModule_GetNameObject(module));
    Ref all;
    for (std::string_view name : order) {
        Ref value;
        if (ClassDef* cls = find_class(name)) {
            support::fault_unless(find_function(name) == nullptr, "name submitted as class and function");
            value = Ref::borrow(reinterpret_cast<PyObject*>(class_type(*cls)));
        } else if (const PyMethodDef* def = find_function(name)) {
            // Each module execution makes a new function object bound to this module, with the
            // module's name as its __module__.
            value = check(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, module_name.get()));
        } else {
            support::raise_fault("registration order lists a name nothing submits", name);
        }
        const std::string key(name);
        if (PyModule_AddObjectRef(module, key.c_str(), value.get()) < 0) propagate();
        // __all__ is created with the first name, so an empty order leaves the module without one.
        if (!all) {
            all = check(PyList_New(0));
            if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) propagate();
        }
        Ref text = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (PyList_Append(all.get(), text.get()) < 0) propagate();
    }
    // InternalFault is added last and is not listed in __all__.
    if (PyModule_AddObjectRef(module, "InternalFault", internal_fault_type()) < 0) propagate();
}

// Returns 0 on success, or -1 with the Python error set, as a module execution slot must.
int exec_module(PyObject* module, std::span<const std::string_view> order) noexcept {
    return guard_status([&] { register_all(module, order); });
}

}  // namespace binding
