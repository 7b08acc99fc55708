// Metadata filter expressions: an immutable tree of boolean SQL nodes and the
// fluent MetadataFilter chain that wraps one root node.
//
// A tree renders to one parenthesised boolean expression over the filter store's
// `metadata` (alias m), `docs` (alias d) and `metadata_multi` tables, with "?"
// placeholders and the values to bind in placeholder order. The only text ever
// spliced is a fixed operator word, a builtin column expression, or a column name
// that passed validate_identifier; every literal (and every multi-valued key) is
// bound.
//
// Nodes and filters are plain classes with __slots__ and no way to change them
// after construction, so trees are shared freely between filters and threads.
// Rendering and column walks dispatch natively for the classes defined here and
// fall back to Python method calls for anything else that stands in a tree.
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

#include "korvex/args.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using korvex::plain_method;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;
using korvex::require_self;
using korvex::Slot;

namespace {

// Module name handed to make_plain_class for every class built here, so each class reports it as
// its home module and pickles refer back to this extension.
constexpr const char *kModule = "korvex_engine._filter_tree";

// Process-wide state, filled once by the module init and only read afterwards: classes, slot
// accessors, the native method objects used for identity dispatch, interned attribute names, the
// walk marker and the operator sets. The handles stored from release() keep their references for
// the life of the process.
struct Globals {
    nb::handle module, validate_identifier;
    nb::handle node_cls, cond_cls, const_cls, junc_cls, and_cls, or_cls, not_cls, filter_cls, iter_cls;
    // Slot accessors start default-constructed and become usable only after the module init builds
    // the matching class and binds each one to a named slot.
    Slot cond_column, cond_multi, cond_op, cond_values;
    Slot const_left, const_op, const_right;
    Slot junc_parts, not_part, filt_node, filt_owner, iter_stack;
    // The native implementations, recognised by identity when dispatching.
    nb::handle fn_node_render, fn_cond_render, fn_const_render, fn_junc_render, fn_not_render;
    // The scalar_columns methods of _Node, _Condition, _Junction and _Not, compared by identity in
    // columns_next to pick the native walk step.
    nb::handle fn_node_cols, fn_cond_cols, fn_junc_cols, fn_not_cols;
    nb::handle fn_tree_and, fn_tree_or;
    // Interned names for the attribute lookups done on every render, walk, builtin check and
    // positions call.
    nb::handle s_render, s_scalar_columns, s_keyword, s_builtins, s_positions;
    // Sentinel pushed onto a walk stack directly above a foreign node's Python iterator, marking
    // that the entry below it is an iterator and not a node.
    nb::handle iter_marker;
    // Frozensets built in the module init; the chain set is the comparison set plus IN.
    nb::handle chain_ops, comparison_ops;
} G;

// The ten operator words a condition may hold, matched exactly and case-sensitively; the listings
// below are the same sets sorted, used only in error messages.
const char *const kConditionOps[] = {"=", "!=", ">", ">=", "<", "<=", "IN", "LIKE", "BETWEEN", "IS NULL"};
// The listings are fixed text, so any change to kConditionOps or to the frozensets built in the
// module init must be copied here by hand.
constexpr const char *kConditionOpsListing = "['!=', '<', '<=', '=', '>', '>=', 'BETWEEN', 'IN', 'IS NULL', 'LIKE']";
constexpr const char *kComparisonOpsListing = "['!=', '<', '<=', '=', '>', '>=']";
constexpr const char *kChainOpsListing = "['!=', '<', '<=', '=', '>', '>=', 'IN']";

// Allocates an instance without running __init__, so the builders below can fill slots directly
// after doing their own checks; a fresh object starts with every slot unset.
nb::object new_object(nb::handle cls) {
    PyObject *o = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(cls.ptr()), 0);
    if (!o)
        raise_current();
    return nb::steal(o);
}

// PyUnicode_Join raises TypeError if any item is not a str, so every text piece joined here must
// already be a str.
nb::str join(const char *sep, nb::handle items) {
    PyObject *r = PyUnicode_Join(nb::str(sep).ptr(), items.ptr());
    if (!r)
        raise_current();
    return nb::steal<nb::str>(r);
}

// Concatenation helper: cat({"(", x, ")"}) gives "(" + x + ")", built by joining a temporary list
// with the empty separator.
nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle h : parts)
        items.append(h);
    return join("", items);
}

// A non-str object simply compares unequal and nothing is raised, so callers may pass any object.
bool str_equals(nb::handle s, const char *text) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

// Subclasses of str are refused, so an object whose comparison or text form has been overridden
// cannot pass as an operator word.
bool is_condition_op(nb::handle op) {
    if (!PyUnicode_CheckExact(op.ptr()))
        return false;
    for (const char *w : kConditionOps)
        if (str_equals(op, w))
            return true;
    return false;
}

// PySet_Contains raises TypeError for an unhashable item, so an operator given as a list reaches
// the caller as TypeError instead of the unsupported-operator ValueError.
bool contains(nb::handle set, nb::handle item) {
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// Requires an exact str that is in COMPARISON_OPS, so "IN", "LIKE" and other condition words are
// refused here.
bool is_comparison_op(nb::handle op) { return PyUnicode_CheckExact(op.ptr()) && contains(G.comparison_ops, op); }

// Same test as validate_identifier, for names about to be written into SQL text.
bool is_identifier(nb::handle name) {
    // Accepts only an exact, non-empty ASCII str whose first character is a letter or underscore
    // and whose other characters are letters, digits or underscores: "year2020" and "_x" pass,
    // while "2020year", "my col" and "a\"b" fail.
    PyObject *s = name.ptr();
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) == 0)
        return false;
    // An ASCII-only str is stored one byte per character, so reading it as 1-byte data is valid
    // once the ASCII test above has passed.
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(p[0]))
        return false;
    for (Py_ssize_t i = 1, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!alpha(p[i]) && !(p[i] >= '0' && p[i] <= '9'))
            return false;
    return true;
}

// Calls the validator imported from korvex_engine._sql; its return value is ignored, so only an
// exception it raises stops the caller.
void validate_identifier(nb::handle name) { G.validate_identifier(name); }

