// Filter compiler: SQL WHERE fragments and $-operator dicts to MetadataFilter trees.
//
// This is where outside input turns into SQL, so everything goes through one
// allow-list walk over a sqlglot tree: a construct the walk does not know is
// refused, every column must resolve against the store's schema (and reaches SQL
// only as a validated, quoted name), and every value must be a literal, which is
// bound as a parameter. Both input forms become a sqlglot tree first, so they
// share the walk.
//
// Every refusal is a FilterError. Nesting is bounded (the text is pre-scanned
// before the parser sees it, and the walk counts its depth), so a hostile filter
// can exhaust neither the native stack nor the interpreter's recursion limit.
#include <nanobind/nanobind.h>

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using korvex::plain_method;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;
using korvex::require_self;

namespace {

// Compiles metadata filters into MetadataFilter trees. parse_filter turns text into a sqlglot
// condition after prescan bounds its nesting, and turns a dict into the same kind of tree through
// dict_to_condition_at and field_condition. compile_filter then creates a _Translator over the
// given column sets, and its build walk turns that tree into nodes from
// korvex_engine._filter_tree, which MetadataFilter wraps together with the owner. Every class,
// builder and constant table the walk needs is looked up once when the module loads and kept in G,
// so the module body has to run before any function here is called. filter_cache_key gives a
// hashable key for a filter, or None.
constexpr const char *kModule = "korvex_engine._filter_parser";
// Deepest nesting (brackets, NOT, $not/$and/$or, unary signs) a filter may have.
constexpr int kMaxDepth = 32;

// Every handle here is an owned reference released at import and never dropped, so each stays
// valid for the life of the process.
struct Globals {
    nb::handle module, filter_error, json_dumps, sqlglot_parse_one, sqlglot_error;
    // filter tree
    nb::handle builtin_columns, metadata_filter, tree_and, tree_or, tree_not, condition, constant;
    // sqlglot node classes
    nb::handle Expression, Condition, EQ, NEQ, GT, GTE, LT, LTE, In, Not, Paren, And, Or, Between, Like, Is, Null,
        Literal, Boolean, Neg, Column, Subquery, Select, Query, Exists, Placeholder, Func, Anonymous, Escape, NullSafeEQ, NullSafeNEQ;
    // Builders from sqlglot.expressions: column makes a column node, convert makes a literal node
    // from a Python value, and and_/or_ join trees.
    nb::handle exp_column, exp_convert, exp_and, exp_or;
    // comparisons maps an exact sqlglot class to its operator text. range_ops holds the four
    // ordering operators, and flipped mirrors an operator when its operands swap. arithmetic is a
    // tuple of classes for isinst, and dict_comparisons maps $eq through $lte to node classes.
    nb::handle comparisons, range_ops, flipped, arithmetic, dict_comparisons;
    nb::handle translator_cls;
} G;

// ------------------------------------------------------------------ errors

[[noreturn]] void raise_filter_error(nb::handle message) {
    // Builds the FilterError instance from the message and then makes it the current exception.
    // Throwing python_error lets nanobind hand that exception back to Python as it is.
    PyObject *exc = PyObject_CallOneArg(G.filter_error.ptr(), message.ptr());
    if (!exc)
        raise_current();
    PyException_SetCause(exc, nullptr);  // raised "from None": no chained parser error
    PyErr_SetObject(G.filter_error.ptr(), exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

// The message goes through PyUnicode_FromFormatV, so %R, %S and %U take Python objects and %d
// takes an int.
[[noreturn]] void filter_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!msg)
        raise_current();
    raise_filter_error(nb::steal(msg));
}

[[noreturn]] void too_deep() { filter_error("Filter is nested too deeply (more than %d levels).", kMaxDepth); }

// isinstance semantics, so subclasses match and a tuple of classes works (reject passes the
// arithmetic tuple). A failing check propagates as a Python exception instead of counting as
// false.
bool isinst(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

// Exact type identity: unlike isinst, a subclass of cls does not match.
bool exact(nb::handle obj, nb::handle cls) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr()); }

// Reads a child straight from the node's args dict. A missing key, or args that is not a dict,
// gives None instead of raising.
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

// ------------------------------------------------------------ text pre-scan

bool word_char(Py_UCS4 c) { return c == '_' || c == '$' || Py_UNICODE_ISALNUM(c); }

