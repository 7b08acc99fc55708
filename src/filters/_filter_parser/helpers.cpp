// Errors and small helpers of the filter compiler shared by its other sources.
#include <cstdarg>

#include "internal.hpp"
#include "korvex/error_types.hpp"

namespace korvex {
namespace filter_parser {

Globals G;

// ------------------------------------------------------------------ errors

namespace {

[[noreturn]] void raise_as(nb::handle type, nb::handle message) {
    PyObject *exc = PyObject_CallOneArg(type.ptr(), message.ptr());
    if (!exc)
        raise_current();
    PyException_SetCause(exc, nullptr);  // raised "from None": no chained parser error
    PyErr_SetObject(type.ptr(), exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

[[noreturn]] void raise_formatted(nb::handle type, const char *fmt, va_list ap) {
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    if (!msg)
        raise_current();
    raise_as(type, nb::steal(msg));
}

}  // namespace

[[noreturn]] void raise_filter_error(nb::handle message) { raise_as(G.filter_error, message); }

[[noreturn]] void filter_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    raise_formatted(G.filter_error, fmt, ap);
}

nb::handle filter_type_error_class() {
    return korvex::error_type("_FilterTypeError", {G.filter_error, PyExc_TypeError},
                              "A filter dict holds something of the wrong type where a dict or a str belongs.");
}

nb::handle filter_attribute_error_class() {
    return korvex::error_type("_FilterKeyError", {G.filter_error, PyExc_AttributeError},
                              "A filter dict has a key that is not a str.");
}

[[noreturn]] void filter_type_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    raise_formatted(filter_type_error_class(), fmt, ap);
}

[[noreturn]] void filter_attribute_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    raise_formatted(filter_attribute_error_class(), fmt, ap);
}

int64_t max_conditions() { return korvex::to_index(G.module.attr("_MAX_FILTER_CONDITIONS")); }

int64_t max_text() { return korvex::to_index(G.module.attr("_MAX_FILTER_TEXT")); }

[[noreturn]] void too_many_conditions(int64_t cap) {
    filter_error(korvex::filter_limits::kTooManyConditions, static_cast<long long>(cap), static_cast<long long>(cap));
}

[[noreturn]] void too_deep() { filter_error("Filter is nested too deeply (more than %d levels).", kMaxDepth); }

bool isinst(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

bool exact(nb::handle obj, nb::handle cls) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr()); }

nb::object arg_of(nb::handle node, const char *name) {
    nb::object args = nb::borrow(node).attr("args");
    PyObject *v = PyDict_Check(args.ptr()) ? PyDict_GetItemString(args.ptr(), name) : nullptr;
    return v ? nb::borrow(v) : nb::none();
}

nb::object sql_of(nb::handle node) { return nb::borrow(node).attr("sql")(); }

nb::object str_method(nb::handle s, const char *name) { return nb::borrow(s).attr(name)(); }

nb::object type_name_of(nb::handle obj) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
}

void require_utf8_value(nb::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr))
        return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
        raise_current();
    PyErr_Clear();
    filter_error("String value %R is not valid Unicode text.", text.ptr());
}

}  // namespace filter_parser
}  // namespace korvex