// %R puts the repr of the rejected operator into the message; the listing is inserted as plain C
// text.
[[noreturn]] void raise_bad_op(nb::handle op, const char *listing) {
    raise_format(PyExc_ValueError, "Unsupported operator %R. Use one of %s.", op.ptr(), listing);
}

// Turns any iterable into a tuple, so generators and lists are consumed once and the stored or
// bound values cannot change later; a non-iterable raises TypeError.
nb::object as_tuple(nb::handle values) {
    PyObject *t = PySequence_Tuple(values.ptr());
    if (!t)
        raise_current();
    return nb::steal(t);
}

// The entry of BUILTIN_COLUMNS for a lower-cased name, read at call time; null when none.
nb::object builtin_expression(nb::handle column) {
    // lower() makes "ID", "Id" and "id" all map to the same entry; only KeyError counts as a miss,
    // and any other lookup error propagates.
    nb::object lowered = nb::borrow(column).attr("lower")();
    nb::object table = nb::borrow(G.module).attr(G.s_builtins);
    PyObject *hit = PyObject_GetItem(table.ptr(), lowered.ptr());
    if (!hit) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            raise_current();
        PyErr_Clear();
        // A miss comes back as an empty handle, which callers test with is_valid() and not with
        // is_none().
        return nb::object();
    }
    return nb::steal(hit);
}