// Bounds the nesting the parser would have to recurse through: brackets plus
// runs of prefix operators (NOT, unary signs). Quoted text and comments are
// skipped the way SQLite reads them.
void prescan(nb::handle text) {
    PyObject *s = text.ptr();
    if (PyUnicode_READY(s) < 0)
        raise_current();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // depth counts open brackets and run counts consecutive prefix operators since the last
    // operand, and their sum is checked after every token. Example: in 'NOT NOT -(a)' the run is 3
    // when the bracket opens, so depth + run is 4; the word a then resets run to 0.
    int depth = 0, run = 0;
    for (Py_ssize_t i = 0; i < n;) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Quoted strings and names, including [bracketed] names, are skipped up to the closing
        // character, and an unterminated one runs to the end of the text. A doubled quote simply
        // closes and reopens the string, so it needs no special case.
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            Py_UCS4 close = c == '[' ? ']' : c;
            for (++i; i < n && PyUnicode_READ(kind, data, i) != close; ++i) {
            }
            // Steps past the closing character. A quoted operand ends any run of prefix operators.
            ++i;
            run = 0;
        } else if (c == '-' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '-') {
            // A line comment runs to the newline. The run is left as it is, because a comment is
            // not an operand.
            while (i < n && PyUnicode_READ(kind, data, i) != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '*') {
            for (i += 2; i + 1 < n && !(PyUnicode_READ(kind, data, i) == '*' && PyUnicode_READ(kind, data, i + 1) == '/');
                 ++i) {
            }
            i += 2;
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            // A stray closing bracket never takes depth below zero, so extra closers cannot make
            // room for more opens later.
            depth = depth > 0 ? depth - 1 : 0;
            run = 0;
            ++i;
        } else if (c == '-' || c == '+' || c == '~') {
            ++run;
            ++i;
        } else if (word_char(c)) {
            Py_ssize_t start = i;
            while (i < n && word_char(PyUnicode_READ(kind, data, i)))
                ++i;
            // Matches the word NOT in any case by OR-ing 0x20 into each ASCII letter. Any other
            // word is an operand and resets the run, so 33 NOTs in a row trip the limit even
            // without brackets.
            bool is_not = i - start == 3 && (PyUnicode_READ(kind, data, start) | 0x20) == 'n' &&
                          (PyUnicode_READ(kind, data, start + 1) | 0x20) == 'o' &&
                          (PyUnicode_READ(kind, data, start + 2) | 0x20) == 't';
            run = is_not ? run + 1 : 0;
        } else {
            ++i;
        }
        if (depth + run > kMaxDepth)
            too_deep();
    }
}

// -------------------------------------------------------------- parse_filter

nb::object dict_to_condition_at(nb::handle filter, int depth);

// An existing sqlglot Expression is returned unchanged, a dict goes through the dict dialect
// starting at depth 0, and text is parsed. Any other type is refused.
nb::object parse_filter(nb::handle filter) {
    if (isinst(filter, G.Expression))
        return nb::borrow(filter);
    if (PyDict_Check(filter.ptr()))
        return dict_to_condition_at(filter, 0);
    if (PyUnicode_Check(filter.ptr())) {
        // Blank text is refused before parsing. prescan still reads the original text, whose
        // surrounding whitespace adds no depth.
        nb::object stripped = str_method(filter, "strip");
        if (!PyUnicode_Check(stripped.ptr()) || PyUnicode_GET_LENGTH(stripped.ptr()) == 0)
            filter_error("Filter string is empty.");
        prescan(filter);
        try {
            nb::dict kwargs;
            // Parses with the SQLite dialect and asks sqlglot for a Condition node.
            kwargs["read"] = nb::str("sqlite");
            kwargs["into"] = G.Condition;
            return nb::borrow(G.sqlglot_parse_one)(filter, **kwargs);
        } catch (nb::python_error &e) {
            // Any failure of the parser on outside text is a refused filter; only
            // running out of memory keeps its own type.
            if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
                throw;
            // A RecursionError gets a fixed reason. For every other exception, its own text
            // becomes the reason shown after the quoted filter.
            nb::object reason = e.matches(PyExc_RecursionError)
                                    ? nb::object(nb::str("the filter is nested too deeply"))
                                    : nb::steal(PyObject_Str(e.value().ptr()));
            if (!reason.is_valid())
                raise_current();
            filter_error("Could not parse filter %R: %U", filter.ptr(), reason.ptr());
        }
    }
    nb::object name = type_name_of(filter);
    filter_error("Unsupported filter type %S; pass a SQL string, a dict or a MetadataFilter.", name.ptr());
}

// ---------------------------------------------------------- the dict dialect

nb::object literal_node(nb::handle value) {
    // Only None, bool, int, float and str reach sqlglot's convert. Lists, dicts and any other
    // objects are refused here, so only scalar values become literal nodes.
    PyObject *v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
        return nb::borrow(G.exp_convert)(value);
    nb::object name = type_name_of(value);
    filter_error("Unsupported filter value %R (%S).", v, name.ptr());
}

// Calls a sqlglot node class with keyword arguments, for example EQ(this=column,
// expression=literal).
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

// Builds the node for one field/operator pair of the dict dialect. The result goes through the
// same translator walk as SQL text, so the column is only wrapped here and is checked against the
// schema later.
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
        // Strings and dicts are refused even though they are iterable. The length is checked
        // before the copy, so an empty set fails with a filter error.
        bool ok = (PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p)) && PyObject_Length(p) > 0;
        if (PyErr_Occurred())
            raise_current();
        if (!ok)
            filter_error("%U on %R expects a non-empty list.", op.ptr(), field.ptr());
        // Copies the operand into a list, so a set or tuple is iterated once, in a fixed order,
        // while its literals are built.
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
        // Example: {'$exists': True} gives NOT (col IS NULL), and a false operand gives col IS
        // NULL.
        return korvex::truthy(operand) ? build_node(G.Not, {{"this", is}}) : is;
    }
    filter_error("Unknown operator %R on field %R.", op.ptr(), field.ptr());
}

