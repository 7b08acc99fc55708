// The dict dialect: $-operator dicts (LangChain / pgvector style) to the same
// sqlglot tree a SQL fragment parses to.
#include <cmath>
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
    if (PyUnicode_CheckExact(v))
        require_utf8_value(plain);
    // A number, infinities included, is built here as sqlglot's convert builds it
    // (a negative one as the negation of its absolute value): convert reads it
    // back under an `except Exception` that would swallow a signal handler's
    // exception, and a swallowed one on -inf would leave it unnegated. NaN is
    // left to convert, which makes it NULL without reading anything back.
    if (PyLong_CheckExact(v) || (PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v)))) {
        const int negative = PyObject_RichCompareBool(v, nb::int_(0).ptr(), Py_LT);
        if (negative < 0)
            raise_current();
        PyObject *magnitude = negative ? PyNumber_Negative(v) : Py_NewRef(v);
        if (!magnitude)
            raise_current();
        nb::object text = nb::str(nb::steal(magnitude));
        nb::dict kw;
        kw["this"] = text;
        kw["is_string"] = nb::bool_(false);
        nb::object lit = nb::borrow(G.Literal)(**kw);
        if (!negative)
            return lit;
        nb::dict neg;
        neg["this"] = lit;
        return nb::borrow(G.Neg)(**neg);
    }
    if (v == Py_None || PyBool_Check(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v))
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

// The elements of a list, tuple or set (subclasses included) as one list, read
// from the container's storage: a subclass's __iter__ or __len__ cannot show the
// count below one list and the translation another.
nb::object storage_list(nb::handle seq) {
    PyObject *o = seq.ptr();
    PyObject *out = nullptr;
    if (PyList_Check(o)) {
        out = PyList_GetSlice(o, 0, PyList_GET_SIZE(o));
    } else if (PyTuple_Check(o)) {
        out = PyList_New(PyTuple_GET_SIZE(o));
        for (Py_ssize_t i = 0; out && i < PyTuple_GET_SIZE(o); ++i)
            PyList_SET_ITEM(out, i, Py_NewRef(PyTuple_GET_ITEM(o, i)));
    } else if (PySet_Check(o)) {
        nb::object plain = nb::steal(PySet_New(o));  // merged from the set's table
        if (!plain.is_valid())
            raise_current();
        out = PySequence_List(plain.ptr());
    } else {
        out = PySequence_List(o);
    }
    if (!out)
        raise_current();
    return nb::steal(out);
}

namespace {

// What a filter dict weighs and binds, as its translation will build it: the
// same snapshots of its lists, the weights of the store's bound (column kinds
// are not known yet, so every column counts as scalar here; the store weighs the
// compiled filter again with them).
struct DictSize {
    int64_t units = 0, values = 0, cap = 0, max_values = 0;
};

// Text values without a UTF-8 form are refused as the translation refuses them.
void check_text_values(nb::handle operand) {
    PyObject *o = operand.ptr();
    if (PyUnicode_Check(o)) {
        require_utf8_value(operand);
    } else if (PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o)) {
        for (nb::handle v : nb::borrow<nb::list>(storage_list(operand)))
            if (PyUnicode_Check(v.ptr()))
                require_utf8_value(v);
    }
}

void weigh_field(nb::handle op, nb::handle operand, DictSize &size) {
    namespace limits = korvex::filter_limits;
    check_text_values(operand);
    if ((is_text(op, "$in") || is_text(op, "$nin")) &&
        (PyList_Check(operand.ptr()) || PyTuple_Check(operand.ptr()) || PySet_Check(operand.ptr()))) {
        const int64_t n = PyList_GET_SIZE(storage_list(operand).ptr());
        size.units += limits::in_list_units(n);
        size.values += n;
    } else if (is_text(op, "$like") && PyUnicode_Check(operand.ptr())) {
        Py_ssize_t bytes = 0;
        if (!PyUnicode_AsUTF8AndSize(operand.ptr(), &bytes)) {
            // No UTF-8 form: check_text_values above says so; anything else is raised.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
                raise_current();
            PyErr_Clear();
        }
        // Said as what it is, before its length weighs the filter past the cap.
        if (bytes > limits::kMaxLikePattern)
            filter_error(limits::kLikeTooLong, static_cast<long long>(bytes), limits::kMaxLikePattern);
        int64_t wildcards = 0;
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(operand.ptr()); ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(operand.ptr(), i);
            wildcards += c == '%' || c == '_';
        }
        size.units += limits::condition_units(-1, false, bytes, wildcards);
        size.values += 1;
    } else {
        size.units += 1;
        size.values += 1;
    }
}

