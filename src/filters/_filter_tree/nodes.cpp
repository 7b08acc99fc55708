// Filter nodes: small helpers, node creation with its checks, and the value
// protocol (copying and pickling) shared by nodes and filters.
#include <cstring>
#include <string>

#include "internal.hpp"

namespace korvex {
namespace filter_tree {

nb::object new_object(nb::handle cls) {
    // PyType_GenericAlloc runs neither __new__ nor __init__, so every slot starts unset and
    // callers must fill each one.
    PyObject *o = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(cls.ptr()), 0);
    if (!o)
        raise_current();
    return nb::steal(o);
}

nb::str join(const char *sep, nb::handle items) {
    PyObject *r = PyUnicode_Join(nb::str(sep).ptr(), items.ptr());
    if (!r)
        raise_current();
    return nb::steal<nb::str>(r);
}

nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle h : parts)
        items.append(h);
    return join("", items);
}

bool str_equals(nb::handle s, const char *text) {
    // Accepts str subclasses and gives false for a non-string instead of raising.
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

bool is_condition_op(nb::handle op) {
    // Exact str only, so a subclass is refused even if it compares equal.
    if (!PyUnicode_CheckExact(op.ptr()))
        return false;
    for (const char *w : kConditionOps)
        if (str_equals(op, w))
            return true;
    return false;
}

bool contains(nb::handle set, nb::handle item) {
    // A negative result (an unhashable item or a non-set) becomes a raised exception rather than
    // false.
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

bool is_comparison_op(nb::handle op) { return PyUnicode_CheckExact(op.ptr()) && contains(G.comparison_ops, op); }

// Same test as validate_identifier, for names about to be written into SQL text.
bool is_identifier(nb::handle name) {
    PyObject *s = name.ptr();
    // Non-empty ASCII text whose first character is a letter or underscore and whose rest are
    // letters, digits or underscores: "price_2" passes, while "2price" and "" fail.
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) == 0)
        return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(p[0]))
        return false;
    for (Py_ssize_t i = 1, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!alpha(p[i]) && !(p[i] >= '0' && p[i] <= '9'))
            return false;
    return true;
}

// The return value is discarded, so only an exception from the Python-level validator refuses a
// name.
void validate_identifier(nb::handle name) { G.validate_identifier(name); }

[[noreturn]] void raise_bad_op(nb::handle op, const char *listing) {
    raise_format(PyExc_ValueError, "Unsupported operator %R. Use one of %s.", op.ptr(), listing);
}

nb::object as_tuple(nb::handle values) {
    // Accepts any iterable, so a string splits into characters: "ab" gives ('a', 'b').
    PyObject *t = PySequence_Tuple(values.ptr());
    if (!t)
        raise_current();
    return nb::steal(t);
}

// The entry of BUILTIN_COLUMNS for a lower-cased name, read at call time; null when none.
nb::object builtin_expression(nb::handle column) {
    // The lookup is case-insensitive, so "Price" and "price" hit the same entry. The module
    // attribute is read on each call, so rebinding it takes effect. Only KeyError means absent;
    // other lookup errors propagate.
    nb::object lowered = nb::borrow(column).attr("lower")();
    nb::object table = nb::borrow(G.module).attr(G.s_builtins);
    PyObject *hit = PyObject_GetItem(table.ptr(), lowered.ptr());
    if (!hit) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            raise_current();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(hit);
}