// Uses the same lower-cased lookup as builtin_expression but only tests membership, which on the
// dict means its keys; the column walk uses it to skip builtin columns.
bool is_builtin(nb::handle column) {
    nb::object lowered = nb::borrow(column).attr("lower")();
    nb::object table = nb::borrow(G.module).attr(G.s_builtins);
    int r = PySequence_Contains(table.ptr(), lowered.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// Guards native recursion through nested junctions and negations; a tree deeper
// than the interpreter's recursion limit raises RecursionError instead of
// exhausting the C stack.
// A native cap applies as well, so a raised recursion limit cannot let the walk
// outgrow the thread's C stack.
constexpr int kMaxNativeDepth = 2000;
// Counted per thread, so renders running on different threads each get the full depth budget.
thread_local int t_render_depth = 0;

// The native cap is checked before Py_EnterRecursiveCall, and the counter is raised only after
// both checks pass. A constructor that throws never runs the destructor, so neither the counter
// nor the interpreter's recursion level needs undoing.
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

// ------------------------------------------------------------- node creation

nb::object make_condition(nb::handle column, nb::handle op, nb::handle values, bool multi) {
    // Does no checks of its own: callers must already have validated column, op and values. multi
    // is stored as a real bool, so later truth tests never run user code.
    nb::object node = new_object(G.cond_cls);
    G.cond_column.set(node, column);
    G.cond_multi.set(node, multi ? Py_True : Py_False);
    G.cond_op.set(node, op);
    G.cond_values.set(node, values);
    return node;
}

// Unchecked builder like make_condition; left and right may be any objects, because rendering
// binds both.
nb::object make_constant(nb::handle left, nb::handle op, nb::handle right) {
    nb::object node = new_object(G.const_cls);
    G.const_left.set(node, left);
    G.const_op.set(node, op);
    G.const_right.set(node, right);
    return node;
}

// A child whose class is exactly `cls` gives up its own parts in its place.
nb::object flatten_parts(nb::handle cls, nb::handle parts) {
    // Only a direct child whose exact type is cls is inlined, and only one level deep. For
    // example, _And((a, _And((b, c)), _Or((d, e)))) gets the parts (a, b, c, _Or((d, e))). A
    // subclass of _And is kept as a single part.
    nb::list out;
    nb::object it = nb::steal(PyObject_GetIter(parts.ptr()));
    if (!it.is_valid())
        raise_current();
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object part = nb::steal(raw);
        if (Py_TYPE(part.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr()) &&
            korvex::is_instance(part, G.junc_cls)) {
            nb::object inner = as_tuple(G.junc_parts.get(part));
            // Assigning to the empty slice at the end appends all the inlined parts at once,
            // keeping their order.
            Py_ssize_t n = PyList_GET_SIZE(out.ptr());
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
    // The parts are stored after flattening without checking that they are nodes; their kind only
    // matters later, when render and the column walk dispatch on them.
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

// condition(): every check runs before the node exists.
nb::object condition(nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
    // The order of checks is: column and op must be exact str, the column name is validated, the
    // operator word is checked, the values are frozen into a tuple, and then an empty IN is
    // refused. For example, condition("tags", "IN", []) raises ValueError, and no node is
    // allocated.
    bool m = korvex::truthy(multi);
    require_exact(column, &PyUnicode_Type, "column");
    require_exact(op, &PyUnicode_Type, "op");
    validate_identifier(column);
    if (!is_condition_op(op))
        raise_bad_op(op, kConditionOpsListing);
    nb::object vals = as_tuple(values);
    // Only IN needs values here, and refusing an empty tuple means its rendering always has at
    // least one placeholder inside the parentheses.
    if (str_equals(op, "IN") && PyTuple_GET_SIZE(vals.ptr()) == 0)
        raise_format(PyExc_ValueError, "IN on %R needs a non-empty list of values.", column.ptr());
    return make_condition(column, op, vals, m);
}

nb::object constant(nb::handle left, nb::handle op, nb::handle right) {
    // Only the operator is checked; the two literals may be anything, because render binds both of
    // them.
    require_exact(op, &PyUnicode_Type, "op");
    if (!is_comparison_op(op))
        raise_bad_op(op, kComparisonOpsListing);
    return make_constant(left, op, right);
}

nb::object junction_of(nb::handle cls, nb::handle parts) {
    // The parts are read into a list first, so a generator works. A single part is returned as it
    // is, for example and_([c]) is c itself. Any other count, including zero, builds a new
    // junction.
    nb::object list = nb::steal(PySequence_List(parts.ptr()));
    if (!list.is_valid())
        raise_current();
    if (PyList_GET_SIZE(list.ptr()) == 1)
        return nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    return make_junction(cls, list);
}

nb::object tree_and(nb::handle parts) { return junction_of(G.and_cls, parts); }
nb::object tree_or(nb::handle parts) { return junction_of(G.or_cls, parts); }

// ------------------------------------------------------------------ rendering

nb::str render(nb::handle node, nb::handle params);

// params must be exactly a list because every renderer appends to it in place; the order of the
// appends is the order in which placeholders appear in the text.
void check_params(nb::handle params) { require_exact(params, &PyList_Type, "params"); }

void extend(nb::handle list, nb::handle items) {
    // The items are turned into a tuple and appended to the end of the list in one slice
    // assignment.
    nb::object t = as_tuple(items);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (PyList_SetSlice(list.ptr(), n, n, t.ptr()) < 0)
        raise_current();
}

// One "?" per value, separated by commas: n=3 gives "?,?,?" and n=0 gives the empty string.
nb::str placeholders(Py_ssize_t n) {
    std::string s;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i)
            s += ',';
        s += '?';
    }
    return nb::str(s.c_str(), s.size());
}

// All stored values are bound before any text is built. lhs is either a column expression or
// "value" for the multi-valued path. IN gets one placeholder per value, BETWEEN gets two, IS NULL
// gets none, and every other operator splices its word followed by one placeholder. For example,
// lhs m."year", op ">=", values (2020,) gives 'm."year" >= ?' and appends 2020.
nb::str condition_predicate(nb::handle self, nb::handle lhs, nb::handle params) {
    require_self(self, G.cond_cls, "_predicate");
    require_exact(lhs, &PyUnicode_Type, "lhs");
    check_params(params);
    nb::object values = as_tuple(G.cond_values.get(self));
    nb::object op = G.cond_op.get(self);
    extend(params, values);
    if (!is_condition_op(op))  // only ever reached by bypassing the constructors
        raise_bad_op(op, kConditionOpsListing);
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
    // The scalar path splices either a builtin expression or the column name, so the column must
    // be an exact str before either is looked up.
    require_exact(column, &PyUnicode_Type, "column");
    nb::object lhs = builtin_expression(column);
    if (!lhs.is_valid()) {
        // is_identifier is the native fast check; a name it rejects goes to the Python validator,
        // which reports the error.
        if (!is_identifier(column))
            validate_identifier(column);  // raises: the name must never reach the text
        // The double quotes make the name a quoted SQLite identifier, and the identifier rules
        // allow no quote character inside it; for example, year becomes m."year".
        lhs = cat({nb::str("m.\""), column, nb::str("\"")});
    }
    nb::str pred = condition_predicate(self, lhs, params);
    return cat({nb::str("("), pred, nb::str(")")});
}

// Binds left and then right, matching the two placeholders in order: constant(1, "=", 1) renders
// "(? = ?)" with params [1, 1].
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
    // The keyword comes from the node's own class, "AND" for _And and "OR" for _Or, so one
    // renderer serves both; it must be an exact str because it is spliced.
    nb::object keyword = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr(G.s_keyword);
    require_exact(keyword, &PyUnicode_Type, "_KEYWORD");
    nb::object parts = as_tuple(G.junc_parts.get(self));
    // The guard is taken before the parts are rendered, so each nested junction level costs one
    // level of depth.
    RecursionGuard guard(" while rendering a filter");
    nb::list texts;
    // The parts are rendered left to right, so params follow text order, and the grouping below
    // only adds parentheses without reordering anything.
    for (nb::handle part : nb::borrow<nb::tuple>(parts))
        texts.append(render(part, params));
    nb::str sep = cat({nb::str(" "), keyword, nb::str(" ")});
    // SQLite parses "a OR b OR c ..." one tree level per term and refuses
    // expressions deeper than 1000, so long junctions are grouped into nested,
    // equivalent sub-junctions of at most kGroup parts (text order is kept).
    constexpr Py_ssize_t kGroup = 100;
    // Regrouping example: 250 texts become groups of 100, 100 and 50, which are then joined at the
    // top. 10,001 texts give 101 entries after one pass (100 groups plus one bare text) and 2
    // after a second pass.
    while (PyList_GET_SIZE(texts.ptr()) > kGroup) {
        nb::list grouped;
        Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
        for (Py_ssize_t i = 0; i < n; i += kGroup) {
            nb::object slice = nb::steal(PyList_GetSlice(texts.ptr(), i, i + kGroup < n ? i + kGroup : n));
            if (!slice.is_valid())
                raise_current();
            // A trailing group holding one text is kept bare instead of being wrapped, since
            // parentheses around a single term add nothing.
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
    // A negation is rendered as "(NOT " + the rendered part + ")", and the guard counts it as one
    // depth level, just like a junction.
    require_self(self, G.not_cls, "render");
    check_params(params);
    nb::object part = G.not_part.get(self);
    RecursionGuard guard(" while rendering a filter");
    return cat({nb::str("(NOT "), render(part, params), nb::str(")")});
}

nb::object node_render(nb::handle, nb::handle params) {
    // params is checked first, so a bad params argument raises TypeError even on the abstract
    // base.
    check_params(params);
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// Searches the MRO of the object's class, ignoring instance attributes, and returns a borrowed
// reference or null without setting an exception.
PyObject *class_lookup(nb::handle obj, nb::handle name) {
    return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());  // borrowed
}

nb::str render(nb::handle node, nb::handle params) {
    // Dispatches on the function the class would use for render. A subclass that inherits a native
    // render stays native, while one that overrides render, or any other object, is called through
    // Python. The result of that call must be an exact str.
    PyObject *fn = class_lookup(node, G.s_render);
    if (fn == G.fn_cond_render.ptr())
        return condition_render(node, params);
    if (fn == G.fn_const_render.ptr())
        return constant_render(node, params);
    if (fn == G.fn_junc_render.ptr())
        return junction_render(node, params);
    if (fn == G.fn_not_render.ptr())
        return not_render(node, params);
    // The foreign call gets its own guard, because a Python render may call back into render for
    // its children.
    RecursionGuard guard(" while rendering a filter");
    nb::object text = nb::borrow(node).attr(G.s_render)(params);
    require_exact(text, &PyUnicode_Type, "render()");
    return nb::borrow<nb::str>(text);
}

// --------------------------------------------------------- scalar column walk

// Iterator over the scalar columns a tree reads: an explicit stack instead of
// nested generators, so depth costs no native stack.
nb::object columns_iterator(nb::handle root) {
    // The walk starts with only the root on its stack; nothing is read from the tree until the
    // first __next__ call.
    nb::object it = new_object(G.iter_cls);
    nb::list stack;
    stack.append(root);
    G.iter_stack.set(it, stack);
    return it;
}

nb::object columns_next(nb::handle self) {
    require_self(self, G.iter_cls, "__next__");
    // A missing or non-list stack, as on an iterator made without columns_iterator, just ends the
    // iteration; hold keeps the list alive while it is being changed.
    PyObject *stack = G.iter_stack.peek(self);
    if (!stack || !PyList_CheckExact(stack))
        throw nb::stop_iteration();
    nb::object hold = nb::borrow(stack);
    // Each step pops the top entry: a condition yields its column, a junction or negation pushes
    // its children, and a foreign node pushes its iterator plus the marker. The loop runs until a
    // column is found or the stack is empty.
    for (;;) {
        Py_ssize_t n = PyList_GET_SIZE(stack);
        if (n == 0)
            throw nb::stop_iteration();
        nb::object top = nb::borrow(PyList_GET_ITEM(stack, n - 1));
        if (PyList_SetSlice(stack, n - 1, n, nullptr) < 0)
            raise_current();
        // When the marker is popped, the foreign iterator sits just below it. If it yields a
        // value, the marker is pushed back and the value returned. Once it is exhausted, the
        // iterator is removed and the walk moves on to the entries beneath.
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
        // Multi-valued conditions and builtin columns are skipped, so only scalar metadata columns
        // are yielded; a column used twice is yielded twice.
        if (fn == G.fn_cond_cols.ptr() && korvex::is_instance(top, G.cond_cls)) {
            if (korvex::truthy(G.cond_multi.get(top)))
                continue;
            nb::object column = G.cond_column.get(top);
            if (is_builtin(column))
                continue;
            return column;
        }
        // The parts are pushed in reverse, so the first part is popped first and columns come out
        // in left-to-right order.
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
        // A class that uses the base _Node method without overriding it reads no columns, so it
        // contributes nothing.
        if (fn == G.fn_node_cols.ptr())
            continue;
        // For any other node, its own scalar_columns() is called and iterated lazily through the
        // iterator and marker pair pushed below.
        nb::object inner = nb::steal(PyObject_GetIter(nb::borrow(top).attr(G.s_scalar_columns)().ptr()));
        if (!inner.is_valid())
            raise_current();
        if (PyList_Append(stack, inner.ptr()) < 0 || PyList_Append(stack, G.iter_marker.ptr()) < 0)
            raise_current();
    }
}

// -------------------------------------------------------------- MetadataFilter

nb::object new_filter(nb::handle owner, nb::handle node) {
    // Like the node builders, this skips __init__; owner and node are stored without checks.
    nb::object f = new_object(G.filter_cls);
    G.filt_owner.set(f, owner);
    G.filt_node.set(f, node);
    return f;
}

nb::object filter_node(nb::handle self) { return G.filt_node.get(self); }
nb::object filter_owner(nb::handle self) { return G.filt_owner.get(self); }

nb::object chain_condition(nb::handle column, nb::handle op, nb::handle value, nb::handle multi) {
    // multi is turned into a real bool. The operator must be in the chain set before condition()
    // runs its own checks, so LIKE, BETWEEN and IS NULL are refused here and an unhashable op
    // raises TypeError.
    nb::object m = nb::bool_(korvex::truthy(multi));
    if (!contains(G.chain_ops, op))
        raise_bad_op(op, kChainOpsListing);
    // IN takes an iterable of values, and every other operator binds value as one item:
    // where("year", "IN", [2020, 2021]) gives values (2020, 2021), while where("x", "=", [1])
    // gives ([1],).
    nb::object values = str_equals(op, "IN") ? as_tuple(value) : nb::make_tuple(value);
    return condition(column, op, values, m);
}

nb::object filter_with(nb::handle self, nb::handle node) {
    require_self(self, G.filter_cls, "_with");
    nb::object root = filter_node(self);
    // An empty filter takes the node as its root; otherwise the root is ANDed with the node, and
    // flattening keeps a where chain as one flat _And. The owner carries over, and the original
    // filter is left unchanged.
    nb::object new_root = root.is_none() ? nb::borrow(node) : make_junction(G.and_cls, nb::make_tuple(root, node));
    return new_filter(filter_owner(self), new_root);
}

nb::object class_name_of(nb::handle obj) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
}

nb::object filter_combine(nb::handle self, nb::handle others, nb::handle junction) {
    // Operands are self followed by others, in order. Each must be a MetadataFilter (subclasses
    // included) with a root. The owner is the first non-None owner found, so an unbound f or'd
    // with a filter bound to store S is bound to S.
    require_self(self, G.filter_cls, "_combine");
    require_exact(others, &PyTuple_Type, "others");
    nb::list operands;
    operands.append(self);
    for (nb::handle o : nb::borrow<nb::tuple>(others))
        operands.append(o);
    nb::object owner = nb::none();
    nb::list nodes;
    for (nb::handle o : operands) {
        if (!korvex::is_instance(o, G.filter_cls)) {
            nb::object name = class_name_of(o);
            raise_format(PyExc_TypeError, "Can only combine MetadataFilters, got %S.", name.ptr());
        }
        nb::object node = filter_node(o);
        if (node.is_none())
            raise_format(PyExc_ValueError, "Cannot combine an empty MetadataFilter.");
        nodes.append(node);
        if (owner.is_none())
            owner = filter_owner(o);
    }
    nb::object root;
    // The module's own and_ and or_ are recognised by identity and called natively; any other
    // junction is called with the list of root nodes.
    if (junction.ptr() == G.fn_tree_and.ptr())
        root = tree_and(nodes);
    else if (junction.ptr() == G.fn_tree_or.ptr())
        root = tree_or(nodes);
    else
        root = nb::borrow(junction)(nodes);
    return new_filter(owner, root);
}

// A filter with no root renders as "1" with no params, a condition that is true for every row. A
// fresh params list is used for each call.
nb::tuple to_sql(nb::handle self) {
    require_self(self, G.filter_cls, "to_sql");
    nb::list params;
    nb::object root = filter_node(self);
    if (root.is_none())
        return nb::make_tuple(nb::str("1"), params);
    nb::str text = render(root, params);
    return nb::make_tuple(text, params);
}

// ---------------------------------------------- copying and pickling
// Nodes and filters are immutable values: a copy is the object itself, and a
// pickle restores the slots directly (rendering re-checks names and operators).

nb::object slot_state(nb::handle self) {
    // Collects every set slot along the MRO into a dict keyed by slot name; unset slots raise
    // AttributeError and are left out, and classes without a tuple __slots__ are passed over.
    nb::dict state;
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
                continue;
            }
            state[name] = nb::steal(v);
        }
    }
    return state;
}

