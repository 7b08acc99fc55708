// The allow-list walk: a sqlglot tree to filter tree nodes, with every column
// resolved against the schema and every value a checked literal.
#include <vector>

#include "internal.hpp"
#include "korvex/error_types.hpp"

namespace korvex {
namespace filter_parser {

// ------------------------------------------------------------------ literals

bool is_number_literal(nb::handle node) {
    // True only for a Literal whose is_string flag is falsy, that is, number text such as 42 or
    // 1.5. A quoted '42' is a string Literal and fails this test.
    return isinst(node, G.Literal) && !korvex::truthy(nb::borrow(node).attr("is_string"));
}

// Succeeds only for a non-empty ASCII str made solely of the digits 0-9. It then sets
// `significant` to the length without leading zeros, keeping at least one digit: "000123" gives 3
// and "000" gives 1. On false, `significant` is left untouched. A sign, point or exponent makes it
// false, so such text skips the digit-count guard in literal_value.
bool all_digits(nb::handle text, Py_ssize_t &significant) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) == 0)
        return false;
    // The ASCII check above is what makes reading the text one byte per character valid.
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), lead = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    // Stopping at n - 1 keeps the last zero, so an all-zero literal still counts one digit.
    while (lead < n - 1 && p[lead] == '0')
        ++lead;
    significant = n - lead;
    return true;
}

// Raises the filter error for an integer too large for 64 bits. Text longer than 40 characters is
// cut to its first 40 plus "...", so a literal of thousands of digits does not fill the message.
// Other objects are shown as they are.
[[noreturn]] void out_of_range(nb::handle text) {
    nb::object shown = nb::borrow(text);
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 40)
        shown = nb::steal(PyUnicode_FromFormat("%U...", nb::steal(PyUnicode_Substring(text.ptr(), 0, 40)).ptr()));
    filter_error("Integer literal %S is outside the signed 64-bit range.", shown.ptr());
}

// Turns a Literal's `this` text into a Python value. String literals come back as the str itself.
// Number text is tried as int first, then float, so "7" gives 7, "7.0" gives 7.0 and "1e3" gives
// 1000.0. A ValueError from int() only means the text is not an integer and moves on to float();
// when both fail, the filter error names the text. Any other exception propagates unchanged.
nb::object literal_value(nb::handle node) {
    nb::object text = nb::borrow(node).attr("this");
    if (korvex::truthy(nb::borrow(node).attr("is_string"))) {
        if (!PyUnicode_Check(text.ptr()))
            filter_error("Invalid string literal %R.", text.ptr());
        return text;
    }
    Py_ssize_t significant = 0;
    // 2**63 - 1 is 9223372036854775807, nineteen digits. A nineteen-digit value above it still
    // passes this guard, becomes a Python int, and is refused by checked_value instead.
    if (all_digits(text, significant) && significant > 19)
        out_of_range(text);  // no 64-bit integer has more digits: never hand it to int()
    PyObject *as_int = PyNumber_Long(text.ptr());
    if (as_int)
        return nb::steal(as_int);
    // Only ValueError is swallowed; any other error raised by int(), a MemoryError say, is
    // re-raised rather than masked by the float attempt.
    if (!korvex::is_builtin_error(PyErr_Occurred(), PyExc_ValueError))
        raise_current();
    PyErr_Clear();
    PyObject *as_float = PyNumber_Float(text.ptr());
    if (as_float)
        return nb::steal(as_float);
    if (!korvex::is_builtin_error(PyErr_Occurred(), PyExc_ValueError))
        raise_current();
    PyErr_Clear();
    filter_error("Invalid numeric literal %R.", text.ptr());
}

// Values bind as SQLite parameters: integers must fit 64 bits and text must be
// encodable, else binding would fail later with a non-filter error.
nb::object checked_value(nb::object value, nb::handle text_node) {
    // The exact-type test leaves out bool, and floats pass unchecked. The range is checked on the
    // final value, after any negation in value(): -9223372036854775808 fits, though its positive
    // form would not. On overflow the message shows the literal's own text from `text_node`, not
    // the Python number.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow)
            out_of_range(nb::borrow(text_node).attr("this"));
    } else if (PyUnicode_Check(value.ptr())) {
        // Text must pass require_utf8_value before it is accepted as a value.
        require_utf8_value(value);
    }
    return value;
}