// The library's AND / OR builder over already built trees (no copies needed).
nb::object combine(nb::handle builder, nb::handle trees) {
    // Passes the trees as positional arguments. copy=False keeps the builder from cloning each
    // subtree.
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

// Builds the sqlglot tree for one dict level, and each key adds one part. $and and $or recurse
// once per element and $not wraps its dict. A nested dict adds one condition per operator, and a
// plain value means equality. All parts are then AND-ed. Example: {'a': 1, 'b': {'$gt': 2, '$lt':
// 9}} yields a = 1 AND b > 2 AND b < 9.
nb::object dict_to_condition_at(nb::handle filter, int depth) {
    require_exact(filter, &PyDict_Type, "filter");
    // depth grows only through $and, $or and $not, so this check bounds both the recursion here
    // and the nesting of the tree that is returned.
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
            // A single-element $and or $or adds its tree directly instead of a connective with one
            // operand.
            if (nb::len(trees) == 1)
                parts.append(trees[0]);
            else
                parts.append(combine(is_and ? G.exp_and : G.exp_or, trees));
        } else if (is_text(key, "$not")) {
            nb::object inner = dict_to_condition_at(value, depth + 1);
            // The Paren keeps an inner AND/OR grouped under the NOT. build unwraps brackets in a
            // loop, so the Paren adds no depth there.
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

// ------------------------------------------------------------------ literals

bool is_number_literal(nb::handle node) {
    // A Literal that was not written as a string token, which means a numeric literal.
    return isinst(node, G.Literal) && !korvex::truthy(nb::borrow(node).attr("is_string"));
}

// True for a non-empty ASCII run of decimal digits. significant gets the digit count without
// leading zeros but never below 1. Example: '000123' gives 3, and '0000' gives 1.
bool all_digits(nb::handle text, Py_ssize_t &significant) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) == 0)
        return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), lead = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    while (lead < n - 1 && p[lead] == '0')
        ++lead;
    significant = n - lead;
    return true;
}

[[noreturn]] void out_of_range(nb::handle text) {
    nb::object shown = nb::borrow(text);
    // A text longer than 40 characters is cut to its first 40 plus '...' in the message.
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 40)
        shown = nb::steal(PyUnicode_FromFormat("%U...", nb::steal(PyUnicode_Substring(text.ptr(), 0, 40)).ptr()));
    filter_error("Integer literal %S is outside the signed 64-bit range.", shown.ptr());
}

// Turns a Literal's text into its Python value. String tokens stay str; numbers are tried as int
// and then as float, and only a ValueError moves on to the next try. Example: '42' gives 42; '1.5'
// and '1e3' fail int() and give 1.5 and 1000.0; 'abc' fails both and ends as a filter error.
nb::object literal_value(nb::handle node) {
    nb::object text = nb::borrow(node).attr("this");
    if (korvex::truthy(nb::borrow(node).attr("is_string"))) {
        if (!PyUnicode_Check(text.ptr()))
            filter_error("Invalid string literal %R.", text.ptr());
        return text;
    }
    // The largest signed 64-bit value has 19 digits, so any all-digit text with more significant
    // digits is out of range without converting it.
    Py_ssize_t significant = 0;
    if (all_digits(text, significant) && significant > 19)
        out_of_range(text);  // no 64-bit integer has more digits: never hand it to int()
    PyObject *as_int = PyNumber_Long(text.ptr());
    if (as_int)
        return nb::steal(as_int);
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        raise_current();
    PyErr_Clear();
    PyObject *as_float = PyNumber_Float(text.ptr());
    if (as_float)
        return nb::steal(as_float);
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        raise_current();
    PyErr_Clear();
    filter_error("Invalid numeric literal %R.", text.ptr());
}

// Values bind as SQLite parameters: integers must fit 64 bits and text must be
// encodable, else binding would fail later with a non-filter error.
nb::object checked_value(nb::object value, nb::handle text_node) {
    // Checks exact int only, so a bool skips the range check. The overflow flag, not the return
    // value, marks an integer outside 64 bits.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow)
            out_of_range(nb::borrow(text_node).attr("this"));
    } else if (PyUnicode_Check(value.ptr())) {
        // Text holding lone surrogates cannot be encoded as UTF-8. The encoding error is cleared
        // and replaced by a filter error.
        if (!PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) {
            PyErr_Clear();
            filter_error("String value %R is not valid Unicode text.", value.ptr());
        }
    }
    return value;
}

// ---------------------------------------------------------------- translator

struct Translator {
    // Borrowed handle of the Python _Translator. The struct is rebuilt by translator_of for each
    // call.
    nb::handle self;
    nb::object scalar, multi;  // lower-cased name -> stored name

    void reject(nb::handle node);
    nb::object column(nb::handle node);
    std::pair<nb::object, bool> resolve(nb::handle node);
    nb::object scalar_only(nb::handle node, nb::handle what);
    nb::object value(nb::handle node);
    nb::object build(nb::handle node, int depth);
    nb::object comparison(nb::handle node, nb::handle op);
    nb::object in(nb::handle node);
    nb::object between(nb::handle node);
    nb::object like(nb::handle node);
    nb::object is(nb::handle node);
};

// True for a Literal, TRUE/FALSE, NULL, or a minus sign applied directly to a numeric literal.
// comparison uses it to detect a constant comparison such as 1 = 1.
bool is_literal(nb::handle node) {
    if (isinst(node, G.Literal) || isinst(node, G.Boolean) || isinst(node, G.Null))
        return true;
    return isinst(node, G.Neg) && is_number_literal(nb::borrow(node).attr("this"));
}

