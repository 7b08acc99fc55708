// Errors and small helpers of the filter compiler shared by its other sources.
#include <cstdarg>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/error_types.hpp"

namespace korvex {
namespace filter_parser {

// The single instance declared extern in internal.hpp; every helper here reads its handles.
Globals G;

// ------------------------------------------------------------------ errors

namespace {

// Builds an instance of `type` from the message, makes it the pending Python error and throws, so
// the C++ stack unwinds with that error set.
[[noreturn]] void raise_as(nb::handle type, nb::handle message) {
    // Calling the class gives a real exception object, so its cause can be cleared before it is
    // raised.
    PyObject *exc = PyObject_CallOneArg(type.ptr(), message.ptr());
    // If building the exception fails, that failure is what gets raised.
    if (!exc)
        raise_current();
    PyException_SetCause(exc, nullptr);  // raised "from None": no chained parser error
    PyErr_SetObject(type.ptr(), exc);
    // PyErr_SetObject holds its own reference, so ours is dropped.
    Py_DECREF(exc);
    throw nb::python_error();
}

[[noreturn]] void raise_formatted(nb::handle type, const char *fmt, va_list ap) {
    // Python's format codes apply, for example %R for a repr, %U for a str object and %S for str()
    // of an object.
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

// The class derives from both FilterError and TypeError, so an `except` for either one catches it.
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
    // The cap is passed twice because the kTooManyConditions format takes two integer arguments,
    // each given as long long.
    filter_error(korvex::filter_limits::kTooManyConditions, static_cast<long long>(cap), static_cast<long long>(cap));
}

[[noreturn]] void too_deep() { filter_error("Filter is nested too deeply (more than %d levels).", kMaxDepth); }

bool isinst(nb::handle obj, nb::handle cls) {
    // A result of -1 means an error was set, for example by a raising __instancecheck__. That
    // error is raised rather than being read as false.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// Only the exact type is compared by identity, so subclasses do not match and no Python code runs.
bool exact(nb::handle obj, nb::handle cls) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr()); }

nb::object arg_of(nb::handle node, const char *name) {
    nb::object args = nb::borrow(node).attr("args");
    // A missing key, or an `args` that is not a dict, gives None.
    PyObject *v = PyDict_Check(args.ptr()) ? PyDict_GetItemString(args.ptr(), name) : nullptr;
    // The dict's item is borrowed, so a new reference is taken before it is returned.
    return v ? nb::borrow(v) : nb::none();
}

nb::object sql_of(nb::handle node) { return nb::borrow(node).attr("sql")(); }

nb::object str_method(nb::handle s, const char *name) { return nb::borrow(s).attr(name)(); }

// For 3.5 this gives "float", which the "Unsupported filter type" message uses.
nb::object type_name_of(nb::handle obj) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
}

void require_utf8_value(nb::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr))
        return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
        raise_current();
    // The pending UnicodeError is cleared before the new error is raised.
    PyErr_Clear();
    filter_error("String value %R is not valid Unicode text.", text.ptr());
}

namespace {

// What sqlglot's code meets on input it does not expect: raised on a text, such
// an error says the text is at fault, as its own errors do. Only the
// interpreter's own classes count: a class deriving from one is the caller's.
bool text_fault_type(nb::handle exc) {
    for (PyObject *type : {PyExc_ValueError, PyExc_LookupError, PyExc_ArithmeticError, PyExc_TypeError,
                           PyExc_AttributeError, PyExc_AssertionError})
        if (korvex::is_builtin_error(exc, type))
            return true;
    return false;
}

// One of sqlglot's own error classes (defined where SqlglotError is), not a
// class deriving from one elsewhere.
bool sqlglot_error(nb::handle exc) {
    if (!PyErr_GivenExceptionMatches(exc.ptr(), G.sqlglot_error.ptr()))
        return false;
    // The type's own dict is read, not an inherited attribute. A subclass defined in another
    // module therefore carries its own `__module__` and fails the comparison.
    PyObject *module = PyDict_GetItemString(Py_TYPE(exc.ptr())->tp_dict, "__module__");
    PyObject *home =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(G.sqlglot_error.ptr())->tp_dict, "__module__");
    // A missing or non-str `__module__` counts as not sqlglot's.
    return module && home && PyUnicode_Check(module) && PyUnicode_Check(home) && PyUnicode_Compare(module, home) == 0;
}

}  // namespace

