// The dict dialect: $-operator dicts (LangChain / pgvector style) to the same
// sqlglot tree a SQL fragment parses to.
#include <initializer_list>

#include "internal.hpp"
#include "korvex/sql_values.hpp"

namespace korvex {
namespace filter_parser {

// ---------------------------------------------------------- the dict dialect

nb::object literal_node(nb::handle value) {
    // What is bound is what the value holds: a NumPy number as the Python
    // number, an int, float or str subclass (a (str, Enum) member) as its plain
    // value, never its str().
    nb::object plain = korvex::plain_literal(value);
    PyObject *v = plain.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v))
        return nb::borrow(G.exp_convert)(plain);
    nb::object name = type_name_of(value);
    filter_error("Unsupported filter value %R (%S).", value.ptr(), name.ptr());
}

nb::object items_of(nb::handle mapping);

namespace {

// Depth past which a dict is not copied: the dialect refuses it anyway.
constexpr int kMaxCopyDepth = kMaxDepth + 8;

// A copy of a filter dict made only of dicts, lists and tuples with str keys
// and None, bool, int, float or str values of exactly those types; null when
// the dict holds anything else. Containers are read from their storage (not
// through methods a subclass may override), once.
nb::object plain_copy(nb::handle obj, int depth) {
    PyObject *o = obj.ptr();
    if (depth > kMaxCopyDepth)
        return nb::object();
    if (PyDict_Check(o)) {
        nb::dict out;
        for (nb::handle item : nb::borrow<nb::list>(items_of(obj))) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            if (!PyUnicode_Check(key.ptr()))
                return nb::object();
            nb::object k = korvex::plain_literal(key);
            nb::object v = plain_copy(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1);
            if (!v.is_valid())
                return nb::object();
            out[k] = v;
        }
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const bool is_list = PyList_Check(o);
        nb::list out;
        const Py_ssize_t n = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n && i < (is_list ? PyList_GET_SIZE(o) : n); ++i) {
            nb::object element = nb::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            nb::object v = plain_copy(element, depth + 1);
            if (!v.is_valid())
                return nb::object();
            out.append(v);
        }
        if (is_list)
            return out;
        PyObject *t = PyList_AsTuple(out.ptr());
        if (!t)
            raise_current();
        return nb::steal(t);
    }
    nb::object v = korvex::plain_literal(obj);
    PyObject *p = v.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
        return v;
    return nb::object();
}

}  // namespace

nb::object plain_filter(nb::handle filter) {
    if (!PyDict_Check(filter.ptr()))
        return nb::none();
    nb::object copy = plain_copy(filter, 0);
    return copy.is_valid() ? copy : nb::none();
}

nb::object build_node(nb::handle cls, std::initializer_list<std::pair<const char *, nb::handle>> args) {
    nb::dict kw;
    for (auto &[k, v] : args)
        kw[k] = v;
    return nb::borrow(cls)(**kw);
}

// Whole-string comparison (a str with an embedded NUL never equals `text`).
bool is_text(nb::handle s, const char *text) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

nb::object column_node(nb::handle field) { return nb::borrow(G.exp_column)(field); }

nb::object items_of(nb::handle mapping) {
    // A snapshot: the caller's dict may change under a hostile __eq__ or __hash__.
    PyObject *items = PyDict_Items(mapping.ptr());
    if (!items)
        raise_current();
    return nb::steal(items);
}

// Counts the conditions of a filter dict the way the dialect reads it (a field
// with an operator dict counts each operator), refusing more than `cap` before
// any node is built. Malformed parts are skipped: the translation refuses them.
void count_dict_conditions(nb::handle filter, int depth, int64_t &count, int64_t cap) {
    if (!PyDict_Check(filter.ptr()) || depth > kMaxDepth)
        return;
    for (nb::handle item : nb::borrow<nb::list>(items_of(filter))) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr()))
            return;
        if (is_text(key, "$and") || is_text(key, "$or")) {
            if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
                continue;
            nb::object elements = nb::steal(PySequence_List(value.ptr()));
            if (!elements.is_valid())
                raise_current();
            for (nb::handle element : nb::borrow<nb::list>(elements))
                count_dict_conditions(element, depth + 1, count, cap);
        } else if (is_text(key, "$not")) {
            count_dict_conditions(value, depth + 1, count, cap);
        } else if (PyUnicode_GET_LENGTH(key.ptr()) > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '$') {
            continue;
        } else {
            count += PyDict_Check(value.ptr()) ? PyDict_GET_SIZE(value.ptr()) : 1;
        }
        if (count > cap)
            too_many_conditions(cap);
    }
}

void check_dict_size(nb::handle filter) {
    int64_t count = 0;
    count_dict_conditions(filter, 0, count, max_conditions());
}