// Fills the slots of a fresh object (the one pickle made); a set slot stays as it is.
void set_state(nb::handle self, nb::handle state) {
    // A slot that is already set raises the immutability error, so __setstate__ cannot overwrite a
    // built object. An unset slot is written through the generic setter, not the instance's own
    // __setattr__.
    require_exact(state, &PyDict_Type, "state");
    for (auto [name, value] : nb::borrow<nb::dict>(state)) {
        PyObject *old = PyObject_GenericGetAttr(self.ptr(), name.ptr());
        if (old) {
            Py_DECREF(old);
            korvex::raise_immutable(self);
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            raise_current();
        PyErr_Clear();
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
            raise_current();
    }
}

// Copies return the object itself, and deepcopy ignores its memo. __reduce__ gives
// (copyreg.__newobj__, (cls,), state), so unpickling calls cls.__new__(cls) without __init__ and
// then fills the slots through __setstate__.
void add_value_protocol(nb::dict ns, nb::handle newobj) {
    ns["__copy__"] = plain_method("__copy__", [](nb::handle self) { return nb::borrow(self); });
    ns["__deepcopy__"] = plain_method(
        "__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, nb::arg("memo").none());
    ns["__reduce__"] = plain_method("__reduce__", [newobj](nb::handle self) {
        return nb::make_tuple(newobj, nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())))),
                              slot_state(self));
    });
    ns["__setstate__"] = plain_method("__setstate__", &set_state, nb::arg("state").none());
}