// Raises a specific message for constructs that are never allowed and returns normally for
// anything else. Callers therefore follow it with their own generic error.
void Translator::reject(nb::handle node) {
    if (isinst(node, G.Subquery) || isinst(node, G.Select) || isinst(node, G.Query) || isinst(node, G.Exists))
        filter_error("Subqueries are not allowed in a filter.");
    if (isinst(node, G.Placeholder))
        filter_error("Placeholders are not supported; write the value inline.");
    if (isinst(node, G.arithmetic)) {
        nb::object text = sql_of(node);
        filter_error("Arithmetic is not supported in a filter (%R); compare a column with a literal.", text.ptr());
    }
    if (isinst(node, G.Func)) {
        // An Anonymous function reports its name as written; a known function reports sqlglot's
        // SQL name.
        nb::object name = isinst(node, G.Anonymous) ? nb::borrow(node).attr("name") : nb::borrow(node).attr("sql_name")();
        filter_error("Function %R is not allowed in a filter.", name.ptr());
    }
}

nb::object Translator::column(nb::handle node) {
    if (isinst(node, G.Column))
        return nb::borrow(node);
    reject(node);
    nb::object text = sql_of(node);
    filter_error("Expected a column, got %R. A condition compares one column with literal values.", text.ptr());
}

// Dict get that returns null for a missing key, but raises if hashing or comparing the key fails.
PyObject *lookup(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        raise_current();
    return v;
}

// Maps a column node to (stored name, is multi-valued), matching names case-insensitively. A
// built-in column comes back lower-cased. Multi-valued keys are checked before scalar columns, and
// a name present in both is refused. Example: with scalar columns {'Price'}, the text 'PRICE > 3'
// resolves to ('Price', false).
std::pair<nb::object, bool> Translator::resolve(nb::handle node) {
    // A qualifier such as t.col or db.t.col fills the table or db argument.
    if (!arg_of(node, "table").is_none() || !arg_of(node, "db").is_none()) {
        nb::object text = sql_of(node);
        filter_error("Table-qualified columns are not allowed: %R.", text.ptr());
    }
    nb::object name = nb::borrow(node).attr("name");
    require_exact(name, &PyUnicode_Type, "name");
    nb::object lower = str_method(name, "lower");
    int builtin = PySequence_Contains(G.builtin_columns.ptr(), lower.ptr());
    if (builtin < 0)
        raise_current();
    if (builtin)
        return {lower, false};
    if (PyObject *key = lookup(multi, lower)) {
        if (lookup(scalar, lower))
            filter_error("Column %R holds scalar values for some documents and lists for others, so a filter on it is "
                         "ambiguous.",
                         name.ptr());
        return {nb::borrow(key), true};
    }
    if (PyObject *col = lookup(scalar, lower))
        return {nb::borrow(col), false};
    filter_error("Unknown column %R in filter.", name.ptr());
}

// Used by operators that only make sense on scalar values. what is the operator text shown in the
// error message.
nb::object Translator::scalar_only(nb::handle node, nb::handle what) {
    require_exact(what, &PyUnicode_Type, "what");
    auto [name, is_multi] = resolve(node);
    if (is_multi)
        filter_error("%U is not supported on multi-valued column %R: its values are stored as text. Use =, !=, IN or "
                     "LIKE.",
                     what.ptr(), name.ptr());
    return name;
}

// Turns a literal node into the value bound as a parameter. TRUE/FALSE become 1/0, NULL becomes
// None, and a negated numeric literal is negated after parsing. Example: -9223372036854775808
// parses as Neg of a 19-digit literal, so it is not refused for its digit count, and the range
// check runs only after negation, when the value fits.
nb::object Translator::value(nb::handle node) {
    if (isinst(node, G.Literal))
        return checked_value(literal_value(node), node);
    if (isinst(node, G.Boolean))
        return nb::int_(korvex::truthy(nb::borrow(node).attr("this")) ? 1 : 0);
    if (isinst(node, G.Null))
        return nb::none();
    if (isinst(node, G.Neg)) {
        nb::object inner = nb::borrow(node).attr("this");
        if (is_number_literal(inner)) {
            PyObject *neg = PyNumber_Negative(literal_value(inner).ptr());
            if (!neg)
                raise_current();
            return checked_value(nb::steal(neg), inner);
        }
    }
    reject(node);
    nb::object text = sql_of(node);
    filter_error("Expected a literal value, got %R.", text.ptr());
}

// When pass_multi is false the multi keyword is left out entirely, for conditions whose column
// must be scalar.
nb::object call_condition(nb::handle column, const char *op, nb::handle values, bool multi, bool pass_multi) {
    nb::dict kw;
    if (pass_multi)
        kw["multi"] = nb::bool_(multi);
    return nb::borrow(G.condition)(column, nb::str(op), values, **kw);
}

// Builds one comparison condition. Two literals become a constant node. When only the right side
// is a column, the operands swap and the operator is mirrored, so '5 < x' becomes x > 5. Otherwise
// the left side must be a column and the right side a literal.
nb::object Translator::comparison(nb::handle node, nb::handle op_in) {
    require_exact(op_in, &PyUnicode_Type, "op");
    nb::object left = nb::borrow(node).attr("this"), right = nb::borrow(node).attr("expression");
    nb::object op = nb::borrow(op_in);
    if (is_literal(left) && is_literal(right)) {
        nb::object lv = value(left);
        nb::object rv = value(right);
        return nb::borrow(G.constant)(lv, op, rv);
    }
    if (!isinst(left, G.Column) && isinst(right, G.Column)) {
        std::swap(left, right);
        PyObject *f = lookup(G.flipped, op);
        if (!f)
            raise_format(PyExc_KeyError, "%R", op.ptr());
        op = nb::borrow(f);
    }
    auto [name, is_multi] = resolve(column(left));
    nb::object v = value(right);
    // Range operators are refused on multi-valued columns, while = and != go through with multi
    // set.
    int ranged = PySet_Contains(G.range_ops.ptr(), op.ptr());
    if (ranged < 0)
        raise_current();
    if (is_multi && ranged)
        filter_error("Range comparison %R is not supported on multi-valued column %R: its values are stored as text, "
                     "so the result would compare strings, not numbers. Use =, !=, IN or LIKE.",
                     op.ptr(), name.ptr());
    nb::dict kw;
    kw["multi"] = nb::bool_(is_multi);
    return nb::borrow(G.condition)(name, op, nb::make_tuple(v), **kw);
}