// Walks the chain of exceptions from `exc`, looking through sqlglot's own errors to what they were
// raised from, until a link decides the Fault. For example, a TokenError whose cause is a
// KeyboardInterrupt gives Foreign with `cause` set to the interrupt, and a ParseError with neither
// cause nor context gives Text. `cause` is left untouched for Text.
Fault fault_of(nb::handle exc, nb::object &cause) {
    nb::object at = nb::borrow(exc);
    // At most 64 links are followed, so a cyclic or very long chain still ends, counted as Text.
    for (int links = 0; links < 64; ++links) {
        if (korvex::is_builtin_error(at, PyExc_RecursionError)) {
            cause = at;
            return Fault::Depth;
        }
        if (!sqlglot_error(at)) {
            if (text_fault_type(at))
                return Fault::Text;
            cause = at;
            return Fault::Foreign;
        }
        // One of sqlglot's errors: what it was raised from, if anything, decides.
        PyObject *next = PyException_GetCause(at.ptr());  // new reference or null
        // The implicit context is followed only when there is no explicit cause and the error was
        // not raised "from None".
        if (!next && !reinterpret_cast<PyBaseExceptionObject *>(at.ptr())->suppress_context)
            next = PyException_GetContext(at.ptr());
        if (!next)
            return Fault::Text;
        // `at` takes over the new reference and releases the previous link.
        at = nb::steal(next);
    }
    return Fault::Text;
}

[[noreturn]] void reraise(nb::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    // PyErr_Restore steals all three references, so type and value get new ones; `tb` is already
    // new or null.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    throw nb::python_error();
}

// Callers take this before a parse, so that a later RecursionError can be judged against
// kRoomForAFilter.
int recursion_room() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->py_recursion_remaining;
#else
    return PyThreadState_Get()->recursion_remaining;
#endif
}

namespace {

// "<class 'sqlglot.expressions.core.EQ'>" reads as "EQ".
nb::object readable(nb::handle message) {
    // The pattern keeps only the last dotted part of a sqlglot class name, and `re` is looked up
    // on each call.
    return korvex::import_module("re").attr("sub")("<class 'sqlglot\\.(?:\\w+\\.)*(\\w+)'>", "\\1", message);
}

}  // namespace

nb::object parse_reason(nb::handle exc) {
    nb::object text;
    nb::object errors = nb::getattr(exc, "errors", nb::none());
    nb::object first = nb::none();
    // Only the first structured error is used.
    if (PyList_Check(errors.ptr()) && PyList_GET_SIZE(errors.ptr()) > 0)
        first = nb::borrow(PyList_GET_ITEM(errors.ptr(), 0));
    if (PyDict_Check(first.ptr())) {
        nb::dict d = nb::borrow<nb::dict>(first);
        nb::object description = d.contains("description") ? nb::object(d["description"]) : nb::none();
        nb::object highlight = d.contains("highlight") ? nb::object(d["highlight"]) : nb::none();
        nb::object line = d.contains("line") ? nb::object(d["line"]) : nb::none();
        if (PyUnicode_Check(description.ptr()) && PyUnicode_GET_LENGTH(description.ptr()) > 0) {
            text = readable(description);
            if (PyUnicode_Check(highlight.ptr()) && PyUnicode_GET_LENGTH(highlight.ptr()) > 0)
                text = nb::str("{} at {!r}").format(text, highlight);
            // A one-line filter gets no line number. On overflow, PyLong_AsLong returns -1 and
            // sets an error, which the check below raises.
            if (PyLong_Check(line.ptr()) && PyLong_AsLong(line.ptr()) > 1)
                text = nb::str("{} on line {}").format(text, line);
            if (PyErr_Occurred())
                raise_current();
        }
    }
    // Reached when `errors` is absent, empty or not a list of dicts, or when the description is
    // empty or not a str; str(exc) is used instead.
    if (!text.is_valid()) {
        PyObject *s = PyObject_Str(exc.ptr());
        if (!s)
            raise_current();
        text = readable(nb::steal(s));
    }
    return text;
}

}  // namespace filter_parser
}  // namespace korvex