// ---------------------------------------------------------------- translator

bool is_literal(nb::handle node) {
    // A node that value() can turn into a constant without a column: a Literal, Boolean or Null,
    // or a minus sign directly on a number literal. -'a' and a doubled minus such as - -1 are not
    // literals here.
    if (isinst(node, G.Literal) || isinst(node, G.Boolean) || isinst(node, G.Null))
        return true;
    return isinst(node, G.Neg) && is_number_literal(nb::borrow(node).attr("this"));
}

// Raises a specific filter error for each construct it recognises and returns normally for
// anything else, so every caller follows it with its own generic error. The checks run in order:
// subqueries, placeholders, blob literals, arithmetic, then functions.
void Translator::reject(nb::handle node) {
    if (isinst(node, G.Subquery) || isinst(node, G.Select) || isinst(node, G.Query) || isinst(node, G.Exists))
        filter_error("Subqueries are not allowed in a filter.");
    if (isinst(node, G.Placeholder))
        filter_error("Placeholders are not supported; write the value inline.");
    // A blob literal, signed or not: named as written (its SQL reads as a number).
    nb::object inner = nb::borrow(node);
    // Any number of minus signs is peeled off, so -X'01' is still reported as a blob rather than
    // as a negated number.
    while (isinst(inner, G.Neg))
        inner = inner.attr("this");
    if (isinst(inner, G.HexString))
        filter_error("Unsupported filter value X'%S' (a blob literal).", nb::object(inner.attr("this")).ptr());
    if (isinst(node, G.arithmetic)) {
        nb::object text = sql_of(node);
        filter_error("Arithmetic is not supported in a filter (%R); compare a column with a literal.", text.ptr());
    }
    if (isinst(node, G.Func)) {
        // An Anonymous function is named by its `name` as written; any other function is named
        // through its sql_name() method.
        nb::object name = isinst(node, G.Anonymous) ? nb::borrow(node).attr("name") : nb::borrow(node).attr("sql_name")();
        filter_error("Function %R is not allowed in a filter.", name.ptr());
    }
}

// Returns the node itself when it is a Column. Otherwise reject() gets the first chance at a
// specific message, for example for a function or arithmetic on the left, before the generic one.
nb::object Translator::column(nb::handle node) {
    if (isinst(node, G.Column))
        return nb::borrow(node);
    reject(node);
    nb::object text = sql_of(node);
    filter_error("Expected a column, got %R. A condition compares one column with literal values.", text.ptr());
}

// Returns a borrowed reference, or nullptr when the key is absent. A failing lookup, such as an
// unhashable key, raises instead of passing as absent. The result stays valid only while the dict
// keeps the entry.
PyObject *lookup(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        raise_current();
    return v;
}

// The stored name a reference reaches within one kind (scalar columns or
// multi-valued keys) whose lower-cased form matched: the name written exactly
// as stored, else the only stored name of that form. Names that differ only in
// letter case are refused unless one is written exactly: which of them a
// lower-cased lookup kept would depend on set order, so on the process.
nb::object Translator::pick(nb::handle name, nb::handle lower, nb::handle variants, nb::handle single) {
    // `single` is the stored name the lower-cased map holds; `variants` has an entry only for
    // forms that several stored names share. With only "Price" stored, writing PRICE resolves to
    // "Price". With both "Price" and "price" stored, writing price gives "price", writing Price
    // gives "Price", and writing PRICE raises the ambiguity error listing both.
    PyObject *names = lookup(variants, lower);
    if (!names)
        return nb::borrow(single);
    int written = PySequence_Contains(names, name.ptr());
    if (written < 0)
        raise_current();
    if (written)
        return nb::borrow(name);
    // The stored tuple is turned into a list only for the message.
    nb::object listed = nb::steal(PySequence_List(names));
    if (!listed.is_valid())
        raise_current();
    filter_error("Column %R is ambiguous: the store holds %R, which differ only in letter case. Write the name "
                 "exactly as stored.",
                 name.ptr(), listed.ptr());
}

