/*
 * Helpers that turn CPython error states and argument checks into a thrown nb::python_error, so
 * callers can convert and validate Python arguments with ordinary C++ control flow. Each raising
 * helper sets the Python error first and then throws.
 */
#include "korvex/args.hpp"

#include <climits>
#include <cstdarg>
#include <string>

namespace korvex {

// Throws the pending Python error. A failed API call that left no error set becomes a SystemError,
// so the throw always carries an exception.
void raise_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise_format(PyObject *exc_type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(exc_type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void check_exact_type(nb::handle obj, PyTypeObject *type, const char *name) {
    // None passes, and so does an object whose type is exactly `type`. Subclasses are rejected.
    if (obj.is_none() || Py_TYPE(obj.ptr()) == type)
        return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj.ptr())->tp_name);
}

void check_str_item(nb::handle item) {
    if (Py_TYPE(item.ptr()) == &PyUnicode_Type)
        return;
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(item.ptr())->tp_name);
}

int32_t to_int32(nb::handle obj) {
    PyObject *o = obj.ptr();
    nb::object as_long;
    // Ints are used as they are. Anything else goes through its type's nb_int slot, and that
    // slot's result must itself be an int.
    if (PyLong_Check(o)) {
        as_long = nb::borrow(obj);
    } else {
        PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
        if (!nm || !nm->nb_int)
            raise_format(PyExc_TypeError, "an integer is required");
        PyObject *r = nm->nb_int(o);
        if (!r)
            raise_current();
        as_long = nb::steal(r);
        if (!PyLong_Check(r))
            raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        raise_current();
    // A value that fits a long long but not 32 bits, such as 3000000000, fails here as well as one
    // whose conversion itself overflowed.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int32_t>(v);
}

int64_t to_index(nb::handle obj) {
    // Objects with __index__ are accepted. A value outside Py_ssize_t raises OverflowError instead
    // of being clamped.
    Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return static_cast<int64_t>(v);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        raise_current();
    return r != 0;
}

std::string repr_of(nb::handle obj) {
    nb::str r = nb::repr(obj);
    return std::string(r.c_str());
}

}  // namespace korvex
