// Filter compiler: the entry points and the module as Python sees it. The
// shared declarations are in internal.hpp.
#include <initializer_list>
#include <utility>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/error_types.hpp"
#include "korvex/shutdown.hpp"

namespace korvex {
namespace filter_parser {

// ------------------------------------------------------------ entry points

nb::object compile_filter(nb::handle filter, nb::handle scalar_columns, nb::handle multi_keys, nb::handle owner) {
    // Both schemas must be exact sets, not subclasses, and are checked before the filter is
    // parsed, so a bad schema is refused whatever the filter holds.
    require_exact(scalar_columns, &PySet_Type, "scalar_columns");
    require_exact(multi_keys, &PySet_Type, "multi_keys");
    // parse_filter runs outside the try below, so its errors reach the caller as they were raised
    // and are not remapped by the handlers that follow.
    nb::object tree = parse_filter(filter);
    nb::object node;
    // The recursion headroom left by the caller is measured before the walk, so the RecursionError
    // handler below can tell a tree too deep for sqlglot from a caller that was already nearly out
    // of stack.
    const int room = recursion_room();
    try {
        // A fresh translator is bound to this call's column set and multi-valued keys, and build
        // starts counting depth at 0.
        nb::object translator = new_translator(scalar_columns, multi_keys);
        node = translator_of(translator).build(tree, 0);
    } catch (nb::python_error &e) {
        // A FilterError already says what is wrong and goes on untouched.
        if (e.matches(G.filter_error))
            throw;
        // What sqlglot's code raises on a tree it does not expect; a class of
        // the caller's own deriving from ValueError is passed on as it came.
        if (korvex::is_builtin_error(e.value(), PyExc_ValueError)) {
            // The builtin ValueError's str() becomes the FilterError message.
            nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
            // str() on the exception can itself raise, and that error is raised in place of a
            // FilterError.
            if (!text.is_valid())
                raise_current();
            raise_filter_error(text);
        }
        // A hand-built tree too deep for sqlglot itself, when the walk had the
        // room any accepted filter needs; else the caller's own depth may be
        // what ran out, and it gets its RecursionError.
        if (korvex::is_builtin_error(e.value(), PyExc_RecursionError) && room >= kRoomForAFilter)
            too_deep();
        // Any other error goes on unchanged, including a RecursionError when the room was short.
        throw;
    }
    // The result is MetadataFilter(owner, node), and owner is None unless the caller passes one.
    return nb::borrow(G.metadata_filter)(owner, node);
}

// Each key is tagged with its form, so a SQL string and a dict never collide: a SQL string gives
// ("sql", stripped text) and a dict gives ("dict", JSON text).
nb::object filter_cache_key(nb::handle filter) {
    // Surrounding whitespace does not change the key, so " x = 1 " and "x = 1" share it.
    if (PyUnicode_Check(filter.ptr()))
        return nb::make_tuple(nb::str("sql"), str_method(filter, "strip"));
    // PyDict_Check also admits dict subclasses, which are serialised like plain dicts.
    if (PyDict_Check(filter.ptr())) {
        try {
            nb::dict kw;
            kw["sort_keys"] = nb::bool_(true);
            // sort_keys makes key order irrelevant: {"b": 1, "a": 2} and {"a": 2, "b": 1} both
            // give '{"a": 2, "b": 1}'.
            return nb::make_tuple(nb::str("dict"), nb::borrow(G.json_dumps)(filter, **kw));
        } catch (nb::python_error &e) {
            // Not serialisable (or nested past the encoder's limit): not cacheable.
            if (korvex::is_builtin_error(e.value(), PyExc_TypeError) ||
                korvex::is_builtin_error(e.value(), PyExc_ValueError) ||
                korvex::is_builtin_error(e.value(), PyExc_RecursionError))
                return nb::none();
            // Only the three listed error kinds mean "not cacheable"; every other exception
            // propagates.
            throw;
        }
    }
    // A compiled filter supplies its own key through cache_key().
    if (isinst(filter, G.metadata_filter)) {
        nb::object key = nb::borrow(filter).attr("cache_key")();
        // The key must be None or a tuple; anything else raises TypeError naming the returned
        // type, cut to 200 characters.
        if (!key.is_none() && !PyTuple_Check(key.ptr()))
            raise_format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(key.ptr())->tp_name);
        return key;
    }
    // Anything else, such as an already parsed tree, gets no key and so is not cached.
    return nb::none();
}

// The items are gathered in a list and then frozen; a null result from PyFrozenSet_New means a
// Python error is set, and it is raised.
nb::object frozenset_of(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items)
        l.append(nb::str(s));
    PyObject *fs = PyFrozenSet_New(l.ptr());
    if (!fs)
        raise_current();
    return nb::steal(fs);
}