// Returns the stored name and whether it is a multi-valued key. Qualified names are refused first.
// Built-in columns win next and come back lower-cased. A name known in both kinds is refused, then
// multi-valued keys are tried, then scalar columns, each through pick(). A name found nowhere is
// an unknown-column error.
std::pair<nb::object, bool> Translator::resolve(nb::handle node) {
    if (!arg_of(node, "table").is_none() || !arg_of(node, "db").is_none()) {
        nb::object text = sql_of(node);
        filter_error("Table-qualified columns are not allowed: %R.", text.ptr());
    }
    nb::object name = nb::borrow(node).attr("name");
    require_exact(name, &PyUnicode_Type, "name");
    nb::object lower = str_method(name, "lower");
    // G.builtin_columns is tested with the lower-cased form, so ID and Position resolve to the
    // built-in columns whatever their case.
    int builtin = PySequence_Contains(G.builtin_columns.ptr(), lower.ptr());
    if (builtin < 0)
        raise_current();
    if (builtin)
        return {lower, false};
    // A name recorded both as a scalar column and as a multi-valued key has no single storage to
    // filter, hence the refusal before pick().
    if (PyObject *key = lookup(multi, lower)) {
        if (lookup(scalar, lower))
            filter_error("Column %R holds scalar values for some documents and lists for others, so a filter on it is "
                         "ambiguous.",
                         name.ptr());
        return {pick(name, lower, multi_variants, key), true};
    }
    if (PyObject *col = lookup(scalar, lower))
        return {pick(name, lower, scalar_variants, col), false};
    filter_error("Unknown column %R in filter.", name.ptr());
}

nb::object Translator::scalar_only(nb::handle node, nb::handle what) {
    // Resolves like resolve() but refuses multi-valued keys; `what` names the operator in the
    // message, for example BETWEEN.
    require_exact(what, &PyUnicode_Type, "what");
    auto [name, is_multi] = resolve(node);
    if (is_multi)
        filter_error("%U is not supported on multi-valued column %R: its values are stored as text. Use =, !=, IN or "
                     "LIKE.",
                     what.ptr(), name.ptr());
    return name;
}

nb::object Translator::value(nb::handle node) {
    // Accepts only the forms is_literal() accepts, each turned into what SQLite will bind. Numbers
    // and text are checked, True and False become 1 and 0, and NULL becomes None. A minus on a
    // number literal gives the negated, range-checked number. Anything else is an error, and
    // reject() speaks first.
    if (isinst(node, G.Literal))
        return checked_value(literal_value(node), node);
    if (isinst(node, G.Boolean))
        return nb::int_(korvex::truthy(nb::borrow(node).attr("this")) ? 1 : 0);
    if (isinst(node, G.Null))
        return nb::none();
    if (isinst(node, G.Neg)) {
        nb::object inner = nb::borrow(node).attr("this");
        if (is_number_literal(inner)) {
            // literal_value() runs on the unsigned text, so the digit guard sees
            // 9223372036854775808 and the negation happens before checked_value().
            PyObject *neg = PyNumber_Negative(literal_value(inner).ptr());
            if (!neg)
                raise_current();
            return checked_value(nb::steal(neg), inner);
        }
    }
    reject(node);
    nb::object text = sql_of(node);
    // A double-quoted word is a name in SQL: said so when text was meant.
    if (isinst(node, G.Column) && arg_of(node, "table").is_none()) {
        nb::object ident = arg_of(node, "this");
        nb::object name = nb::borrow(node).attr("name");
        if (!ident.is_none() && korvex::truthy(nb::borrow(ident).attr("quoted")) && PyUnicode_Check(name.ptr())) {
            nb::object quoted = nb::str("'{}'").format(name.attr("replace")("'", "''"));
            filter_error("Expected a literal value, got %R (text values take single quotes: %U).", text.ptr(),
                         quoted.ptr());
        }
    }
    filter_error("Expected a literal value, got %R.", text.ptr());
}

nb::object call_condition(nb::handle column, const char *op, nb::handle values, bool multi, bool pass_multi) {
    // When `pass_multi` is false the multi keyword is left out of the call entirely, as BETWEEN
    // and IS NULL do; otherwise it carries `multi`.
    nb::dict kw;
    if (pass_multi)
        kw["multi"] = nb::bool_(multi);
    return nb::borrow(G.condition)(column, nb::str(op), values, **kw);
}