bool is_builtin(nb::handle column) {
    nb::object lowered = nb::borrow(column).attr("lower")();
    nb::object table = nb::borrow(G.module).attr(G.s_builtins);
    // For a mapping this tests its keys.
    int r = PySequence_Contains(table.ptr(), lowered.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// ------------------------------------------------------------- node creation

nb::object make_condition(nb::handle column, nb::handle op, nb::handle values, bool multi) {
    nb::object node = new_object(G.cond_cls);
    G.cond_column.set(node, column);
    // Stored as a real bool whatever object the caller passed.
    G.cond_multi.set(node, multi ? Py_True : Py_False);
    G.cond_op.set(node, op);
    G.cond_values.set(node, values);
    return node;
}

nb::object make_constant(nb::handle left, nb::handle op, nb::handle right) {
    nb::object node = new_object(G.const_cls);
    G.const_left.set(node, left);
    G.const_op.set(node, op);
    G.const_right.set(node, right);
    return node;
}

// A child whose class is exactly `cls` gives up its own parts in its place.
nb::object flatten_parts(nb::handle cls, nb::handle parts) {
    nb::list out;
    nb::object it = nb::steal(PyObject_GetIter(parts.ptr()));
    if (!it.is_valid())
        raise_current();
    // PyIter_Next returns null both at the end and on error; the check after the loop tells them
    // apart.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object part = nb::steal(raw);
        // The type must equal cls exactly, so an Or, or a subclass of And, inside an And stays a
        // single part. Only one level is inlined: And over (And(a, b), c) gives (a, b, c).
        if (Py_TYPE(part.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr()) &&
            korvex::is_instance(part, G.junc_cls)) {
            nb::object inner = as_tuple(G.junc_parts.get(part));
            Py_ssize_t n = PyList_GET_SIZE(out.ptr());
            // Inserting at the end extends the list in place.
            if (PyList_SetSlice(out.ptr(), n, n, inner.ptr()) < 0)
                raise_current();
        } else {
            out.append(part);
        }
    }
    if (PyErr_Occurred())
        raise_current();
    return as_tuple(out);
}

nb::object make_junction(nb::handle cls, nb::handle parts) {
    // Parts are flattened before allocation, so a failing iteration leaves no half-filled node.
    nb::object flat = flatten_parts(cls, parts);
    nb::object node = new_object(cls);
    G.junc_parts.set(node, flat);
    return node;
}

nb::object make_not(nb::handle part) {
    nb::object node = new_object(G.not_cls);
    G.not_part.set(node, part);
    return node;
}

// SQLite's LIKE reads a text only up to its first NUL character, so a pattern
// holding one would match as its prefix alone ('n\0zzz' acts as 'n'). Refused
// with the compiler's FilterError, looked up when needed (the compiler imports
// this module, not the other way round).
void check_like_values(nb::handle op, nb::handle values) {
    // Values must already be a tuple; operators other than LIKE pass unchecked.
    if (!str_equals(op, "LIKE"))
        return;
    for (nb::handle v : nb::borrow<nb::tuple>(values)) {
        bool nul = false;
        if (PyUnicode_Check(v.ptr())) {
            // FindChar gives -1 when absent and -2 on error.
            Py_ssize_t at = PyUnicode_FindChar(v.ptr(), 0, 0, PyUnicode_GET_LENGTH(v.ptr()), 1);
            if (at == -2)
                raise_current();
            nul = at >= 0;
        } else if (PyBytes_Check(v.ptr())) {
            nul = memchr(PyBytes_AS_STRING(v.ptr()), 0, static_cast<size_t>(PyBytes_GET_SIZE(v.ptr()))) != nullptr;
        }
        if (nul) {
            // Imported only when a pattern is refused.
            nb::object error = korvex::import_module("korvex_engine._filter_parser").attr("FilterError");
            nb::object msg = nb::steal(PyUnicode_FromFormat(
                "LIKE pattern %R holds a NUL character, where SQLite stops reading the pattern; remove it.",
                v.ptr()));
            if (!msg.is_valid())
                raise_current();
            PyErr_SetObject(error.ptr(), msg.ptr());
            // The error set just above is what raise_current throws.
            raise_current();
        }
    }
}

// condition(): every check runs before the node exists.
nb::object condition(nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
    // The truthiness of multi is taken first, so an exception from its __bool__ precedes every
    // other check.
    bool m = korvex::truthy(multi);
    require_exact(column, &PyUnicode_Type, "column");
    require_exact(op, &PyUnicode_Type, "op");
    validate_identifier(column);
    if (!is_condition_op(op))
        raise_bad_op(op, kConditionOpsListing);
    nb::object vals = as_tuple(values);
    // An empty IN is refused: condition("tag", "IN", []) raises ValueError.
    if (str_equals(op, "IN") && PyTuple_GET_SIZE(vals.ptr()) == 0)
        raise_format(PyExc_ValueError, "IN on %R needs a non-empty list of values.", column.ptr());
    check_like_values(op, vals);
    return make_condition(column, op, vals, m);
}

nb::object constant(nb::handle left, nb::handle op, nb::handle right) {
    // Only the comparison operators are allowed. Left and right are not inspected here; render
    // binds both as parameters.
    require_exact(op, &PyUnicode_Type, "op");
    if (!is_comparison_op(op))
        raise_bad_op(op, kComparisonOpsListing);
    return make_constant(left, op, right);
}

nb::object junction_of(nb::handle cls, nb::handle parts) {
    // Copies any iterable. A single part is returned unwrapped, so tree_and([x]) is x itself,
    // while an empty input still builds a junction with no parts.
    nb::object list = nb::steal(PySequence_List(parts.ptr()));
    if (!list.is_valid())
        raise_current();
    if (PyList_GET_SIZE(list.ptr()) == 1)
        return nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    return make_junction(cls, list);
}

nb::object tree_and(nb::handle parts) { return junction_of(G.and_cls, parts); }
nb::object tree_or(nb::handle parts) { return junction_of(G.or_cls, parts); }

// ---------------------------------------------- copying and pickling
// Nodes and filters are immutable values: a copy is the object itself, and a
// pickle restores the slots directly (rendering re-checks names and operators).

nb::object slot_state(nb::handle self) {
    nb::dict state;
    // Walks the whole MRO so that each base's slots are collected. A class whose __slots__ is not
    // a tuple is skipped.
    nb::object mro = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__mro__");
    for (nb::handle cls : mro) {
        PyObject *slots = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "__slots__");
        if (!slots || !PyTuple_Check(slots))
            continue;
        for (nb::handle name : nb::borrow<nb::tuple>(slots)) {
            PyObject *v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                    raise_current();
                PyErr_Clear();
                // An unset slot raises AttributeError and is left out of the state.
                continue;
            }
            state[name] = nb::steal(v);
        }
    }
    return state;
}