namespace {

// The imported modules, and the node classes and builders read from them.
nb::object import_names(nb::module_ &m) {
    // Any import failure propagates and aborts module initialisation.
    nb::object json = korvex::import_module("json");
    nb::object sqlglot = korvex::import_module("sqlglot");
    nb::object exp = korvex::import_module("sqlglot.expressions");
    nb::object sqlglot_error = korvex::import_module("sqlglot.errors").attr("SqlglotError");
    nb::object tree = korvex::import_module("korvex_engine._filter_tree");
    m.attr("json") = json;
    m.attr("sqlglot") = sqlglot;
    m.attr("exp") = exp;
    m.attr("SqlglotError") = sqlglot_error;
    // release() hands the new reference over to G, so each object stays alive for as long as G
    // holds it.
    G.json_dumps = nb::object(json.attr("dumps")).release();
    G.sqlglot_parse_one = nb::object(sqlglot.attr("parse_one")).release();
    G.sqlglot_error = sqlglot_error.release();
    // The same objects are exposed as module attributes for Python code and kept in G for the C++
    // side.
    for (const char *name : {"BUILTIN_COLUMNS", "MetadataFilter", "_Node", "and_", "condition", "constant", "not_", "or_"})
        m.attr(name) = tree.attr(name);
    G.builtin_columns = nb::object(tree.attr("BUILTIN_COLUMNS")).release();
    G.metadata_filter = nb::object(tree.attr("MetadataFilter")).release();
    G.tree_and = nb::object(tree.attr("and_")).release();
    G.tree_or = nb::object(tree.attr("or_")).release();
    G.tree_not = nb::object(tree.attr("not_")).release();
    G.condition = nb::object(tree.attr("condition")).release();
    G.constant = nb::object(tree.attr("constant")).release();

    // Pairs each G slot with the sqlglot.expressions attribute that fills it; a name missing from
    // that module raises here.
    struct Named {
        nb::handle *slot;
        const char *name;
    };
    for (Named n : std::initializer_list<Named>{
             {&G.Expression, "Expression"}, {&G.Condition, "Condition"}, {&G.EQ, "EQ"}, {&G.NEQ, "NEQ"},
             {&G.GT, "GT"}, {&G.GTE, "GTE"}, {&G.LT, "LT"}, {&G.LTE, "LTE"}, {&G.In, "In"}, {&G.Not, "Not"},
             {&G.Paren, "Paren"}, {&G.And, "And"}, {&G.Or, "Or"}, {&G.Between, "Between"}, {&G.Like, "Like"},
             {&G.Is, "Is"}, {&G.Null, "Null"}, {&G.Literal, "Literal"}, {&G.Boolean, "Boolean"}, {&G.Neg, "Neg"},
             {&G.Column, "Column"}, {&G.Subquery, "Subquery"}, {&G.Select, "Select"}, {&G.Query, "Query"},
             {&G.Exists, "Exists"}, {&G.Placeholder, "Placeholder"}, {&G.Func, "Func"}, {&G.Anonymous, "Anonymous"},
             {&G.Escape, "Escape"}, {&G.NullSafeEQ, "NullSafeEQ"}, {&G.NullSafeNEQ, "NullSafeNEQ"}, {&G.HexString, "HexString"}, {&G.exp_column, "column"}, {&G.exp_convert, "convert"}, {&G.exp_and, "and_"},
             {&G.exp_or, "or_"}})
        *n.slot = nb::object(exp.attr(n.name)).release();
    // Returned so define_constants can read the arithmetic classes (Add, Sub and so on) from it.
    return exp;
}

// FilterError derives from ValueError, so callers that catch ValueError also catch it.
void define_filter_error(nb::module_ &m) {
    PyObject *err = PyErr_NewExceptionWithDoc("korvex_engine._filter_parser.FilterError",
                                              "A metadata filter is malformed, unsafe, or names an unknown column.",
                                              PyExc_ValueError, nullptr);
    if (!err)
        raise_current();
    m.attr("FilterError") = nb::handle(err);
    G.filter_error = err;
}

// Constant tables.
void define_constants(nb::module_ &m, nb::handle exp) {
    // Maps the sqlglot comparison classes to their operator text; the keys are the classes that
    // import_names stored in G.
    nb::dict comparisons;
    comparisons[G.EQ] = "=";
    comparisons[G.NEQ] = "!=";
    comparisons[G.GT] = ">";
    comparisons[G.GTE] = ">=";
    comparisons[G.LT] = "<";
    comparisons[G.LTE] = "<=";
    m.attr("_COMPARISONS") = comparisons;
    // inc_ref gives G its own reference, which outlives the local dict.
    G.comparisons = comparisons.inc_ref();
    // Holds only the four ordering operators; = and != are left out.
    nb::object range_ops = frozenset_of({">", ">=", "<", "<="});
    m.attr("_RANGE_OPS") = range_ops;
    G.range_ops = range_ops.inc_ref();
    // Gives the operator that applies when the operands swap sides: "5 > x" reads as "x < 5",
    // while = and != map to themselves.
    nb::dict flipped;
    for (auto [a, b] : {std::pair<const char *, const char *>{"=", "="}, {"!=", "!="}, {">", "<"}, {">=", "<="},
                        {"<", ">"}, {"<=", ">="}})
        flipped[a] = b;
    m.attr("_FLIPPED") = flipped;
    G.flipped = flipped.inc_ref();
    nb::object arithmetic = nb::make_tuple(exp.attr("Add"), exp.attr("Sub"), exp.attr("Mul"), exp.attr("Div"),
                                           exp.attr("Mod"));
    m.attr("_ARITHMETIC") = arithmetic;
    G.arithmetic = arithmetic.inc_ref();
    // Maps the dict dialect's comparison operators to the same sqlglot classes; $in, $nin, $like,
    // $contains and $exists are handled separately in field_condition.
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
    m.attr("_MAX_FILTER_CONDITIONS") = korvex::filter_limits::kMaxConditions;
    m.attr("_MAX_FILTER_TEXT") = korvex::filter_limits::kMaxText;
    // SQLite's bound-variable limit in this build, which no filter can pass.
    nb::object sqlite3 = korvex::import_module("sqlite3");
    // A throwaway in-memory connection is opened only to read the limit, and is then closed.
    nb::object probe = sqlite3.attr("connect")(":memory:");
    m.attr("_MAX_FILTER_VALUES") = probe.attr("getlimit")(sqlite3.attr("SQLITE_LIMIT_VARIABLE_NUMBER"));
    probe.attr("close")();
}

void define_functions(nb::module_ &m) {
    // none() lets None reach the C++ function, which does its own type checks.
    m.def("parse_filter", &parse_filter, nb::arg("filter").none(),
          "Turn a SQL string or a filter dict into a sqlglot condition tree.");
    m.def(
        "dict_to_condition", [](nb::handle filter) { return dict_to_condition_at(filter, 0); },
        nb::arg("filter").none(), "Translate a LangChain / pgvector style filter dict into a sqlglot tree.");
    m.def("_field_condition", &field_condition, nb::arg("field").none(), nb::arg("op").none(),
          nb::arg("operand").none());
    m.def("_literal", &literal_node, nb::arg("value").none());
    m.def("_check_filter_input", &check_filter_input, nb::arg("filter").none(),
          "Refuse a SQL text or filter dict that a compile would refuse before parsing it (its length,\n"
          "emptiness, nesting, size and text values); anything else passes.");
    m.def("_plain_filter", &plain_filter, nb::arg("filter").none(),
          "A plain copy of a filter dict (exact dicts, lists, tuples, str keys and None, bool, int,\n"
          "float or str values) that its cache key and its compilation both read; None when the\n"
          "dict holds anything else.");
}

// Builds _Translator as a plain Python class whose methods forward to the C++ translator that
// translator_of finds behind each instance.
void define_translator(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "Walks an allow-listed parse tree and builds MetadataFilter nodes, resolving each\n"
        "column against the current schema (case-insensitively; nodes carry the stored name).");
    ns["__init__"] = plain_method("__init__", &translator_init, nb::arg("scalar_columns").none(),
                                  nb::arg("multi_keys").none());
    ns["_resolve"] = plain_method(
        "_resolve",
        [](nb::handle self, nb::handle node) {
            // resolve yields a C++ pair, which Python receives as a tuple holding a real bool.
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
    // A Python-level build starts at depth 0, as compile_filter's call does.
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
    // The class has no base classes beyond the default, and its methods come from the namespace
    // built above.
    nb::object cls = korvex::make_plain_class(kModule, "_Translator", nb::tuple(), ns);
    m.attr("_Translator") = cls;
    // G keeps its own reference to the class beyond this function.
    G.translator_cls = cls.release();
}

}  // namespace

}  // namespace filter_parser
}  // namespace korvex