void weigh_dict(nb::handle filter, int depth, DictSize &size) {
    if (!PyDict_Check(filter.ptr()))
        return;
    // Refused here, as the translation below refuses it: a dict that shares its
    // parts ({'$or': [a, a]} nested) is small but has 2**depth paths to weigh.
    if (depth > kMaxDepth)
        too_deep();
    for (nb::handle item : nb::borrow<nb::list>(items_of(filter))) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr()))
            return;
        if (is_text(key, "$and") || is_text(key, "$or")) {
            if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
                continue;
            for (nb::handle element : nb::borrow<nb::list>(storage_list(value)))
                weigh_dict(element, depth + 1, size);
        } else if (is_text(key, "$not")) {
            weigh_dict(value, depth + 1, size);
        } else if (PyUnicode_GET_LENGTH(key.ptr()) > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '$') {
            continue;
        } else if (PyDict_Check(value.ptr())) {
            for (nb::handle entry : nb::borrow<nb::list>(items_of(value)))
                weigh_field(PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1), size);
        } else {
            check_text_values(value);
            size.units += 1;
            size.values += 1;
        }
        if (size.values > size.max_values)
            filter_error(korvex::filter_limits::kTooManyValues, static_cast<long long>(size.values),
                         static_cast<long long>(size.max_values));
        if (size.units > size.cap)
            too_many_conditions(size.cap);
    }
}

}  // namespace

// Refuses an oversized filter dict before any node is built.
void check_dict_size(nb::handle filter) {
    DictSize size;
    size.cap = max_conditions();
    size.max_values = korvex::to_index(G.module.attr("_MAX_FILTER_VALUES"));
    weigh_dict(filter, 0, size);
}

nb::object field_condition(nb::handle field, nb::handle op, nb::handle operand) {
    require_exact(field, &PyUnicode_Type, "field");
    if (!PyUnicode_CheckExact(op.ptr())) {
        nb::object name = type_name_of(op);
        filter_type_error("Operator names must be str, got %S on field %R.", name.ptr(), field.ptr());
    }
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
        nb::object elements = storage_list(operand);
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
            filter_attribute_error("Filter dict keys must be str, got %S.", name.ptr());
        }
        const bool is_and = is_text(key, "$and");
        if (is_and || is_text(key, "$or")) {
            PyObject *v = value.ptr();
            bool ok = (PyList_Check(v) || PyTuple_Check(v)) && PyObject_Length(v) > 0;
            if (PyErr_Occurred())
                raise_current();
            if (!ok)
                filter_error("%U expects a non-empty list of filter dicts.", key.ptr());
            nb::object elements = storage_list(value);
            nb::list trees;
            for (nb::handle element : nb::borrow<nb::list>(elements)) {
                if (!PyDict_CheckExact(element.ptr())) {
                    nb::object name = type_name_of(element);
                    filter_type_error("%U expects a non-empty list of filter dicts, got an element of type %S.", key.ptr(),
                                 name.ptr());
                }
                trees.append(dict_to_condition_at(element, depth + 1));
            }
            if (nb::len(trees) == 1)
                parts.append(trees[0]);
            else
                parts.append(combine(is_and ? G.exp_and : G.exp_or, trees));
        } else if (is_text(key, "$not")) {
            if (!PyDict_CheckExact(value.ptr())) {
                nb::object name = type_name_of(value);
                filter_type_error("$not expects one filter dict, got %S.", name.ptr());
            }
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