// Handles both shapes of IN. With a field argument the text was '<value> IN column', which tests
// membership in a multi-valued column and becomes an = condition with multi set. Otherwise 'column
// IN (values)' becomes an IN condition over every literal value.
nb::object Translator::in(nb::handle node) {
    if (!arg_of(node, "query").is_none() || !arg_of(node, "unnest").is_none())
        filter_error("Subqueries are not allowed in a filter.");
    nb::object field = arg_of(node, "field");
    if (!field.is_none()) {
        auto [name, is_multi] = resolve(column(field));
        if (!is_multi) {
            nb::object text = sql_of(field);
            filter_error("'<value> IN %U' only works on a multi-valued column; use '%U = <value>' for a scalar one.",
                         text.ptr(), text.ptr());
        }
        nb::object v = value(nb::borrow(node).attr("this"));
        return call_condition(name, "=", nb::make_tuple(v), true, true);
    }
    nb::object expressions = nb::borrow(node).attr("expressions");
    // The empty list is refused before the column is resolved.
    if (nb::len(expressions) == 0)
        filter_error("IN needs a non-empty list of values.");
    auto [name, is_multi] = resolve(column(nb::borrow(node).attr("this")));
    nb::list values;
    for (nb::handle e : expressions)
        values.append(value(e));
    return call_condition(name, "IN", values, is_multi, true);
}

nb::object Translator::between(nb::handle node) {
    nb::object name = scalar_only(column(nb::borrow(node).attr("this")), nb::str("BETWEEN"));
    nb::object low = value(arg_of(node, "low"));
    nb::object high = value(arg_of(node, "high"));
    nb::object cond = call_condition(name, "BETWEEN", nb::make_tuple(low, high), false, false);
    // NOT BETWEEN arrives as the negate argument and becomes not_ around the condition.
    return korvex::truthy(arg_of(node, "negate")) ? nb::borrow(G.tree_not)(cond) : cond;
}

nb::object Translator::like(nb::handle node) {
    if (!arg_of(node, "escape").is_none())
        filter_error("LIKE ... ESCAPE is not supported.");
    // LIKE is allowed on multi-valued columns and passes the multi flag through. NOT LIKE is read
    // from the negate argument.
    auto [name, is_multi] = resolve(column(nb::borrow(node).attr("this")));
    nb::object pattern = value(nb::borrow(node).attr("expression"));
    nb::object cond = call_condition(name, "LIKE", nb::make_tuple(pattern), is_multi, true);
    return korvex::truthy(arg_of(node, "negate")) ? nb::borrow(G.tree_not)(cond) : cond;
}

nb::object Translator::is(nb::handle node) {
    // Only IS NULL is built here. Its negated form comes through build's NOT branch, which wraps
    // the result in not_.
    if (!isinst(nb::borrow(node).attr("expression"), G.Null))
        filter_error("IS is only supported as IS NULL / IS NOT NULL.");
    auto [name, is_multi] = resolve(column(nb::borrow(node).attr("this")));
    if (is_multi)
        filter_error("Multi-valued column %R can only be compared with =, !=, IN or LIKE against a literal (e.g. "
                     "\"%U = 'x'\" or \"'x' IN %U\").",
                     name.ptr(), name.ptr(), name.ptr());
    return call_condition(name, "IS NULL", nb::tuple(), false, false);
}

// Operands of a chain of one connective, in text order, found without
// recursion: the parser nests `a AND b AND c` one level per term.
std::vector<nb::object> chain_operands(nb::handle node) {
    // Example: And(And(a, b), c) pushes c and then And(a, b), then b and then a, so a, b, c come
    // out in order. Only nodes of exactly the root's type are split, so an OR inside an AND chain
    // stays one operand and build recurses into it.
    std::vector<nb::object> out, stack{nb::borrow(node)};
    while (!stack.empty()) {
        nb::object cur = stack.back();
        stack.pop_back();
        if (exact(cur, reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())))) {
            stack.push_back(cur.attr("expression"));
            stack.push_back(cur.attr("this"));
        } else {
            out.push_back(cur);
        }
    }
    return out;
}