// Interned once at import and never released, so the handles stay valid for every later lookup.
void init_globals_strings() {
    G.s_render = PyUnicode_InternFromString("render");
    G.s_scalar_columns = PyUnicode_InternFromString("scalar_columns");
    G.s_keyword = PyUnicode_InternFromString("_KEYWORD");
    G.s_builtins = PyUnicode_InternFromString("BUILTIN_COLUMNS");
    G.s_positions = PyUnicode_InternFromString("positions");
}

// Builds the tuple of str that a class namespace uses as __slots__.
nb::tuple slots_of(std::initializer_list<const char *> names) {
    nb::list l;
    for (const char *n : names)
        l.append(nb::str(n));
    return nb::tuple(l);
}

// Puts the method into the class namespace and also returns it, so the same object can be kept in
// G and compared by identity when dispatching.
nb::object keep(nb::dict ns, const char *name, nb::object fn) {
    ns[name] = fn;
    return fn;
}

}  // namespace

NB_MODULE(_filter_tree, m) {
    // Build order matters: _Node must exist before its subclasses, each class must exist before
    // its Slot accessors are bound, and and_ and or_ must be defined before their handles are
    // stored.
    korvex::init_module(m);
    G.module = m;
    init_globals_strings();
    m.doc() =
        "Metadata filter expressions: immutable filter node trees and the fluent\n"
        "MetadataFilter chain, rendered to one boolean SQL expression with bound values.";

    // Imports, then the constants, the node tree and the chain, in that order.
    nb::object validate = nb::module_::import_("korvex_engine._sql").attr("validate_identifier");
    m.attr("validate_identifier") = validate;
    G.validate_identifier = validate.release();
    m.attr("np") = nb::module_::import_("numpy");
    nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");

    // Lower-case builtin names mapped to the fixed expressions spliced in place of a column, d.id
    // and m.position; callers read it from the module each time, so replacing the attribute
    // changes both rendering and the column walk.
    nb::dict builtins;
    builtins["id"] = nb::str("d.id");
    builtins["position"] = nb::str("m.position");
    m.attr("BUILTIN_COLUMNS") = builtins;
    // Exposed as COMPARISON_OPS, and the same frozenset is kept in G for the native membership
    // tests.
    nb::object comparison = nb::steal(PyFrozenSet_New(nb::make_tuple("=", "!=", ">", ">=", "<", "<=").ptr()));
    m.attr("COMPARISON_OPS") = comparison;
    G.comparison_ops = comparison.inc_ref();
    nb::object chain_ops = nb::steal(PyFrozenSet_New(nb::make_tuple("=", "!=", ">", ">=", "<", "<=", "IN").ptr()));
    m.attr("_CHAIN_OPS") = chain_ops;
    G.chain_ops = chain_ops.inc_ref();

    // ---- _Node
    {
        // Abstract base: it has no slots, its render raises NotImplementedError, and its
        // scalar_columns walk yields nothing for a plain _Node.
        nb::dict ns;
        ns["__doc__"] = nb::str("Base of the immutable filter nodes: render(params) and scalar_columns().");
        ns["__slots__"] = nb::tuple();
        korvex::make_immutable(ns);
        add_value_protocol(ns, newobj);
        G.fn_node_render = keep(ns, "render", plain_method("render", &node_render, nb::arg("params").none())).release();
        G.fn_node_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                             return columns_iterator(self);
                         })).release();
        nb::object cls = korvex::make_plain_class(kModule, "_Node", nb::tuple(), ns);
        m.attr("_Node") = cls;
        G.node_cls = cls.release();
    }
    // ---- _Condition
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "A predicate on one column: a scalar column of `metadata`, a builtin, or (multi)\n"
            "a multi-valued key of `metadata_multi`, matched when any of its values passes.");
        ns["__slots__"] = slots_of({"column", "multi", "op", "values"});
        // Runs the same checks as condition(), except that values must already be an exact tuple
        // and are not converted; the node is only filled once everything has passed.
        ns["__init__"] = plain_method(
            "__init__",
            [](nb::handle self, nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
                require_self(self, G.cond_cls, "__init__");
                bool m = korvex::truthy(multi);
                require_exact(column, &PyUnicode_Type, "column");
                require_exact(op, &PyUnicode_Type, "op");
                require_exact(values, &PyTuple_Type, "values");
                validate_identifier(column);
                if (!is_condition_op(op))
                    raise_bad_op(op, kConditionOpsListing);
                // Checked after validation, so calling __init__ again on a built node raises
                // instead of replacing its fields.
                if (G.cond_column.is_set(self))
                    korvex::raise_immutable(self);
                G.cond_column.set(self, column);
                G.cond_multi.set(self, m ? Py_True : Py_False);
                G.cond_op.set(self, op);
                G.cond_values.set(self, values);
            },
            nb::arg("column").none(), nb::arg("op").none(), nb::arg("values").none(), nb::arg("multi").none());
        G.fn_cond_render =
            keep(ns, "render", plain_method("render", &condition_render, nb::arg("params").none())).release();
        ns["_predicate"] = plain_method("_predicate", &condition_predicate, nb::arg("lhs").none(), nb::arg("params").none());
        G.fn_cond_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                             return columns_iterator(self);
                         })).release();
        nb::object cls = korvex::make_plain_class(kModule, "_Condition", nb::make_tuple(nb::handle(G.node_cls)), ns);
        m.attr("_Condition") = cls;
        G.cond_cls = cls.release();
        // Slot accessors can only be bound once the class object exists.
        G.cond_column = Slot(G.cond_cls, "column");
        G.cond_multi = Slot(G.cond_cls, "multi");
        G.cond_op = Slot(G.cond_cls, "op");
        G.cond_values = Slot(G.cond_cls, "values");
    }
    // ---- _Constant
    {
        nb::dict ns;
        ns["__doc__"] = nb::str("A comparison of two literals, both bound, with no column.");
        ns["__slots__"] = slots_of({"left", "op", "right"});
        ns["__init__"] = plain_method(
            "__init__",
            [](nb::handle self, nb::handle left, nb::handle op, nb::handle right) {
                require_self(self, G.const_cls, "__init__");
                require_exact(op, &PyUnicode_Type, "op");
                if (!is_comparison_op(op))
                    raise_bad_op(op, kComparisonOpsListing);
                // The op slot is used as the sign that this constant has already been built.
                if (G.const_op.is_set(self))
                    korvex::raise_immutable(self);
                G.const_left.set(self, left);
                G.const_op.set(self, op);
                G.const_right.set(self, right);
            },
            nb::arg("left").none(), nb::arg("op").none(), nb::arg("right").none());
        G.fn_const_render =
            keep(ns, "render", plain_method("render", &constant_render, nb::arg("params").none())).release();
        nb::object cls = korvex::make_plain_class(kModule, "_Constant", nb::make_tuple(nb::handle(G.node_cls)), ns);
        m.attr("_Constant") = cls;
        G.const_cls = cls.release();
        G.const_left = Slot(G.const_cls, "left");
        G.const_op = Slot(G.const_cls, "op");
        G.const_right = Slot(G.const_cls, "right");
    }
    // ---- _Junction, _And, _Or
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "Shared base of _And and _Or. Construction takes in the parts of a child of exactly\n"
            "the same class, so chains stay flat.");
        ns["__slots__"] = slots_of({"parts"});
        // The empty keyword on the base class is replaced by "AND" or "OR" in the two subclasses
        // made below.
        ns["_KEYWORD"] = nb::str("");
        ns["__init__"] = plain_method(
            "__init__",
            [](nb::handle self, nb::handle parts) {
                require_self(self, G.junc_cls, "__init__");
                // Flattening uses the instance's own exact class, so an _And inlines only _And
                // children and an _Or inlines only _Or children.
                nb::object flat =
                    flatten_parts(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), parts);
                if (G.junc_parts.is_set(self))
                    korvex::raise_immutable(self);
                G.junc_parts.set(self, flat);
            },
            nb::arg("parts").none());
        G.fn_junc_render =
            keep(ns, "render", plain_method("render", &junction_render, nb::arg("params").none())).release();
        G.fn_junc_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                             return columns_iterator(self);
                         })).release();
        nb::object cls = korvex::make_plain_class(kModule, "_Junction", nb::make_tuple(nb::handle(G.node_cls)), ns);
        m.attr("_Junction") = cls;
        G.junc_cls = cls.release();
        G.junc_parts = Slot(G.junc_cls, "parts");
        // Builds _And and _Or as empty-slot subclasses that differ only in _KEYWORD and their doc
        // text.
        for (auto [name, kw] : {std::pair<const char *, const char *>{"_And", "AND"}, {"_Or", "OR"}}) {
            nb::dict sub;
            sub["__doc__"] = nb::str(std::string(kw) == "AND" ? "Conjunction of its parts." : "Disjunction of its parts.");
            sub["__slots__"] = nb::tuple();
            sub["_KEYWORD"] = nb::str(kw);
            nb::object c = korvex::make_plain_class(kModule, name, nb::make_tuple(nb::handle(G.junc_cls)), sub);
            m.attr(name) = c;
            (std::string(kw) == "AND" ? G.and_cls : G.or_cls) = c.release();
        }
    }
    // ---- _Not
    {
        nb::dict ns;
        ns["__doc__"] = nb::str("Negation of one node; never simplified.");
        ns["__slots__"] = slots_of({"part"});
        ns["__init__"] = plain_method(
            "__init__",
            [](nb::handle self, nb::handle part) {
                require_self(self, G.not_cls, "__init__");
                if (G.not_part.is_set(self))
                    korvex::raise_immutable(self);
                // The part is stored without checks; a negation is kept as written and never
                // folded into its child.
                G.not_part.set(self, part);
            },
            nb::arg("part").none());
        G.fn_not_render = keep(ns, "render", plain_method("render", &not_render, nb::arg("params").none())).release();
        G.fn_not_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                            return columns_iterator(self);
                        })).release();
        nb::object cls = korvex::make_plain_class(kModule, "_Not", nb::make_tuple(nb::handle(G.node_cls)), ns);
        m.attr("_Not") = cls;
        G.not_cls = cls.release();
        G.not_part = Slot(G.not_cls, "part");
    }
    // ---- the iterator behind scalar_columns()
    {
        nb::dict ns;
        ns["__doc__"] = nb::str("Lazy iterator over the scalar metadata columns a filter tree reads.");
        // The iterator class is not exported as a module attribute; instances are made only by
        // columns_iterator.
        ns["__slots__"] = slots_of({"_stack"});
        ns["__iter__"] = plain_method("__iter__", [](nb::handle self) { return nb::borrow(self); });
        ns["__next__"] = plain_method("__next__", &columns_next);
        nb::object cls = korvex::make_plain_class(kModule, "_ScalarColumns", nb::tuple(), ns);
        G.iter_cls = cls.release();
        G.iter_stack = Slot(G.iter_cls, "_stack");
        // A bare object() instance, so it can never equal any node or value the walk meets other
        // than by identity.
        G.iter_marker = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type))).release();
    }

    // ---- node constructors
    m.def(
        "condition",
        [](nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
            // multi defaults to false, so a condition reads a scalar column or builtin unless
            // multi is asked for.
            return condition(column, op, values, multi);
        },
        nb::arg("column").none(), nb::arg("op").none(), nb::arg("values").none(), nb::arg("multi").none() = false,
        "A condition node on one column. The column must be a bare identifier and the\n"
        "operator one of the ten known words; values are bound, never spliced.");
    m.def("constant", &constant, nb::arg("left").none(), nb::arg("op").none(), nb::arg("right").none(),
          "A comparison of two literals (both bound); op is one of COMPARISON_OPS.");
    m.def("and_", &tree_and, nb::arg("parts").none(), "Conjunction of the parts (a single part is returned itself).");
    m.def("or_", &tree_or, nb::arg("parts").none(), "Disjunction of the parts (a single part is returned itself).");
    m.def("not_", &make_not, nb::arg("part").none(), "Negation of a node.");
    // Borrowed from the module attributes, which hold the references; filter_combine compares its
    // junction argument against these two.
    G.fn_tree_and = m.attr("and_").ptr();
    G.fn_tree_or = m.attr("or_").ptr();

    // ---- MetadataFilter
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "An immutable metadata filter: one root node of the filter tree and, optionally,\n"
            "the SQLFilter store it is bound to (its owner).\n\n"
            "Start a chain from a store, narrow it with where* calls and finish it with\n"
            "positions(), for example\n"
            "    store.where(\"category\", \"=\", \"eng\").where(\"year\", \">=\", 2020).positions()\n"
            "Every where* call returns a new filter with its condition ANDed on; and_ (&),\n"
            "or_ (|) and not_ (~) combine whole filters, e.g. a where on a scalar column ORed\n"
            "with a where_any on a multi-valued key, or the negation of a where_null.\n"
            "`where` targets a scalar metadata column or the builtins id and position;\n"
            "`where_any` targets a multi-valued key and is true if ANY stored value matches,\n"
            "so '!=' there means that some value differs. The method decides which table a\n"
            "condition reads. Chains started from a store are bound to it, so positions()\n"
            "knows where to run; an unbound filter runs through SQLFilter.positions(filter).\n"
            "Filters compare by identity; their value, for caching, is cache_key().");
        ns["__slots__"] = slots_of({"_node", "_owner"});
        korvex::make_immutable(ns);
        add_value_protocol(ns, newobj);
        // With no arguments this builds the empty, unbound filter. The owner slot is used as the
        // sign that the filter has already been built.
        ns["__init__"] = plain_method(
            "__init__",
            [](nb::handle self, nb::handle owner, nb::handle node) {
                require_self(self, G.filter_cls, "__init__");
                if (G.filt_owner.is_set(self))
                    korvex::raise_immutable(self);
                G.filt_owner.set(self, owner);
                G.filt_node.set(self, node);
            },
            nb::arg("owner").none() = nb::none(), nb::arg("node").none() = nb::none());
        ns["_chain_condition"] = korvex::plain_static("_chain_condition", &chain_condition, nb::arg("column").none(),
                                                      nb::arg("op").none(), nb::arg("value").none(), nb::arg("multi").none());
        ns["_with"] = plain_method("_with", &filter_with, nb::arg("node").none());
        ns["_combine"] = plain_method("_combine", &filter_combine, nb::arg("others").none(), nb::arg("junction").none());
        // One factory makes both where and where_any; multi decides whether the condition reads a
        // scalar column or metadata_multi. Column and op are type-checked before the operator set
        // is consulted.
        auto where_like = [](bool multi) {
            return [multi](nb::handle self, nb::handle column, nb::handle op, nb::handle value) {
                require_self(self, G.filter_cls, multi ? "where_any" : "where");
                require_exact(column, &PyUnicode_Type, "column");
                require_exact(op, &PyUnicode_Type, "op");
                return filter_with(self, chain_condition(column, op, value, multi ? Py_True : Py_False));
            };
        };
        ns["where"] = plain_method("where", where_like(false), nb::arg("column").none(), nb::arg("op").none(), nb::arg("value").none(),
                                   "AND a condition on a scalar column or a builtin (id, position).");
        ns["where_any"] = plain_method("where_any", where_like(true), nb::arg("column").none(), nb::arg("op").none(),
                                       nb::arg("value").none(),
                                       "AND a condition on a multi-valued key: true if any stored value matches.");
        // LIKE is not a chain operator, so these methods call condition() directly, and the
        // pattern must be an exact str.
        auto like = [](bool multi) {
            return [multi](nb::handle self, nb::handle column, nb::handle pattern) {
                require_self(self, G.filter_cls, multi ? "where_any_like" : "where_like");
                require_exact(column, &PyUnicode_Type, "column");
                require_exact(pattern, &PyUnicode_Type, "pattern");
                return filter_with(self, condition(column, nb::str("LIKE"), nb::make_tuple(pattern),
                                                   multi ? Py_True : Py_False));
            };
        };
        ns["where_like"] = plain_method("where_like", like(false), nb::arg("column").none(), nb::arg("pattern").none(),
                                        "AND a LIKE match on a scalar column (ASCII case-insensitive).");
        ns["where_any_like"] = plain_method("where_any_like", like(true), nb::arg("column").none(), nb::arg("pattern").none(),
                                            "AND the test that some value of a multi-valued key is LIKE pattern.");
        ns["where_between"] = plain_method(
            "where_between",
            [](nb::handle self, nb::handle column, nb::handle low, nb::handle high) {
                require_self(self, G.filter_cls, "where_between");
                require_exact(column, &PyUnicode_Type, "column");
                // low and high are bound in that order, filling the two placeholders of "BETWEEN ?
                // AND ?".
                return filter_with(self, condition(column, nb::str("BETWEEN"), nb::make_tuple(low, high), Py_False));
            },
            nb::arg("column").none(), nb::arg("low").none(), nb::arg("high").none(), "AND an inclusive range test on a scalar column.");
        ns["where_null"] = plain_method(
            "where_null",
            [](nb::handle self, nb::handle column) {
                require_self(self, G.filter_cls, "where_null");
                require_exact(column, &PyUnicode_Type, "column");
                // The empty values tuple means IS NULL binds nothing.
                return filter_with(self, condition(column, nb::str("IS NULL"), nb::tuple(), Py_False));
            },
            nb::arg("column").none(), "AND an IS NULL test on a scalar column (negate it for IS NOT NULL).");
        nb::object and_m = plain_method(
            "and_",
            [](nb::handle self, nb::args others) {
                require_self(self, G.filter_cls, "and_");
                // others is the tuple of extra arguments; the & operator passes exactly one of
                // them.
                return filter_combine(self, others, G.fn_tree_and);
            },
            "The conjunction of this filter and every other filter, in order (operator &).");
        nb::object or_m = plain_method(
            "or_",
            [](nb::handle self, nb::args others) {
                require_self(self, G.filter_cls, "or_");
                return filter_combine(self, others, G.fn_tree_or);
            },
            "The disjunction of this filter and every other filter, in order (operator |).");
        nb::object not_m = plain_method(
            "not_",
            [](nb::handle self) {
                require_self(self, G.filter_cls, "not_");
                nb::object root = filter_node(self);
                if (root.is_none())
                    raise_format(PyExc_ValueError, "Cannot negate an empty MetadataFilter.");
                return new_filter(filter_owner(self), make_not(root));
            },
            "The negation of this filter (operator ~).");
        ns["and_"] = and_m;
        ns["__and__"] = and_m;
        ns["or_"] = or_m;
        ns["__or__"] = or_m;
        ns["not_"] = not_m;
        ns["__invert__"] = not_m;
        ns["to_sql"] = plain_method("to_sql", &to_sql,
                                    "(SQL text, bound values in placeholder order); the empty filter is ('1', []).");
        ns["scalar_columns"] = plain_method(
            "scalar_columns",
            [](nb::handle self) {
                require_self(self, G.filter_cls, "scalar_columns");
                nb::object root = filter_node(self);
                // PySet_New drains the lazy walk, removing duplicate columns; an empty filter
                // gives an empty set.
                PyObject *s = PySet_New(root.is_none() ? nullptr : columns_iterator(root).ptr());
                if (!s)
                    raise_current();
                return nb::steal(s);
            },
            "The scalar metadata columns the filter reads, as written in its conditions.");
        ns["cache_key"] = plain_method(
            "cache_key",
            [](nb::handle self) -> nb::object {
                // The key is ("chain", SQL text, params as a tuple). Hashing it finds unhashable
                // bound values, so where("x", "=", [1]) gives None; any error other than TypeError
                // propagates.
                nb::tuple sql = to_sql(self);
                nb::object key = nb::make_tuple(nb::str("chain"), sql[0], as_tuple(sql[1]));
                if (PyObject_Hash(key.ptr()) == -1) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError))
                        raise_current();
                    PyErr_Clear();
                    return nb::none();
                }
                return key;
            },
            "A hashable value key (\"chain\", SQL text, parameters), or None when a bound value\n"
            "is not hashable.");
        ns["positions"] = plain_method(
            "positions",
            [](nb::handle self) -> nb::object {
                require_self(self, G.filter_cls, "positions");
                nb::object owner = filter_owner(self);
                if (owner.is_none())
                    raise_format(PyExc_ValueError,
                                 "This MetadataFilter isn't bound to a SQLFilter; pass it to "
                                 "SQLFilter.positions(filter) instead.");
                // Runs through the owner's positions method with this filter as the argument.
                return owner.attr(G.s_positions)(self);
            },
            "The sorted positions that match, computed by the owning store.");
        ns["__repr__"] = plain_method("__repr__", [](nb::handle self) {
            // The repr shows the rendered SQL and params, so rendering errors surface here as
            // well.
            nb::tuple sql = to_sql(self);
            return cat({nb::str("MetadataFilter("), nb::repr(sql[0]), nb::str(", params="), nb::repr(sql[1]),
                        nb::str(")")});
        });
        nb::object cls = korvex::make_plain_class(kModule, "MetadataFilter", nb::tuple(), ns);
        m.attr("MetadataFilter") = cls;
        G.filter_cls = cls.release();
        // The filter's Slot accessors are bound only after the class exists; the methods above
        // read them through G at call time.
        G.filt_node = Slot(G.filter_cls, "_node");
        G.filt_owner = Slot(G.filter_cls, "_owner");
    }
}