// Fills the slots of a fresh object (the one pickle made); a set slot stays as it is.
void set_state(nb::handle self, nb::handle state) {
    // State must be an exact dict.
    require_exact(state, &PyDict_Type, "state");
    for (auto [name, value] : nb::borrow<nb::dict>(state)) {
        PyObject *old = PyObject_GenericGetAttr(self.ptr(), name.ptr());
        // Any slot already holding a value raises through raise_immutable, so __setstate__ only
        // fills a fresh object and cannot alter a live one.
        if (old) {
            Py_DECREF(old);
            korvex::raise_immutable(self);
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            raise_current();
        PyErr_Clear();
        // Generic attribute setting writes through the slot descriptors and skips any __setattr__
        // override on the class.
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
            raise_current();
    }
}

void add_value_protocol(nb::dict ns, nb::handle newobj) {
    // An immutable value serves as its own copy, and so does a deep copy.
    ns["__copy__"] = plain_method("__copy__", [](nb::handle self) { return nb::borrow(self); });
    ns["__deepcopy__"] = plain_method(
        "__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, nb::arg("memo").none());
    // Pickle rebuilds the object by calling newobj with the object's type, then passes the slot
    // dict to __setstate__.
    ns["__reduce__"] = plain_method("__reduce__", [newobj](nb::handle self) {
        return nb::make_tuple(newobj, nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())))),
                              slot_state(self));
    });
    // Allowing None lets a None state reach set_state, where require_exact rejects it.
    ns["__setstate__"] = plain_method("__setstate__", &set_state, nb::arg("state").none());
}

}  // namespace filter_tree
}  // namespace korvex
