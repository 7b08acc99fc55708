// Metadata filter expressions: the node classes, the node constructors and the
// MetadataFilter class as Python sees them. The shared declarations are in
// internal.hpp.
#include <string>
#include <utility>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/error_types.hpp"
#include "korvex/shutdown.hpp"

namespace korvex {
namespace filter_tree {

// Builds the Python module _filter_tree at import time. It interns lookup strings, imports helpers
// and publishes the operator sets and builtin columns. It then creates, in this order, the node
// classes (_Node, _Condition, _Constant, _Junction with _And and _Or, _Not), the _ScalarColumns
// iterator, the module-level node constructors and MetadataFilter. Each class is made by
// make_plain_class from a namespace dict of slots and plain_method functions. Its class handle,
// Slot accessors and key functions are then stored in the shared Globals G, which the render,
// column and constructor functions declared in internal.hpp read. Every __init__ here refuses a
// second call once its marker slot is set, so node and filter objects are written once.
Globals G;

namespace {

// Each interned string is stored in G as a raw new reference and kept for the module's lifetime.
// positions() uses G.s_positions to look up owner.positions.
void init_globals_strings() {
    G.s_render = PyUnicode_InternFromString("render");
    G.s_scalar_columns = PyUnicode_InternFromString("scalar_columns");
    G.s_keyword = PyUnicode_InternFromString("_KEYWORD");
    G.s_builtins = PyUnicode_InternFromString("BUILTIN_COLUMNS");
    G.s_positions = PyUnicode_InternFromString("positions");
}

// Turns C strings into a tuple of str for __slots__; for example, slots_of({"part"}) gives
// ("part",).
nb::tuple slots_of(std::initializer_list<const char *> names) {
    nb::list l;
    for (const char *n : names)
        l.append(nb::str(n));
    return nb::tuple(l);
}

// Puts fn into the class namespace and hands the same object back. Callers release it into a G
// field, so G holds its own strong reference to the function the class exposes.
nb::object keep(nb::dict ns, const char *name, nb::object fn) {
    ns[name] = fn;
    return fn;
}

// _Node
void define_node_class(nb::module_ &m, nb::handle newobj) {
    nb::dict ns;
    ns["__doc__"] = nb::str("Base of the immutable filter nodes: render(params) and scalar_columns().");
    // An empty __slots__ keeps this base from adding an instance __dict__. Every subclass defined
    // below also declares __slots__.
    ns["__slots__"] = nb::tuple();
    korvex::make_immutable(ns);
    add_value_protocol(ns, newobj);
    // Each node subclass below installs its own render and scalar_columns and keeps them in
    // separate G fields, apart from this base version.
    G.fn_node_render = keep(ns, "render", plain_method("render", &node_render, nb::arg("params").none())).release();
    G.fn_node_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                         return columns_iterator(self);
                     })).release();
    // _Node has no bases. The other node classes name G.node_cls as their base, so this must run
    // first.
    nb::object cls = korvex::make_plain_class(kModule, "_Node", nb::tuple(), ns);
    m.attr("_Node") = cls;
    G.node_cls = cls.release();
}