nb::object Translator::comparison(nb::handle node, nb::handle op_in) {
    // Two literals fold to a G.constant node without touching the schema. A column on the right
    // only is swapped to the left and the operator replaced by its G.flipped entry; an operator
    // with no entry is a KeyError, not a filter error. The value travels as a one-element tuple,
    // and operators in G.range_ops are refused on multi-valued keys. A comparison between two
    // columns fails in value() on the right side.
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

nb::object Translator::in(nb::handle node) {
    // Handles two shapes. '<value> IN col' arrives with a `field` and means membership in a
    // multi-valued key, so it becomes an = condition with multi set; on a scalar column it is
    // refused. 'col IN (a, b)' becomes one IN condition over the list of values, for either kind
    // of column. The query and unnest arguments mean a subquery and are refused.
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
    // An empty list is refused before the column is resolved, so this message wins even when the
    // column is unknown.
    if (nb::len(expressions) == 0)
        filter_error("IN needs a non-empty list of values.");
    auto [name, is_multi] = resolve(column(nb::borrow(node).attr("this")));
    nb::list values;
    for (nb::handle e : expressions)
        values.append(value(e));
    return call_condition(name, "IN", values, is_multi, true);
}

nb::object Translator::between(nb::handle node) {
    // Only scalar columns are accepted, and low and high are bound as a pair. NOT BETWEEN comes as
    // the negate argument and is wrapped in G.tree_not rather than passed to the condition.
    nb::object name = scalar_only(column(nb::borrow(node).attr("this")), nb::str("BETWEEN"));
    nb::object low = value(arg_of(node, "low"));
    nb::object high = value(arg_of(node, "high"));
    nb::object cond = call_condition(name, "BETWEEN", nb::make_tuple(low, high), false, false);
    return korvex::truthy(arg_of(node, "negate")) ? nb::borrow(G.tree_not)(cond) : cond;
}

nb::object Translator::like(nb::handle node) {
    // Works on both kinds of column, and the pattern is any literal value(). NOT LIKE arrives
    // through negate and, as in between(), becomes a G.tree_not around the condition.
    if (!arg_of(node, "escape").is_none())
        filter_error("LIKE ... ESCAPE is not supported.");
    auto [name, is_multi] = resolve(column(nb::borrow(node).attr("this")));
    nb::object pattern = value(nb::borrow(node).attr("expression"));
    nb::object cond = call_condition(name, "LIKE", nb::make_tuple(pattern), is_multi, true);
    return korvex::truthy(arg_of(node, "negate")) ? nb::borrow(G.tree_not)(cond) : cond;
}

nb::object Translator::is(nb::handle node) {
    // Only IS NULL is accepted, and only on scalar columns; the condition carries no values.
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
    // Only nodes of exactly the root's type are opened. A bracketed chain or a different
    // connective stays an operand for build() to recurse into. Pushing expression before this
    // makes the left side pop first: ((a AND b) AND c) yields a, b, c in that order.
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

nb::object Translator::build(nb::handle node_in, int depth) {
    // Depth grows only when build() recurses into an operand or a NOT. A long flat chain of one
    // connective therefore stays at depth + 1 however many terms it has, while nested brackets or
    // alternating AND/OR each add a level. Past kMaxDepth the walk stops with too_deep().
    if (depth > kMaxDepth)
        too_deep();
    // Brackets leave no node of their own: unwrap them in a loop, not by recursion.
    nb::object node = nb::borrow(node_in);
    while (exact(node, G.Paren))
        node = node.attr("this");
    // Only sqlglot Expression nodes go further; anything else is named by its type.
    if (!isinst(node, G.Expression)) {
        nb::object name = type_name_of(node);
        filter_error("Unsupported filter syntax: %S is not an expression.", name.ptr());
    }
    // And and Or are matched by exact type, the same test chain_operands uses. Each operand is
    // built separately and the list goes to G.tree_and or G.tree_or.
    if (exact(node, G.And) || exact(node, G.Or)) {
        nb::list parts;
        for (nb::object &operand : chain_operands(node))
            parts.append(build(operand, depth + 1));
        return nb::borrow(exact(node, G.And) ? G.tree_and : G.tree_or)(parts);
    }
    if (exact(node, G.Not))
        return nb::borrow(G.tree_not)(build(nb::borrow(node).attr("this"), depth + 1));
    // G.comparisons maps an exact node type to its operator string; a type missing from it falls
    // through to the checks below.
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
    // When reject() recognises nothing, the message shows the node's key upper-cased and its SQL.
    reject(node);
    nb::object key = str_method(nb::borrow(node).attr("key"), "upper");
    nb::object text = sql_of(node);
    filter_error("Unsupported filter syntax: %S (%R).", key.ptr(), text.ptr());
}

// The translator object exposed to Python keeps its schema in `_scalar` and
// `_multi` (lower-cased name -> stored name) and, for lower-cased forms that
// several stored names share, `_scalar_variants` and `_multi_variants` (-> the
// sorted tuple of those names); the native walk reads them from there.
Translator translator_of(nb::handle self) {
    // Builds a fresh native view of the Python translator on every call, reading the four dicts
    // from the instance each time. A non-dict in any of them is a TypeError; dict subclasses pass.
    require_self(self, G.translator_cls, "_Translator");
    Translator t;
    t.self = self;
    t.scalar = nb::borrow(self).attr("_scalar");
    t.multi = nb::borrow(self).attr("_multi");
    t.scalar_variants = nb::borrow(self).attr("_scalar_variants");
    t.multi_variants = nb::borrow(self).attr("_multi_variants");
    for (nb::handle d : {t.scalar, t.multi, t.scalar_variants, t.multi_variants})
        if (!PyDict_Check(d.ptr()))
            raise_format(PyExc_TypeError, "translator schema must be dicts");
    return t;
}

// lower-cased name -> stored name, built in sorted order so that the result
// never depends on the set's order; the forms several names share go to
// `variants` with all of their names.
nb::dict lowered_map(nb::handle names, nb::dict &variants) {
    // Sorting first fixes which stored name a lower-cased form keeps: the smallest in code-point
    // order. {"b", "B", "a"} sorts to B, a, b, so the map holds b -> B and a -> a, and variants
    // holds b -> (B, b), already sorted. Each name must pass check_str_item.
    nb::list sorted_names;
    for (nb::handle name : names) {
        korvex::check_str_item(name);
        sorted_names.append(name);
    }
    sorted_names.sort();
    nb::dict out, groups;
    for (nb::handle name : sorted_names) {
        nb::object lower = str_method(name, "lower");
        if (PyObject *first = lookup(out, lower)) {
            // A form's first collision seeds its group with the name already kept, then each later
            // name is appended; the tuples are rebuilt, not mutated.
            if (!groups.contains(lower))
                groups[lower] = nb::make_tuple(nb::borrow(first));
            nb::object group = groups[lower];
            groups[lower] = group + nb::make_tuple(name);
            continue;
        }
        out[lower] = name;
    }
    variants = groups;
    return out;
}

void translator_init(nb::handle self, nb::handle scalar_columns, nb::handle multi_keys) {
    // Both arguments must be exact sets, not frozensets or subclasses. All four maps are computed
    // before any attribute is set, so a failure leaves the previous attributes as they were.
    require_self(self, G.translator_cls, "__init__");
    require_exact(scalar_columns, &PySet_Type, "scalar_columns");
    require_exact(multi_keys, &PySet_Type, "multi_keys");
    nb::dict scalar_variants, multi_variants;
    nb::dict scalar = lowered_map(scalar_columns, scalar_variants);
    nb::dict multi = lowered_map(multi_keys, multi_variants);
    nb::setattr(self, "_scalar", scalar);
    nb::setattr(self, "_multi", multi);
    nb::setattr(self, "_scalar_variants", scalar_variants);
    nb::setattr(self, "_multi_variants", multi_variants);
}

nb::object new_translator(nb::handle scalar_columns, nb::handle multi_keys) {
    // Allocates through the type's generic allocator, so the class's __init__ never runs, and
    // fills the schema with translator_init directly.
    nb::object t = nb::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(G.translator_cls.ptr()), 0));
    if (!t.is_valid())
        raise_current();
    translator_init(t, scalar_columns, multi_keys);
    return t;
}

}  // namespace filter_parser
}  // namespace korvex