using namespace korvex::filter_parser;

NB_MODULE(_filter_parser, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    G.module = m;
    m.doc() = "Filter compiler: SQL WHERE fragments and $-operator dicts to MetadataFilter trees.";

    // The order matters: import_names fills the G class slots (G.EQ and the rest) that
    // define_constants reads, and FilterError is defined before any later step can raise it.
    nb::object exp = import_names(m);
    define_filter_error(m);
    filter_type_error_class();
    filter_attribute_error_class();
    define_constants(m, exp);
    define_functions(m);
    define_translator(m);

    m.def(
        "_literal_value", [](nb::handle node) { return literal_value(node); }, nb::arg("node").none());
    // owner defaults to None, which leaves the compiled filter unbound.
    m.def("compile_filter", &compile_filter, nb::arg("filter").none(), nb::arg("scalar_columns").none(),
          nb::arg("multi_keys").none(), nb::arg("owner").none() = nb::none(),
          "Compile a SQL WHERE fragment, a filter dict or a parsed tree into a MetadataFilter\n"
          "over the given schema, bound to `owner` (None: unbound). Raises FilterError.");
    // The returned key is either None or a tuple whose first item names the filter's form.
    m.def("filter_cache_key", &filter_cache_key, nb::arg("filter").none(),
          "A hashable key identifying `filter`, or None if it can't be cached.");
    korvex::account_calls(m);  // last: every function and method is defined
}