// _Condition
void define_condition_class(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "A predicate on one column: a scalar column of `metadata`, a builtin, or (multi)\n"
        "a multi-valued key of `metadata_multi`, matched when any of its values passes.");
    ns["__slots__"] = slots_of({"column", "multi", "op", "values"});
    ns["__init__"] = plain_method(
        "__init__",
        [](nb::handle self, nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
            // The self check runs before any argument check, so a call on a foreign object fails
            // first.
            require_self(self, G.cond_cls, "__init__");
            // multi may be any object; only its truthiness counts. It is stored normalised to True
            // or False below.
            bool m = korvex::truthy(multi);
            require_exact(column, &PyUnicode_Type, "column");
            require_exact(op, &PyUnicode_Type, "op");
            require_exact(values, &PyTuple_Type, "values");
            // The type checks come first, so validate_identifier and is_condition_op are only
            // given str objects.
            validate_identifier(column);
            if (!is_condition_op(op))
                raise_bad_op(op, kConditionOpsListing);
            // A set column slot marks an initialised condition. This check follows all validation,
            // so a first __init__ that raises leaves the object unset.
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
    // _predicate is not kept in G; it is reached only through the class attribute.
    ns["_predicate"] = plain_method("_predicate", &condition_predicate, nb::arg("lhs").none(), nb::arg("params").none());
    G.fn_cond_cols = keep(ns, "scalar_columns", plain_method("scalar_columns", [](nb::handle self) {
                         return columns_iterator(self);
                     })).release();
    // Needs G.node_cls, which define_node_class has already set.
    nb::object cls = korvex::make_plain_class(kModule, "_Condition", nb::make_tuple(nb::handle(G.node_cls)), ns);
    m.attr("_Condition") = cls;
    G.cond_cls = cls.release();
    // The Slot accessors can only be built once the class exists. __init__ reads them from G at
    // call time, so it sees these values.
    G.cond_column = Slot(G.cond_cls, "column");
    G.cond_multi = Slot(G.cond_cls, "multi");
    G.cond_op = Slot(G.cond_cls, "op");
    G.cond_values = Slot(G.cond_cls, "values");
}

// _Constant
void define_constant_class(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = nb::str("A comparison of two literals, both bound, with no column.");
    ns["__slots__"] = slots_of({"left", "op", "right"});
    ns["__init__"] = plain_method(
        "__init__",
        [](nb::handle self, nb::handle left, nb::handle op, nb::handle right) {
            // left and right get no type check here; any object is accepted and stored.
            require_self(self, G.const_cls, "__init__");
            require_exact(op, &PyUnicode_Type, "op");
            // Only members of COMPARISON_OPS pass; for example, "IN" is refused here although the
            // chain accepts it.
            if (!is_comparison_op(op))
                raise_bad_op(op, kComparisonOpsListing);
            // op is the write-once marker slot for _Constant.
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

// _Junction, _And, _Or
void define_junction_classes(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = nb::str(
        "Shared base of _And and _Or. Construction takes in the parts of a child of exactly\n"
        "the same class, so chains stay flat.");
    ns["__slots__"] = slots_of({"parts"});
    // The base keyword is an empty string; _And and _Or override it with "AND" and "OR".
    ns["_KEYWORD"] = nb::str("");
    ns["__init__"] = plain_method(
        "__init__",
        [](nb::handle self, nb::handle parts) {
            require_self(self, G.junc_cls, "__init__");
            // The exact runtime class of self is passed, not _Junction. An _And therefore absorbs
            // only the parts of _And children, while an _Or child stays nested as one part.
            nb::object flat =
                flatten_parts(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), parts);
            // The write-once check follows flattening. A repeated __init__ computes the flat parts
            // and then raises without storing them.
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
    // _And and _Or differ only in their docstring and _KEYWORD. Both have empty slots and inherit
    // __init__, render and scalar_columns from _Junction.
    for (auto [name, kw] : {std::pair<const char *, const char *>{"_And", "AND"}, {"_Or", "OR"}}) {
        nb::dict sub;
        // kw is compared as a std::string because comparing the raw pointers would test identity,
        // not text.
        sub["__doc__"] = nb::str(std::string(kw) == "AND" ? "Conjunction of its parts." : "Disjunction of its parts.");
        sub["__slots__"] = nb::tuple();
        sub["_KEYWORD"] = nb::str(kw);
        nb::object c = korvex::make_plain_class(kModule, name, nb::make_tuple(nb::handle(G.junc_cls)), sub);
        m.attr(name) = c;
        (std::string(kw) == "AND" ? G.and_cls : G.or_cls) = c.release();
    }
}

// _Not
void define_not_class(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = nb::str("Negation of one node; never simplified.");
    ns["__slots__"] = slots_of({"part"});
    ns["__init__"] = plain_method(
        "__init__",
        [](nb::handle self, nb::handle part) {
            require_self(self, G.not_cls, "__init__");
            // part gets no type check; whatever is given is stored as the single child.
            if (G.not_part.is_set(self))
                korvex::raise_immutable(self);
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

// The iterator behind scalar_columns()
void define_columns_iterator() {
    nb::dict ns;
    ns["__doc__"] = nb::str("Lazy iterator over the scalar metadata columns a filter tree reads.");
    ns["__slots__"] = slots_of({"_stack"});
    // The iterator returns itself, as the iterator protocol requires.
    ns["__iter__"] = plain_method("__iter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__next__"] = plain_method("__next__", &columns_next);
    // The class is not set as a module attribute; instances come only from columns_iterator
    // through scalar_columns().
    nb::object cls = korvex::make_plain_class(kModule, "_ScalarColumns", nb::tuple(), ns);
    G.iter_cls = cls.release();
    G.iter_stack = Slot(G.iter_cls, "_stack");
    // A fresh plain object(), whose identity differs from every other value, kept in G for the
    // column iterator.
    G.iter_marker = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type))).release();
}

// The where* methods: each returns a new filter with one more condition ANDed on.
void add_where_methods(nb::dict ns) {
    // A factory that returns one lambda per flag, so where and where_any share one body. multi
    // chooses both the name used in errors and the stored multi flag.
    auto where_like = [](bool multi) {
        return [multi](nb::handle self, nb::handle column, nb::handle op, nb::handle value) {
            require_self(self, G.filter_cls, multi ? "where_any" : "where");
            require_exact(column, &PyUnicode_Type, "column");
            require_exact(op, &PyUnicode_Type, "op");
            // where goes through chain_condition with the caller's op and raw value. The other
            // where* methods call condition with a fixed operator and a values tuple they build
            // themselves.
            return filter_with(self, chain_condition(column, op, value, multi ? Py_True : Py_False));
        };
    };
    ns["where"] = plain_method("where", where_like(false), nb::arg("column").none(), nb::arg("op").none(), nb::arg("value").none(),
                               "AND a condition on a scalar column or a builtin (id, position).");
    ns["where_any"] = plain_method("where_any", where_like(true), nb::arg("column").none(), nb::arg("op").none(),
                                   nb::arg("value").none(),
                                   "AND a condition on a multi-valued key: true if any stored value matches.");
    auto like = [](bool multi) {
        return [multi](nb::handle self, nb::handle column, nb::handle pattern) {
            require_self(self, G.filter_cls, multi ? "where_any_like" : "where_like");
            require_exact(column, &PyUnicode_Type, "column");
            require_exact(pattern, &PyUnicode_Type, "pattern");
            // The pattern becomes a one-element values tuple, e.g. where_like("title", "%db%")
            // gives condition("title", "LIKE", ("%db%",), False).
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
            // BETWEEN is always scalar. where_between("year", 2000, 2010) adds condition("year",
            // "BETWEEN", (2000, 2010), False).
            return filter_with(self, condition(column, nb::str("BETWEEN"), nb::make_tuple(low, high), Py_False));
        },
        nb::arg("column").none(), nb::arg("low").none(), nb::arg("high").none(), "AND an inclusive range test on a scalar column.");
    ns["where_null"] = plain_method(
        "where_null",
        [](nb::handle self, nb::handle column) {
            require_self(self, G.filter_cls, "where_null");
            require_exact(column, &PyUnicode_Type, "column");
            // IS NULL binds no values, so its values tuple is empty.
            return filter_with(self, condition(column, nb::str("IS NULL"), nb::tuple(), Py_False));
        },
        nb::arg("column").none(), "AND an IS NULL test on a scalar column (negate it for IS NOT NULL).");
}

// and_ / or_ / not_ and their operators.
void add_combinators(nb::dict ns) {
    // nb::args lets and_ take any number of filters, while the __and__ alias is called with
    // exactly one.
    nb::object and_m = plain_method(
        "and_",
        [](nb::handle self, nb::args others) {
            require_self(self, G.filter_cls, "and_");
            // G.fn_tree_and is the module function and_, which NB_MODULE defines before
            // define_metadata_filter runs.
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
            // A None root is the empty filter; it has no condition to negate.
            if (root.is_none())
                raise_format(PyExc_ValueError, "Cannot negate an empty MetadataFilter.");
            // The negated filter keeps the same owner, so positions() still works on it.
            return new_filter(filter_owner(self), make_not(root));
        },
        "The negation of this filter (operator ~).");
    // One function object is bound under both names, so f & g runs the same code as f.and_(g).
    ns["and_"] = and_m;
    ns["__and__"] = and_m;
    ns["or_"] = or_m;
    ns["__or__"] = or_m;
    ns["not_"] = not_m;
    ns["__invert__"] = not_m;
}

// What a finished filter gives: its SQL, its columns, its cache key, its positions.
void add_outputs(nb::dict ns) {
    ns["to_sql"] = plain_method("to_sql", &to_sql,
                                "(SQL text, bound values in placeholder order); the empty filter is ('1', []).");
    ns["scalar_columns"] = plain_method(
        "scalar_columns",
        [](nb::handle self) {
            require_self(self, G.filter_cls, "scalar_columns");
            nb::object root = filter_node(self);
            // With a null iterable, PySet_New gives an empty set; otherwise it drains the lazy
            // iterator, and a column read twice appears once.
            PyObject *s = PySet_New(root.is_none() ? nullptr : columns_iterator(root).ptr());
            if (!s)
                raise_current();
            return nb::steal(s);
        },
        "The scalar metadata columns the filter reads, as written in its conditions.");
    ns["cache_key"] = plain_method(
        "cache_key",
        [](nb::handle self) -> nb::object {
            nb::tuple sql = to_sql(self);
            // Parameters are converted to a tuple so the key can hash. For example, where("year",
            // ">=", 2020) gives ("chain", <sql>, (2020,)).
            nb::object key = nb::make_tuple(nb::str("chain"), sql[0], as_tuple(sql[1]));
            // Hashing here finds unhashable bound values before the key is returned. Only a
            // built-in TypeError becomes None; any other error propagates.
            if (PyObject_Hash(key.ptr()) == -1) {
                // Unhashable: not cacheable. A class of the caller's own is raised.
                if (!korvex::is_builtin_error(PyErr_Occurred(), PyExc_TypeError))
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
            // The owning store computes the result by receiving this filter as
            // owner.positions(self).
            return owner.attr(G.s_positions)(self);
        },
        "The sorted positions that match, computed by the owning store.");
    ns["__repr__"] = plain_method("__repr__", [](nb::handle self) {
        nb::tuple sql = to_sql(self);
        // For the empty filter, whose to_sql gives ('1', []), this yields MetadataFilter('1',
        // params=[]).
        return cat({nb::str("MetadataFilter("), nb::repr(sql[0]), nb::str(", params="), nb::repr(sql[1]),
                    nb::str(")")});
    });
}

// MetadataFilter
void define_metadata_filter(nb::module_ &m, nb::handle newobj) {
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
    // _node holds the root node, or None for the empty filter; _owner holds the bound store or
    // None.
    ns["__slots__"] = slots_of({"_node", "_owner"});
    korvex::make_immutable(ns);
    add_value_protocol(ns, newobj);
    ns["__init__"] = plain_method(
        "__init__",
        [](nb::handle self, nb::handle owner, nb::handle node) {
            require_self(self, G.filter_cls, "__init__");
            // _owner is the write-once marker, and both arguments default to None, so
            // MetadataFilter() is an empty, unbound filter.
            if (G.filt_owner.is_set(self))
                korvex::raise_immutable(self);
            G.filt_owner.set(self, owner);
            G.filt_node.set(self, node);
        },
        nb::arg("owner").none() = nb::none(), nb::arg("node").none() = nb::none());
    // A static method, so it is callable without an instance and returns a condition node, not a
    // filter.
    ns["_chain_condition"] = korvex::plain_static("_chain_condition", &chain_condition, nb::arg("column").none(),
                                                  nb::arg("op").none(), nb::arg("value").none(), nb::arg("multi").none());
    ns["_with"] = plain_method("_with", &filter_with, nb::arg("node").none());
    ns["_combine"] = plain_method("_combine", &filter_combine, nb::arg("others").none(), nb::arg("junction").none());
    add_where_methods(ns);
    add_combinators(ns);
    add_outputs(ns);
    nb::object cls = korvex::make_plain_class(kModule, "MetadataFilter", nb::tuple(), ns);
    m.attr("MetadataFilter") = cls;
    G.filter_cls = cls.release();
    // As with the node classes, the slots are bound after the class is created, before any
    // instance can exist.
    G.filt_node = Slot(G.filter_cls, "_node");
    G.filt_owner = Slot(G.filter_cls, "_owner");
}

}  // namespace

}  // namespace filter_tree
}  // namespace korvex

using namespace korvex::filter_tree;

NB_MODULE(_filter_tree, m) {
    // Kept as a local so it lasts for the whole body and ends when the function returns.
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    // G.module is set before anything else reads G.
    G.module = m;
    init_globals_strings();
    m.doc() =
        "Metadata filter expressions: immutable filter node trees and the fluent\n"
        "MetadataFilter chain, rendered to one boolean SQL expression with bound values.";

    // Imports, then the constants, the node tree and the chain, in that order.
    nb::object validate = korvex::import_module("korvex_engine._sql").attr("validate_identifier");
    m.attr("validate_identifier") = validate;
    G.validate_identifier = validate.release();
    // numpy is exposed as the module attribute np; nothing else in this body uses it.
    m.attr("np") = korvex::import_module("numpy");
    // copyreg.__newobj__ is given to add_value_protocol for _Node and MetadataFilter.
    nb::object newobj = korvex::import_module("copyreg").attr("__newobj__");

    nb::dict builtins;
    // Maps each builtin column name a caller may write to the SQL expression that stands for it.
    builtins["id"] = nb::str("d.id");
    builtins["position"] = nb::str("m.position");
    m.attr("BUILTIN_COLUMNS") = builtins;
    // PyFrozenSet_New returns a new reference, so steal adopts it. inc_ref gives G a reference of
    // its own, which stays after the local object is destroyed.
    nb::object comparison = nb::steal(PyFrozenSet_New(nb::make_tuple("=", "!=", ">", ">=", "<", "<=").ptr()));
    m.attr("COMPARISON_OPS") = comparison;
    G.comparison_ops = comparison.inc_ref();
    // The chain operators are the comparison operators plus IN.
    nb::object chain_ops = nb::steal(PyFrozenSet_New(nb::make_tuple("=", "!=", ">", ">=", "<", "<=", "IN").ptr()));
    m.attr("_CHAIN_OPS") = chain_ops;
    G.chain_ops = chain_ops.inc_ref();

    // Order matters: _Condition, _Constant, _Junction and _Not take G.node_cls as base, and _And
    // and _Or need G.junc_cls.
    define_node_class(m, newobj);
    define_condition_class(m);
    define_constant_class(m);
    define_junction_classes(m);
    define_not_class(m);
    define_columns_iterator();

    // ---- node constructors
    m.def(
        "condition",
        [](nb::handle column, nb::handle op, nb::handle values, nb::handle multi) {
            // multi defaults to False, so condition("a", "=", (1,)) builds a scalar condition.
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
    // G stores the pointers without taking its own reference; the module attributes and_ and or_
    // keep the functions alive.
    G.fn_tree_and = m.attr("and_").ptr();
    G.fn_tree_or = m.attr("or_").ptr();

    // Must follow the m.def calls, because and_ and or_ on filters read G.fn_tree_and and
    // G.fn_tree_or.
    define_metadata_filter(m, newobj);
    korvex::account_calls(m);  // last: every function and method is defined
}
