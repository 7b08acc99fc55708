// Values as SQLite receives them (see korvex/sql_values.hpp).
#include "korvex/pyobj.hpp"
#include "korvex/sql_values.hpp"

#include "korvex/args.hpp"

namespace korvex {

namespace {

nb::object checked(PyObject *o) {
    if (!o)
        raise_current();
    return nb::steal(o);
}

// numpy.<name> when NumPy is loaded, else a null handle.
nb::object numpy_attr(const char *name) {
    PyObject *np = PyImport_GetModule(nb::str("numpy").ptr());
    if (!np) {
        if (PyErr_Occurred())
            raise_current();
        return nb::object();
    }
    nb::object mod = nb::steal(np);
    return nb::getattr(mod, name, nb::none());
}

bool is_instance(nb::handle v, nb::handle cls) {
    if (!cls.is_valid() || cls.is_none())
        return false;
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// Exact copies of the int, float or str a subclass instance holds, read from its
// storage, not through any method it may override; null when `v` is none of them.
nb::object exact_base(nb::handle v, bool keep_bool) {
    PyObject *o = v.ptr();
    if (PyBool_Check(o))
        return keep_bool ? nb::borrow(v) : nb::int_(o == Py_True ? 1 : 0);
    if (PyLong_Check(o))
        return PyLong_CheckExact(o) ? nb::borrow(v) : checked(PyNumber_Index(o));
    if (PyFloat_Check(o))
        return PyFloat_CheckExact(o) ? nb::borrow(v) : checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(o)));
    if (PyUnicode_Check(o))
        return PyUnicode_CheckExact(o) ? nb::borrow(v) : checked(PyUnicode_FromObject(o));
    return nb::object();
}

}  // namespace

nb::object numpy_scalar_as_python(nb::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyBool_Check(o))
        return nb::borrow(value);
    nb::object generic = numpy_attr("generic");
    if (!is_instance(value, generic))
        return nb::borrow(value);
    if (is_instance(value, numpy_attr("bool_")))
        return nb::bool_(korvex::truthy(value));
    if (is_instance(value, numpy_attr("integer")))
        return checked(PyNumber_Index(o));
    if (is_instance(value, numpy_attr("floating"))) {
        nb::object f = checked(PyNumber_Float(o));
        return checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(f.ptr())));
    }
    return nb::borrow(value);
}

nb::object sql_bound_value(nb::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
        return nb::borrow(value);
    nb::object v = numpy_scalar_as_python(value);
    nb::object sqlite3 = korvex::import_module("sqlite3");
    // As the binder does for every value that is not exactly an int, float or
    // str: a registered adapter, or the value's own __conform__, else the value.
    v = sqlite3.attr("adapt")(v, sqlite3.attr("PrepareProtocol"), v);
    if (v.is_none())
        return v;
    nb::object base = exact_base(v, false);
    if (base.is_valid())
        return base;
    if (PyBytes_CheckExact(v.ptr()))
        return v;
    if (PyObject_CheckBuffer(v.ptr()))
        return checked(PyBytes_FromObject(v.ptr()));  // a snapshot of the bytes bound now
    return v;
}

nb::object plain_literal(nb::handle value) {
    nb::object v = numpy_scalar_as_python(value);
    nb::object base = exact_base(v, true);
    return base.is_valid() ? base : v;
}

}  // namespace korvex