// Dispatches over the allow-list: AND/OR chains, NOT, the six comparisons, IN, BETWEEN, LIKE and
// IS. Everything else raises, passing through reject first for a specific message. depth rises by
// one per connective or NOT rather than per chain term, so a long flat chain does not hit the
// limit.
nb::object Translator::build(nb::handle node_in, int depth) {
    if (depth > kMaxDepth)
        too_deep();
    // Brackets leave no node of their own: unwrap them in a loop, not by recursion.
    nb::object node = nb::borrow(node_in);
    while (exact(node, G.Paren))
        node = node.attr("this");
    if (!isinst(node, G.Expression)) {
        nb::object name = type_name_of(node);
        filter_error("Unsupported filter syntax: %S is not an expression.", name.ptr());
    }
    if (exact(node, G.And) || exact(node, G.Or)) {
        nb::list parts;
        for (nb::object &operand : chain_operands(node))
            parts.append(build(operand, depth + 1));
        // One and_ or or_ call per chain, taking all the built parts at once.
        return nb::borrow(exact(node, G.And) ? G.tree_and : G.tree_or)(parts);
    }
    if (exact(node, G.Not))
        return nb::borrow(G.tree_not)(build(nb::borrow(node).attr("this"), depth + 1));
    // The lookup uses the exact node type, so subclasses of the comparison classes fall through to
    // the later checks.
    if (PyObject *op = lookup(G.comparisons, reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))))
        return comparison(node, op);
    if (isinst(node, G.In))
        return in(node);
    if (isinst(node, G.Between))
        return between(node);
    if (isinst(node, G.Like))
        return like(node);
    if (isinst(node, G.Is))
        return is(node);
    if (isinst(node, G.Escape))  // LIKE ... ESCAPE wraps the LIKE in its own node
        filter_error("LIKE ... ESCAPE is not supported.");
    if (isinst(node, G.NullSafeEQ) || isinst(node, G.NullSafeNEQ))  // how the parser reads "x IS <value>"
        filter_error("IS is only supported as IS NULL / IS NOT NULL.");
    reject(node);
    // The generic message shows the node's key in upper case together with its SQL text.
    nb::object key = str_method(nb::borrow(node).attr("key"), "upper");
    nb::object text = sql_of(node);
    filter_error("Unsupported filter syntax: %S (%R).", key.ptr(), text.ptr());
}

// The translator object exposed to Python keeps its schema in `_scalar` and
// `_multi`; the native walk reads them from there.
Translator translator_of(nb::handle self) {
    require_self(self, G.translator_cls, "_Translator");
    Translator t;
    t.self = self;
    t.scalar = nb::borrow(self).attr("_scalar");
    t.multi = nb::borrow(self).attr("_multi");
    // A translator whose schema attributes were replaced by non-dicts is refused, because resolve
    // reads them with dict calls.
    if (!PyDict_Check(t.scalar.ptr()) || !PyDict_Check(t.multi.ptr()))
        raise_format(PyExc_TypeError, "translator schema must be dicts");
    return t;
}

// Maps each name's lower-case form to the name as stored. Names that differ only in case collapse
// into one entry, and the last one iterated wins.
nb::dict lowered_map(nb::handle names) {
    nb::dict out;
    for (nb::handle name : names) {
        korvex::check_str_item(name);
        out[str_method(name, "lower")] = name;
    }
    return out;
}

// Accepts exact sets only, and stores the lowered maps as the instance attributes that
// translator_of reads.
void translator_init(nb::handle self, nb::handle scalar_columns, nb::handle multi_keys) {
    require_self(self, G.translator_cls, "__init__");
    require_exact(scalar_columns, &PySet_Type, "scalar_columns");
    require_exact(multi_keys, &PySet_Type, "multi_keys");
    nb::dict scalar = lowered_map(scalar_columns);
    nb::dict multi = lowered_map(multi_keys);
    nb::setattr(self, "_scalar", scalar);
    nb::setattr(self, "_multi", multi);
}

nb::object new_translator(nb::handle scalar_columns, nb::handle multi_keys) {
    // Allocates the instance without calling the class, then runs translator_init on it directly.
    nb::object t = nb::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(G.translator_cls.ptr()), 0));
    if (!t.is_valid())
        raise_current();
    translator_init(t, scalar_columns, multi_keys);
    return t;
}

// ------------------------------------------------------------ entry points

nb::object compile_filter(nb::handle filter, nb::handle scalar_columns, nb::handle multi_keys, nb::handle owner) {
    // Errors from parse_filter are already FilterErrors and leave before the translator exists. In
    // the translate step, FilterError is re-raised first and unchanged, because it also matches
    // ValueError. Any other ValueError becomes a FilterError with the same message.
    require_exact(scalar_columns, &PySet_Type, "scalar_columns");
    require_exact(multi_keys, &PySet_Type, "multi_keys");
    nb::object tree = parse_filter(filter);
    nb::object node;
    try {
        nb::object translator = new_translator(scalar_columns, multi_keys);
        node = translator_of(translator).build(tree, 0);
    } catch (nb::python_error &e) {
        if (e.matches(G.filter_error))
            throw;
        if (e.matches(PyExc_ValueError)) {
            nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
            if (!text.is_valid())
                raise_current();
            raise_filter_error(text);
        }
        if (e.matches(PyExc_RecursionError))  // a hand-built tree too deep for sqlglot itself
            too_deep();
        throw;
    }
    // owner defaults to None, which gives an unbound filter.
    return nb::borrow(G.metadata_filter)(owner, node);
}

// Text is keyed by its stripped form, so ' a = 1 ' and 'a = 1' share a key. A dict is keyed by
// JSON with sorted keys, so key order does not matter. The 'sql' and 'dict' tags keep the two
// forms apart, a MetadataFilter supplies its own key, and anything else gets None.
nb::object filter_cache_key(nb::handle filter) {
    if (PyUnicode_Check(filter.ptr()))
        return nb::make_tuple(nb::str("sql"), str_method(filter, "strip"));
    if (PyDict_Check(filter.ptr())) {
        try {
            nb::dict kw;
            kw["sort_keys"] = nb::bool_(true);
            return nb::make_tuple(nb::str("dict"), nb::borrow(G.json_dumps)(filter, **kw));
        } catch (nb::python_error &e) {
            // Not serialisable (or nested past the encoder's limit): not cacheable.
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
                return nb::none();
            throw;
        }
    }
    if (isinst(filter, G.metadata_filter)) {
        nb::object key = nb::borrow(filter).attr("cache_key")();
        if (!key.is_none() && !PyTuple_Check(key.ptr()))
            raise_format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(key.ptr())->tp_name);
        return key;
    }
    return nb::none();
}

