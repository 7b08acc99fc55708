// Rendering a tree to SQL text with bound values, and the walk over the scalar
// columns it reads. Both dispatch natively for the node classes defined here
// and call Python methods for anything else that stands in a tree.
#include <string>

#include "internal.hpp"
#include "korvex/sql_values.hpp"

namespace korvex {
namespace filter_tree {

// Guards native recursion through nested junctions and negations; a tree deeper
// than the interpreter's recursion limit raises RecursionError instead of
// exhausting the C stack.
// A native cap applies as well, so a raised recursion limit cannot let the walk
// outgrow the thread's C stack.
constexpr int kMaxNativeDepth = 2000;
thread_local int t_render_depth = 0;

struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (t_render_depth >= kMaxNativeDepth)
            raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        if (Py_EnterRecursiveCall(where))
            raise_current();
        ++t_render_depth;
    }
    ~RecursionGuard() {
        --t_render_depth;
        Py_LeaveRecursiveCall();
    }
};

// ------------------------------------------------------------------ rendering

nb::str render(nb::handle node, nb::handle params);

void check_params(nb::handle params) { require_exact(params, &PyList_Type, "params"); }

void extend(nb::handle list, nb::handle items) {
    nb::object t = as_tuple(items);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (PyList_SetSlice(list.ptr(), n, n, t.ptr()) < 0)
        raise_current();
}

nb::str placeholders(Py_ssize_t n) {
    std::string s;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i)
            s += ',';
        s += '?';
    }
    return nb::str(s.c_str(), s.size());
}

nb::str condition_predicate(nb::handle self, nb::handle lhs, nb::handle params) {
    require_self(self, G.cond_cls, "_predicate");
    require_exact(lhs, &PyUnicode_Type, "lhs");
    check_params(params);
    nb::object values = as_tuple(G.cond_values.get(self));
    nb::object op = G.cond_op.get(self);
    if (!is_condition_op(op))  // only ever reached by bypassing the constructors
        raise_bad_op(op, kConditionOpsListing);
    if (str_equals(op, "LIKE")) {
        // A pattern is checked in the form it binds (an adapter or __conform__
        // may turn a value into text holding a NUL), and that very form is bound.
        nb::list bound;
        for (nb::handle v : nb::borrow<nb::tuple>(values))
            bound.append(korvex::sql_bound_value(v));
        values = as_tuple(bound);
    }
    check_like_values(op, values);  // also for nodes restored without the constructor
    extend(params, values);
    if (str_equals(op, "IN"))
        return cat({lhs, nb::str(" IN ("), placeholders(PyTuple_GET_SIZE(values.ptr())), nb::str(")")});
    if (str_equals(op, "BETWEEN"))
        return cat({lhs, nb::str(" BETWEEN ? AND ?")});
    if (str_equals(op, "IS NULL"))
        return cat({lhs, nb::str(" IS NULL")});
    return cat({lhs, nb::str(" "), op, nb::str(" ?")});
}

nb::str condition_render(nb::handle self, nb::handle params) {
    require_self(self, G.cond_cls, "render");
    check_params(params);
    nb::object column = G.cond_column.get(self);
    if (korvex::truthy(G.cond_multi.get(self))) {
        if (PyList_Append(params.ptr(), column.ptr()) < 0)
            raise_current();
        nb::str pred = condition_predicate(self, nb::str("value"), params);
        return cat({nb::str("(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND "), pred,
                    nb::str("))")});
    }
    require_exact(column, &PyUnicode_Type, "column");
    nb::object lhs = builtin_expression(column);
    if (!lhs.is_valid()) {
        if (!is_identifier(column))
            validate_identifier(column);  // raises: the name must never reach the text
        lhs = cat({nb::str("m.\""), column, nb::str("\"")});
    }
    nb::str pred = condition_predicate(self, lhs, params);
    return cat({nb::str("("), pred, nb::str(")")});
}

nb::str constant_render(nb::handle self, nb::handle params) {
    require_self(self, G.const_cls, "render");
    check_params(params);
    nb::object op = G.const_op.get(self);
    nb::object left = G.const_left.get(self), right = G.const_right.get(self);
    if (PyList_Append(params.ptr(), left.ptr()) < 0 || PyList_Append(params.ptr(), right.ptr()) < 0)
        raise_current();
    if (!is_comparison_op(op))
        raise_bad_op(op, kComparisonOpsListing);
    return cat({nb::str("(? "), op, nb::str(" ?)")});
}

nb::str junction_render(nb::handle self, nb::handle params) {
    require_self(self, G.junc_cls, "render");
    check_params(params);
    nb::object keyword = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr(G.s_keyword);
    require_exact(keyword, &PyUnicode_Type, "_KEYWORD");
    nb::object parts = as_tuple(G.junc_parts.get(self));
    RecursionGuard guard(" while rendering a filter");
    nb::list texts;
    for (nb::handle part : nb::borrow<nb::tuple>(parts))
        texts.append(render(part, params));
    nb::str sep = cat({nb::str(" "), keyword, nb::str(" ")});
    // SQLite parses "a OR b OR c ..." one tree level per term and refuses
    // expressions deeper than 1000, so long junctions are grouped into nested,
    // equivalent sub-junctions of at most kGroup parts (text order is kept).
    constexpr Py_ssize_t kGroup = 100;
    while (PyList_GET_SIZE(texts.ptr()) > kGroup) {
        nb::list grouped;
        Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
        for (Py_ssize_t i = 0; i < n; i += kGroup) {
            nb::object slice = nb::steal(PyList_GetSlice(texts.ptr(), i, i + kGroup < n ? i + kGroup : n));
            if (!slice.is_valid())
                raise_current();
            if (PyList_GET_SIZE(slice.ptr()) == 1) {
                grouped.append(nb::borrow(PyList_GET_ITEM(slice.ptr(), 0)));
                continue;
            }
            PyObject *joined = PyUnicode_Join(sep.ptr(), slice.ptr());
            if (!joined)
                raise_current();
            grouped.append(cat({nb::str("("), nb::steal(joined), nb::str(")")}));
        }
        texts = grouped;
    }
    PyObject *joined = PyUnicode_Join(sep.ptr(), texts.ptr());
    if (!joined)
        raise_current();
    return cat({nb::str("("), nb::steal(joined), nb::str(")")});
}