nb::object field_condition(nb::handle field, nb::handle op, nb::handle operand) {
    require_exact(field, &PyUnicode_Type, "field");
    require_exact(op, &PyUnicode_Type, "op");
    nb::object column = column_node(field);
    PyObject *cls = PyDict_GetItemWithError(G.dict_comparisons.ptr(), op.ptr());
    if (cls)
        return build_node(cls, {{"this", column}, {"expression", literal_node(operand)}});
    if (PyErr_Occurred())
        raise_current();
    const bool is_in = is_text(op, "$in");
    if (is_in || is_text(op, "$nin")) {
        PyObject *p = operand.ptr();
        bool ok = (PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p)) && PyObject_Length(p) > 0;
        if (PyErr_Occurred())
            raise_current();
        if (!ok)
            filter_error("%U on %R expects a non-empty list.", op.ptr(), field.ptr());
        nb::object elements = nb::steal(PySequence_List(p));
        if (!elements.is_valid())
            raise_current();
        nb::list literals;
        for (nb::handle v : nb::borrow<nb::list>(elements))
            literals.append(literal_node(v));
        nb::object in = build_node(G.In, {{"this", column}, {"expressions", literals}});
        return is_in ? in : build_node(G.Not, {{"this", in}});
    }
    if (is_text(op, "$like"))
        return build_node(G.Like, {{"this", column}, {"expression", literal_node(operand)}});
    if (is_text(op, "$contains"))
        return build_node(G.EQ, {{"this", column}, {"expression", literal_node(operand)}});
    if (is_text(op, "$exists")) {
        nb::object is = build_node(G.Is, {{"this", column}, {"expression", nb::borrow(G.Null)()}});
        return korvex::truthy(operand) ? build_node(G.Not, {{"this", is}}) : is;
    }
    filter_error("Unknown operator %R on field %R.", op.ptr(), field.ptr());
}

// The library's AND / OR builder over already built trees (no copies needed).
nb::object combine(nb::handle builder, nb::handle trees) {
    nb::object args = nb::steal(PySequence_Tuple(trees.ptr()));
    if (!args.is_valid())
        raise_current();
    nb::dict kw;
    kw["copy"] = nb::bool_(false);
    PyObject *r = PyObject_Call(builder.ptr(), args.ptr(), kw.ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

nb::object dict_to_condition_at(nb::handle filter, int depth) {
    require_exact(filter, &PyDict_Type, "filter");
    if (depth > kMaxDepth)
        too_deep();
    if (PyDict_GET_SIZE(filter.ptr()) == 0)
        filter_error("A filter dict must be a non-empty dict.");
    nb::list parts;
    for (nb::handle item : nb::borrow<nb::list>(items_of(filter))) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) {
            nb::object name = type_name_of(key);
            filter_error("Filter dict keys must be str, got %S.", name.ptr());
        }
        const bool is_and = is_text(key, "$and");
        if (is_and || is_text(key, "$or")) {
            PyObject *v = value.ptr();
            bool ok = (PyList_Check(v) || PyTuple_Check(v)) && PyObject_Length(v) > 0;
            if (PyErr_Occurred())
                raise_current();
            if (!ok)
                filter_error("%U expects a non-empty list of filter dicts.", key.ptr());
            nb::object elements = nb::steal(PySequence_List(v));
            if (!elements.is_valid())
                raise_current();
            nb::list trees;
            for (nb::handle element : nb::borrow<nb::list>(elements))
                trees.append(dict_to_condition_at(element, depth + 1));
            if (nb::len(trees) == 1)
                parts.append(trees[0]);
            else
                parts.append(combine(is_and ? G.exp_and : G.exp_or, trees));
        } else if (is_text(key, "$not")) {
            nb::object inner = dict_to_condition_at(value, depth + 1);
            parts.append(build_node(G.Not, {{"this", build_node(G.Paren, {{"this", inner}})}}));
        } else if (korvex::truthy(nb::borrow(key).attr("startswith")("$"))) {
            filter_error("Unknown top-level operator %R.", key.ptr());
        } else if (PyDict_Check(value.ptr())) {
            if (PyDict_GET_SIZE(value.ptr()) == 0)
                filter_error("Empty operator dict for field %R.", key.ptr());
            for (nb::handle entry : nb::borrow<nb::list>(items_of(value)))
                parts.append(field_condition(key, PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1)));
        } else {
            parts.append(build_node(G.EQ, {{"this", column_node(key)}, {"expression", literal_node(value)}}));
        }
    }
    if (nb::len(parts) == 1)
        return parts[0];
    return combine(G.exp_and, parts);
}

}  // namespace filter_parser
}  // namespace korvex
