#include "korvex/pycall.hpp"

#include "korvex/args.hpp"

#include <cstring>

namespace korvex {

std::vector<nb::object> unpack(nb::handle obj, size_t n) {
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
            Py_DECREF(item);
            raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        }
        out.push_back(nb::steal(item));
    }
    if (out.size() < n)
        raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
    return out;
}

namespace {

bool format_matches(const char *fmt, NumView::Type type, Py_ssize_t itemsize) {
    if (!fmt)
        return false;
    while (*fmt == '@' || *fmt == '=' || *fmt == '<')
        ++fmt;
    if (fmt[0] == 0 || fmt[1] != 0)
        return false;
    switch (type) {
    case NumView::Type::Int64: return itemsize == 8 && (fmt[0] == 'q' || fmt[0] == 'l');
    case NumView::Type::Float64: return itemsize == 8 && fmt[0] == 'd';
    case NumView::Type::Float32: return itemsize == 4 && fmt[0] == 'f';
    }
    return false;
}

}  // namespace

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