nb::str not_render(nb::handle self, nb::handle params) {
    require_self(self, G.not_cls, "render");
    check_params(params);
    nb::object part = G.not_part.get(self);
    RecursionGuard guard(" while rendering a filter");
    return cat({nb::str("(NOT "), render(part, params), nb::str(")")});
}

nb::object node_render(nb::handle, nb::handle params) {
    check_params(params);
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

PyObject *class_lookup(nb::handle obj, nb::handle name) {
    return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());  // borrowed
}

nb::str render(nb::handle node, nb::handle params) {
    PyObject *fn = class_lookup(node, G.s_render);
    if (fn == G.fn_cond_render.ptr())
        return condition_render(node, params);
    if (fn == G.fn_const_render.ptr())
        return constant_render(node, params);
    if (fn == G.fn_junc_render.ptr())
        return junction_render(node, params);
    if (fn == G.fn_not_render.ptr())
        return not_render(node, params);
    RecursionGuard guard(" while rendering a filter");
    nb::object text = nb::borrow(node).attr(G.s_render)(params);
    require_exact(text, &PyUnicode_Type, "render()");
    return nb::borrow<nb::str>(text);
}

// --------------------------------------------------------- scalar column walk

// Iterator over the scalar columns a tree reads: an explicit stack instead of
// nested generators, so depth costs no native stack.
nb::object columns_iterator(nb::handle root) {
    nb::object it = new_object(G.iter_cls);
    nb::list stack;
    stack.append(root);
    G.iter_stack.set(it, stack);
    return it;
}

nb::object columns_next(nb::handle self) {
    require_self(self, G.iter_cls, "__next__");
    PyObject *stack = G.iter_stack.peek(self);
    if (!stack || !PyList_CheckExact(stack))
        throw nb::stop_iteration();
    nb::object hold = nb::borrow(stack);
    for (;;) {
        Py_ssize_t n = PyList_GET_SIZE(stack);
        if (n == 0)
            throw nb::stop_iteration();
        nb::object top = nb::borrow(PyList_GET_ITEM(stack, n - 1));
        if (PyList_SetSlice(stack, n - 1, n, nullptr) < 0)
            raise_current();
        if (top.ptr() == G.iter_marker.ptr()) {  // below it: a foreign node's iterator
            if (n < 2 || !PyIter_Check(PyList_GET_ITEM(stack, n - 2)))
                raise_format(PyExc_RuntimeError, "scalar column walk in an inconsistent state");
            nb::object inner = nb::borrow(PyList_GET_ITEM(stack, n - 2));
            PyObject *v = PyIter_Next(inner.ptr());
            if (v) {
                if (PyList_Append(stack, G.iter_marker.ptr()) < 0) {
                    Py_DECREF(v);
                    raise_current();
                }
                return nb::steal(v);
            }
            if (PyErr_Occurred())
                raise_current();
            if (PyList_SetSlice(stack, n - 2, n - 1, nullptr) < 0)
                raise_current();
            continue;
        }
        PyObject *fn = class_lookup(top, G.s_scalar_columns);
        if (fn == G.fn_cond_cols.ptr() && korvex::is_instance(top, G.cond_cls)) {
            if (korvex::truthy(G.cond_multi.get(top)))
                continue;
            nb::object column = G.cond_column.get(top);
            if (is_builtin(column))
                continue;
            return column;
        }
        if (fn == G.fn_junc_cols.ptr() && korvex::is_instance(top, G.junc_cls)) {
            nb::object parts = as_tuple(G.junc_parts.get(top));
            for (Py_ssize_t i = PyTuple_GET_SIZE(parts.ptr()); i-- > 0;)
                if (PyList_Append(stack, PyTuple_GET_ITEM(parts.ptr(), i)) < 0)
                    raise_current();
            continue;
        }
        if (fn == G.fn_not_cols.ptr() && korvex::is_instance(top, G.not_cls)) {
            if (PyList_Append(stack, G.not_part.get(top).ptr()) < 0)
                raise_current();
            continue;
        }
        if (fn == G.fn_node_cols.ptr())
            continue;
        nb::object inner = nb::steal(PyObject_GetIter(nb::borrow(top).attr(G.s_scalar_columns)().ptr()));
        if (!inner.is_valid())
            raise_current();
        if (PyList_Append(stack, inner.ptr()) < 0 || PyList_Append(stack, G.iter_marker.ptr()) < 0)
            raise_current();
    }
}

}  // namespace filter_tree
}  // namespace korvex