nb::object frozenset_of(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items)
        l.append(nb::str(s));
    PyObject *fs = PyFrozenSet_New(l.ptr());
    if (!fs)
        raise_current();
    return nb::steal(fs);
}

}  // namespace

// Runs when the module is imported. It fills G, publishes the same objects as module attributes,
// and creates FilterError and the _Translator class. The exported functions read G, so they depend
// on all of this succeeding.
NB_MODULE(_filter_parser, m) {
    korvex::init_module(m);
    G.module = m;
    m.doc() = "Filter compiler: SQL WHERE fragments and $-operator dicts to MetadataFilter trees.";

    // Imports.
    nb::object json = nb::module_::import_("json");
    nb::object sqlglot = nb::module_::import_("sqlglot");
    nb::object exp = nb::module_::import_("sqlglot.expressions");
    nb::object sqlglot_error = nb::module_::import_("sqlglot.errors").attr("SqlglotError");
    nb::object tree = nb::module_::import_("korvex_engine._filter_tree");
    m.attr("json") = json;
    m.attr("sqlglot") = sqlglot;
    m.attr("exp") = exp;
    m.attr("SqlglotError") = sqlglot_error;
    // release hands this reference to G, which never drops it.
    G.json_dumps = nb::object(json.attr("dumps")).release();
    G.sqlglot_parse_one = nb::object(sqlglot.attr("parse_one")).release();
    G.sqlglot_error = sqlglot_error.release();
    for (const char *name : {"BUILTIN_COLUMNS", "MetadataFilter", "_Node", "and_", "condition", "constant", "not_", "or_"})
        m.attr(name) = tree.attr(name);
    G.builtin_columns = nb::object(tree.attr("BUILTIN_COLUMNS")).release();
    G.metadata_filter = nb::object(tree.attr("MetadataFilter")).release();
    G.tree_and = nb::object(tree.attr("and_")).release();
    G.tree_or = nb::object(tree.attr("or_")).release();
    G.tree_not = nb::object(tree.attr("not_")).release();
    G.condition = nb::object(tree.attr("condition")).release();
    G.constant = nb::object(tree.attr("constant")).release();

    struct Named {
        nb::handle *slot;
        const char *name;
    };
    // Each slot receives the sqlglot.expressions attribute of the same name, and a missing name
    // makes the import fail.
    for (Named n : std::initializer_list<Named>{
             {&G.Expression, "Expression"}, {&G.Condition, "Condition"}, {&G.EQ, "EQ"}, {&G.NEQ, "NEQ"},
             {&G.GT, "GT"}, {&G.GTE, "GTE"}, {&G.LT, "LT"}, {&G.LTE, "LTE"}, {&G.In, "In"}, {&G.Not, "Not"},
             {&G.Paren, "Paren"}, {&G.And, "And"}, {&G.Or, "Or"}, {&G.Between, "Between"}, {&G.Like, "Like"},
             {&G.Is, "Is"}, {&G.Null, "Null"}, {&G.Literal, "Literal"}, {&G.Boolean, "Boolean"}, {&G.Neg, "Neg"},
             {&G.Column, "Column"}, {&G.Subquery, "Subquery"}, {&G.Select, "Select"}, {&G.Query, "Query"},
             {&G.Exists, "Exists"}, {&G.Placeholder, "Placeholder"}, {&G.Func, "Func"}, {&G.Anonymous, "Anonymous"},
             {&G.Escape, "Escape"}, {&G.NullSafeEQ, "NullSafeEQ"}, {&G.NullSafeNEQ, "NullSafeNEQ"}, {&G.exp_column, "column"}, {&G.exp_convert, "convert"}, {&G.exp_and, "and_"},
             {&G.exp_or, "or_"}})
        *n.slot = nb::object(exp.attr(n.name)).release();

    // FilterError.
    PyObject *err = PyErr_NewExceptionWithDoc("korvex_engine._filter_parser.FilterError",
                                              "A metadata filter is malformed, unsafe, or names an unknown column.",
                                              PyExc_ValueError, nullptr);
    if (!err)
        raise_current();
    // FilterError derives from ValueError, so code catching ValueError also catches refused
    // filters.
    m.attr("FilterError") = nb::handle(err);
    G.filter_error = err;

    // Constant tables.
    nb::dict comparisons;
    comparisons[G.EQ] = "=";
    comparisons[G.NEQ] = "!=";
    comparisons[G.GT] = ">";
    comparisons[G.GTE] = ">=";
    comparisons[G.LT] = "<";
    comparisons[G.LTE] = "<=";
    m.attr("_COMPARISONS") = comparisons;
    // inc_ref keeps an extra reference for G after the local dict goes out of scope.
    G.comparisons = comparisons.inc_ref();
    nb::object range_ops = frozenset_of({">", ">=", "<", "<="});
    m.attr("_RANGE_OPS") = range_ops;
    G.range_ops = range_ops.inc_ref();
    nb::dict flipped;
    // Swapping operands mirrors the ordering operators (x > 5 is 5 < x) and leaves = and !=
    // unchanged.
    for (auto [a, b] : {std::pair<const char *, const char *>{"=", "="}, {"!=", "!="}, {">", "<"}, {">=", "<="},
                        {"<", ">"}, {"<=", ">="}})
        flipped[a] = b;
    m.attr("_FLIPPED") = flipped;
    G.flipped = flipped.inc_ref();
    // Kept as a tuple so isinst can test all five arithmetic classes in one call.
    nb::object arithmetic = nb::make_tuple(exp.attr("Add"), exp.attr("Sub"), exp.attr("Mul"), exp.attr("Div"),
                                           exp.attr("Mod"));
    m.attr("_ARITHMETIC") = arithmetic;
    G.arithmetic = arithmetic.inc_ref();
    nb::dict dict_comparisons;
    dict_comparisons["$eq"] = G.EQ;
    dict_comparisons["$ne"] = G.NEQ;
    dict_comparisons["$gt"] = G.GT;
    dict_comparisons["$gte"] = G.GTE;
    dict_comparisons["$lt"] = G.LT;
    dict_comparisons["$lte"] = G.LTE;
    m.attr("_DICT_COMPARISONS") = dict_comparisons;
    G.dict_comparisons = dict_comparisons.inc_ref();
    m.attr("_MAX_DEPTH") = kMaxDepth;

    // Functions.
    m.def("parse_filter", &parse_filter, nb::arg("filter").none(),
          "Turn a SQL string or a filter dict into a sqlglot condition tree.");
    m.def(
        "dict_to_condition", [](nb::handle filter) { return dict_to_condition_at(filter, 0); },
        nb::arg("filter").none(), "Translate a LangChain / pgvector style filter dict into a sqlglot tree.");
    m.def("_field_condition", &field_condition, nb::arg("field").none(), nb::arg("op").none(),
          nb::arg("operand").none());
    m.def("_literal", &literal_node, nb::arg("value").none());

    // _Translator.
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "Walks an allow-listed parse tree and builds MetadataFilter nodes, resolving each\n"
            "column against the current schema (case-insensitively; nodes carry the stored name).");
        ns["__init__"] = plain_method("__init__", &translator_init, nb::arg("scalar_columns").none(),
                                      nb::arg("multi_keys").none());
        ns["_resolve"] = plain_method(
            "_resolve",
            [](nb::handle self, nb::handle node) {
                // Returns a plain tuple of the stored name and a bool, for Python callers.
                auto [name, multi] = translator_of(self).resolve(node);
                return nb::make_tuple(name, nb::bool_(multi));
            },
            nb::arg("node").none(), "(real column name, is multi-valued) for a column reference.");
        ns["_scalar_only"] = plain_method(
            "_scalar_only",
            [](nb::handle self, nb::handle node, nb::handle what) {
                return translator_of(self).scalar_only(node, what);
            },
            nb::arg("node").none(), nb::arg("what").none());
        ns["_is_literal"] = korvex::plain_static(
            "_is_literal", [](nb::handle node) { return is_literal(node); }, nb::arg("node").none());
        ns["_value"] = plain_method(
            "_value", [](nb::handle self, nb::handle node) { return translator_of(self).value(node); },
            nb::arg("node").none());
        ns["_column"] = plain_method(
            "_column", [](nb::handle self, nb::handle node) { return translator_of(self).column(node); },
            nb::arg("node").none());
        ns["build"] = plain_method(
            "build", [](nb::handle self, nb::handle node) { return translator_of(self).build(node, 0); },
            nb::arg("node").none());
        ns["_reject"] = plain_method(
            "_reject",
            [](nb::handle self, nb::handle node) {
                translator_of(self).reject(node);
            },
            nb::arg("node").none(), "Raise a specific error for syntax that is never allowed.");
        ns["_comparison"] = plain_method(
            "_comparison",
            [](nb::handle self, nb::handle node, nb::handle op) { return translator_of(self).comparison(node, op); },
            nb::arg("node").none(), nb::arg("op").none());
        ns["_in"] = plain_method(
            "_in", [](nb::handle self, nb::handle node) { return translator_of(self).in(node); },
            nb::arg("node").none());
        ns["_between"] = plain_method(
            "_between", [](nb::handle self, nb::handle node) { return translator_of(self).between(node); },
            nb::arg("node").none());
        ns["_like"] = plain_method(
            "_like", [](nb::handle self, nb::handle node) { return translator_of(self).like(node); },
            nb::arg("node").none());
        ns["_is"] = plain_method(
            "_is", [](nb::handle self, nb::handle node) { return translator_of(self).is(node); },
            nb::arg("node").none());
        nb::object cls = korvex::make_plain_class(kModule, "_Translator", nb::tuple(), ns);
        m.attr("_Translator") = cls;
        G.translator_cls = cls.release();
    }
    m.def(
        "_literal_value", [](nb::handle node) { return literal_value(node); }, nb::arg("node").none());
    // scalar_columns and multi_keys must be exact sets. They are checked before parsing, so a
    // wrong schema argument fails even for a valid filter.
    m.def("compile_filter", &compile_filter, nb::arg("filter").none(), nb::arg("scalar_columns").none(),
          nb::arg("multi_keys").none(), nb::arg("owner").none() = nb::none(),
          "Compile a SQL WHERE fragment, a filter dict or a parsed tree into a MetadataFilter\n"
          "over the given schema, bound to `owner` (None: unbound). Raises FilterError.");
    m.def("filter_cache_key", &filter_cache_key, nb::arg("filter").none(),
          "A hashable key identifying `filter`, or None if it can't be cached.");
}
