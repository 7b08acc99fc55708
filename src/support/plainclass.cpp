/*
 * Builds Python classes at run time by calling type() with a prepared namespace, and lets C++ code
 * read and write those classes' object slots by their stored offset. Slot looks up a named member
 * descriptor once and keeps its offset; get and set then work on any instance through that offset.
 * The other helpers raise CPython-style TypeError or AttributeError messages. make_immutable only
 * edits a namespace, so it must run on ns before make_plain_class builds the class.
 */
#include "korvex/plainclass.hpp"

#include <structmember.h>

#include "korvex/args.hpp"

namespace korvex {

nb::object make_plain_class(const char *module, const char *name, nb::tuple bases, nb::dict ns) {
    // The caller's dict is changed in place: these keys stay in ns after the call.
    ns["__module__"] = nb::str(module);
    ns["__qualname__"] = nb::str(name);
    // PyObject_CallFunction returns a new reference, which nb::steal takes over below.
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "sOO", name, bases.ptr(),
                                          ns.ptr());
    if (!cls)
        raise_current();
    return nb::steal(cls);
}

// Only the class's own tp_dict is searched, so a slot defined on a base class is reported as
// missing.
Slot::Slot(nb::handle cls, const char *name) : name_(name) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    PyObject *descr = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type)
        raise_format(PyExc_SystemError, "class has no slot '%s'", name);
    PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    // T_OBJECT_EX stores null for an unset slot, which lets get report a missing attribute instead
    // of returning None.
    if (m->type != T_OBJECT_EX)
        raise_format(PyExc_SystemError, "slot '%s' is not an object slot", name);
    offset_ = m->offset;
}

nb::object Slot::get(nb::handle obj) const {
    PyObject *v = peek(obj);
    if (!v)
        raise_format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(obj.ptr())->tp_name,
                     name_);
    return nb::borrow(v);
}

// The new value is referenced before the old one is released, so setting the object already stored
// cannot free it. The old value is dropped last because its release may run Python code, which
// then sees the slot already updated. A null value clears the slot.
void Slot::set(nb::handle obj, nb::handle value) const {
    PyObject **p = addr(obj);
    PyObject *old = *p;
    Py_XINCREF(value.ptr());
    *p = value.ptr();
    Py_XDECREF(old);
}

// is_instance accepts subclasses; require_exact below refuses them.
void require_self(nb::handle self, nb::handle cls, const char *method) {
    if (is_instance(self, cls))
        return;
    raise_format(PyExc_TypeError, "descriptor '%s' requires a '%.200s' object but received '%.200s'", method,
                 reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name, Py_TYPE(self.ptr())->tp_name);
}

void require_exact(nb::handle obj, PyTypeObject *type, const char *name) {
    if (Py_TYPE(obj.ptr()) == type)
        return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj.ptr())->tp_name);
}

void raise_immutable(nb::handle self) {
    raise_format(PyExc_AttributeError, "'%.200s' object is immutable", Py_TYPE(self.ptr())->tp_name);
}

void make_immutable(nb::dict ns) {
    ns["__setattr__"] = plain_method("__setattr__", [](nb::handle self, nb::handle, nb::handle) -> nb::object {
        raise_immutable(self);
    }, nb::arg("name").none(), nb::arg("value").none());
    ns["__delattr__"] = plain_method("__delattr__", [](nb::handle self, nb::handle) -> nb::object {
        raise_immutable(self);
    }, nb::arg("name").none());
}

}  // namespace korvex
