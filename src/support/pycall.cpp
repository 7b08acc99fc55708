/*
 * Wraps CPython's abstract object calls so that each failure becomes a raised C++ exception
 * through raise_current, and each result is an owned nb::object. It also unpacks iterables with
 * Python's own error wording, counts rows of query vectors, and opens numeric buffers. NumView
 * keeps a buffer view only when its dimension count and element format match the request.
 * Otherwise open returns false and the caller converts element by element, as RecordMaker::row
 * does.
 */
#include "korvex/pyobj.hpp"
#include "korvex/pycall.hpp"

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"

#include <cstring>

namespace korvex {

// Returns an invalid object when the attribute is missing, and raises any other error.
nb::object find_attr(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r)
        return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        raise_current();
    PyErr_Clear();
    return nb::object();
}

nb::object getattr_or_none(nb::handle obj, const char *name) {
    nb::object r = find_attr(obj, name);
    return r.is_valid() ? r : nb::none();
}

double to_double(nb::handle obj) {
    // -1.0 is also a valid float, so only a pending error marks failure.
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        raise_current();
    return v;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // The call returns -1 on error and 0 or 1 otherwise. For Py_EQ, identical objects count as
    // equal without calling __eq__.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        raise_current();
    return r != 0;
}

Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        raise_current();
    return n;
}

nb::object getitem(nb::handle obj, nb::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

nb::object item(nb::handle obj, Py_ssize_t i) {
    // The index goes through getitem as a Python int, so negative indices and mappings act as
    // obj[i] does.
    PyObject *key = PyLong_FromSsize_t(i);
    if (!key)
        raise_current();
    return getitem(obj, nb::steal(key));
}

nb::object slice(Py_ssize_t start, Py_ssize_t stop) {
    PyObject *s = PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr);
    if (!s)
        raise_current();
    return nb::steal(s);
}

void setitem(nb::handle obj, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0)
        raise_current();
}

nb::object to_list(nb::handle obj) {
    PyObject *l = PySequence_List(obj.ptr());
    if (!l)
        raise_current();
    return nb::steal(l);
}

// Scalars and 1-D vectors count as one row. For example, shape (3, 128) gives 3, while (128,) and
// () give 1.
Py_ssize_t vector_rows(nb::handle vectors) {
    nb::object shape = korvex::import_module("numpy").attr("shape")(vectors);
    if (length_of(shape) <= 1)
        return 1;
    return to_index(item(shape, 0));
}

void check_batch_rows(Py_ssize_t n_texts, Py_ssize_t n_rows) {
    if (n_texts != n_rows)
        raise_format(PyExc_ValueError,
                     "query_text holds %zd texts but query_vector holds %zd rows; pass one vector row per text",
                     n_texts, n_rows);
}

// Stops pulling after item n+1. With n=2 and three items, the third item raises "too many values".
std::vector<nb::object> unpack(nb::handle obj, size_t n, ShortUnpack wording) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it)
        raise_current();
    nb::object iter = nb::steal(it);
    std::vector<nb::object> out;
    out.reserve(n);
    for (;;) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred())
                raise_current();
            break;
        }
        if (out.size() == n) {
            // The item is not owned yet, so it is released here before the raise.
            Py_DECREF(item);
            raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        }
        out.push_back(nb::steal(item));
    }
    if (out.size() < n && wording == ShortUnpack::NeedMore)
        raise_format(PyExc_ValueError, "need more than %zu value%.1s to unpack", out.size(), out.size() == 1 ? "" : "s");
    if (out.size() < n)
        raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
    return out;
}

namespace {

bool format_matches(const char *fmt, NumView::Type type, Py_ssize_t itemsize) {
    if (!fmt)
        return false;
    bool native = true;
    fmt = skip_byte_order(fmt, native);
    if (!native || fmt[0] == 0 || fmt[1] != 0)  // the caller then converts element by element
        return false;
    switch (type) {
    // 'l' is accepted as well when its itemsize is 8, which is where it matches int64.
    case NumView::Type::Int64: return itemsize == 8 && (fmt[0] == 'q' || fmt[0] == 'l');
    case NumView::Type::Float64: return itemsize == 8 && fmt[0] == 'd';
    case NumView::Type::Float32: return itemsize == 4 && fmt[0] == 'f';
    }
    return false;
}

}  // namespace

// Any view held from an earlier open is released first, so a NumView can be reused. A failed
// GetBuffer is cleared and reported as false, not raised. PyBUF_STRIDES also admits non-contiguous
// arrays.
bool NumView::open(nb::handle obj, Type type, int ndim) {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
    if (!PyObject_CheckBuffer(obj.ptr()))
        return false;
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    // A view with the wrong ndim or format is released at once, so held_ is true only for a
    // matching view.
    if (view_.ndim != ndim || !format_matches(view_.format, type, view_.itemsize)) {
        PyBuffer_Release(&view_);
        held_ = false;
        return false;
    }
    return true;
}

NumView::~NumView() {
    if (held_)
        PyBuffer_Release(&view_);
}

}  // namespace korvex
