// SQL building blocks of the metadata filter stack: three chainable statement
// builders, the identifier test and a lazy list splitter.
//
// Trust model: the builders splice every text argument verbatim and bind only
// values. Any identifier that comes from outside (a metadata key, a filter's
// column name) must pass validate_identifier before it reaches a builder.
#include <nanobind/nanobind.h>

#include <climits>
#include <initializer_list>
#include <string>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using korvex::plain_method;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;

namespace {

constexpr const char *kModule = "korvex_engine._sql";
constexpr const char *kIdentifierPattern = "^[A-Za-z_][A-Za-z0-9_]*$";

// Strong references kept for the life of the process once NB_MODULE releases each class object
// into them; g_chunks_cls is the type that chunks() allocates and that require_self checks each
// iterator against.
nb::handle g_query_cls, g_update_cls, g_add_column_cls, g_chunks_cls;
// Accessors for the four __slots__ of _ChunkIterator, bound in NB_MODULE right after that class is
// made and before anything can call chunks().
korvex::Slot g_chunk_seq, g_chunk_size, g_chunk_next, g_chunk_len;

void require_str(nb::handle obj, const char *name) { require_exact(obj, &PyUnicode_Type, name); }

// The int rule of the plain-class modules: ints unchanged, other numbers through
// int(), anything else a TypeError naming the argument.
nb::object int_argument(nb::handle obj, const char *name) {
    // Exact ints pass through unchanged; bool is not an exact int, so True takes the PyNumber_Long
    // path and becomes 1.
    PyObject *o = obj.ptr();
    if (PyLong_CheckExact(o))
        return nb::borrow(obj);
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    // The slot test comes before PyNumber_Long because that call would also parse text: str has
    // number methods (for % formatting) but none of these three, so "12" is refused here rather
    // than turned into 12.
    if (nm && (nm->nb_int || nm->nb_index || nm->nb_float)) {
        PyObject *r = PyNumber_Long(o);
        if (!r)
            raise_current();
        return nb::steal(r);
    }
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                 Py_TYPE(o)->tp_name);
}

// Whole-string match of ^[A-Za-z_][A-Za-z0-9_]*$ (no trailing-newline leniency).
bool is_identifier(nb::handle name) {
    PyObject *s = name.ptr();
    // A non-ASCII str can never match, and rejecting it first guarantees the one-byte data read
    // below is plain ASCII; callers must pass a str, which validate_identifier checks first.
    if (!PyUnicode_IS_ASCII(s))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The empty string fails, since the pattern needs one leading character.
    if (n == 0)
        return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(s);
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(p[0]))
        return false;
    // Example: "col_2" passes, "2col" fails on its first byte, "a-b" fails at the '-', and "a\n"
    // fails because '\n' is just another rejected byte.
    for (Py_ssize_t i = 1; i < n; ++i)
        if (!alpha(p[i]) && !(p[i] >= '0' && p[i] <= '9'))
            return false;
    return true;
}

void validate_identifier(nb::handle name) {
    require_str(name, "name");
    if (is_identifier(name))
        return;
    // A non-str has already raised TypeError in require_str; a str that fails the test raises
    // ValueError showing its repr and the pattern text.
    raise_format(PyExc_ValueError, "Invalid identifier %R: must match %s.", name.ptr(), kIdentifierPattern);
}

nb::str join(const char *sep, nb::handle items) {
    // PyUnicode_Join raises TypeError if any item is not a str; that error is passed on, so every
    // builder list must hold only str.
    PyObject *r = PyUnicode_Join(nb::str(sep).ptr(), items.ptr());
    if (!r)
        raise_current();
    return nb::steal<nb::str>(r);
}

void list_append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0)
        raise_current();
}

void list_extend(nb::handle list, nb::handle items) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    // Assigning to the empty slice at the end appends every item of any iterable in order, which
    // is how an args tuple of parameters goes onto a list.
    if (PyList_SetSlice(list.ptr(), n, n, items.ptr()) < 0)
        raise_current();
}

nb::list tuple_to_list(nb::handle t) {
    // Always a new list, so the builder's stored list stays separate from the caller's tuple or
    // list.
    PyObject *r = PySequence_List(t.ptr());
    if (!r)
        raise_current();
    return nb::steal<nb::list>(r);
}

// Concatenation of str objects (each must be a str).
nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle h : parts)
        items.append(h);
    return join("", items);
}

// "?" per value, joined by "," without blanks.
std::string placeholders(Py_ssize_t n) {
    std::string s;
    // Example: n = 3 reserves 5 chars and gives "?,?,?"; n = 0 gives "", so an empty values list
    // yields "col IN ()".
    s.reserve(n > 0 ? static_cast<size_t>(2 * n - 1) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i)
            s += ',';
        s += '?';
    }
    return s;
}

// ----------------------------------------------------------------- Query

void query_init(nb::handle self, nb::handle table, nb::handle alias) {
    require_str(table, "table");
    if (!alias.is_none())
        require_str(alias, "alias");
    nb::object from = nb::borrow(table);
    // An alias of None or "" leaves the bare table; table "docs" with alias "d" gives "docs d".
    if (!alias.is_none() && PyUnicode_GET_LENGTH(alias.ptr()) > 0)
        from = nb::str(table) + nb::str(" ") + nb::str(alias);
    nb::list select;
    // Defaults to SELECT *; select() replaces this whole list.
    select.append(nb::str("*"));
    self.attr("_from") = from;
    self.attr("_select") = select;
    self.attr("_joins") = nb::list();
    self.attr("_wheres") = nb::list();
    self.attr("_params") = nb::list();
    self.attr("_group_by") = nb::list();
    self.attr("_order_by") = nb::list();
    // None means no LIMIT clause; limit() stores an int here.
    self.attr("_limit") = nb::none();
}

nb::object query_where(nb::handle self, nb::handle condition, nb::args params) {
    require_str(condition, "condition");
    list_append(self.attr("_wheres"), condition);
    // Only WHERE conditions and LIMIT carry bound values, so appending in call order keeps _params
    // in the same order as the '?' marks in the built text.
    list_extend(self.attr("_params"), params);
    return nb::borrow(self);
}

nb::object query_where_in(nb::handle self, nb::handle column, nb::handle values) {
    require_str(column, "column");
    require_exact(values, &PyList_Type, "values");
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // The column is spliced as text, followed by one '?' per value.
    std::string cond = std::string(nb::str(column).c_str()) + " IN (" + placeholders(n) + ")";
    PyObject *c = PyUnicode_FromStringAndSize(cond.data(), static_cast<Py_ssize_t>(cond.size()));
    if (!c)
        raise_current();
    nb::object cobj = nb::steal(c);
    // The list is copied at call time so later edits to the caller's list do not change what gets
    // bound.
    nb::object copy = nb::steal(PyList_GetSlice(values.ptr(), 0, n));  // copied now: later edits stay out
    if (!copy.is_valid())
        raise_current();
    list_append(self.attr("_wheres"), cobj);
    list_extend(self.attr("_params"), copy);
    return nb::borrow(self);
}

nb::tuple query_build(nb::handle self) {
    nb::list clauses;
    // The fixed order of the appends below sets the clause order, whatever order the methods were
    // called in.
    clauses.append(nb::str("SELECT ") + join(", ", self.attr("_select")));
    clauses.append(nb::str("FROM ") + nb::str(self.attr("_from")));
    list_extend(clauses, self.attr("_joins"));
    nb::object wheres = self.attr("_wheres");
    // Each optional clause appears only when its list is non-empty, so a bare Query("t").build()
    // gives ("SELECT * FROM t", []).
    if (nb::len(wheres))
        clauses.append(nb::str("WHERE ") + join(" AND ", wheres));
    nb::object group_by = self.attr("_group_by");
    if (nb::len(group_by))
        clauses.append(nb::str("GROUP BY ") + join(", ", group_by));
    nb::object order_by = self.attr("_order_by");
    if (nb::len(order_by))
        clauses.append(nb::str("ORDER BY ") + join(", ", order_by));
    // A copy, so appending the limit does not change _params and build can be called more than
    // once with the same result.
    nb::list params = tuple_to_list(self.attr("_params"));
    nb::object limit = self.attr("_limit");
    if (!limit.is_none()) {
        // Example: Query("docs", "d").where("d.x = ?", 1).limit(5).build() returns ("SELECT * FROM
        // docs d WHERE d.x = ? LIMIT ?", [1, 5]).
        clauses.append(nb::str("LIMIT ?"));
        params.append(limit);
    }
    return nb::make_tuple(join(" ", clauses), params);
}

// ----------------------------------------------------------------- Update

void update_init(nb::handle self, nb::handle table) {
    require_str(table, "table");
    self.attr("_table") = table;
    self.attr("_set") = nb::list();
    self.attr("_wheres") = nb::list();
    self.attr("_params") = nb::list();
}

// `_params` is kept in placeholder order: the assignment values (one per entry
// of `_set`) come first, then the condition values, whatever the call order.
nb::object update_set(nb::handle self, nb::kwargs values) {
    // Python keeps keyword order, so the assignments, and their values, appear in the order the
    // keywords were given.
    nb::object set_list = self.attr("_set");
    nb::object params = self.attr("_params");
    for (auto [key, value] : values) {
        // The keyword name becomes column text verbatim; only the value is bound.
        nb::str assignment = cat({nb::str(key), nb::str(" = ?")});
        // Inserting at len(_set) puts each value after the earlier SET values but before every
        // WHERE value. Example: where("id = ?", 7) then set(a=1) makes _params [1, 7], matching
        // "SET a = ? WHERE id = ?".
        Py_ssize_t at = PyList_GET_SIZE(set_list.ptr());
        if (PyList_Insert(params.ptr(), at, value.ptr()) < 0)
            raise_current();
        list_append(set_list, assignment);
    }
    return nb::borrow(self);
}

nb::object update_where(nb::handle self, nb::handle condition, nb::args params) {
    require_str(condition, "condition");
    list_append(self.attr("_wheres"), condition);
    list_extend(self.attr("_params"), params);
    return nb::borrow(self);
}

nb::tuple update_build(nb::handle self) {
    nb::list clauses;
    clauses.append(nb::str("UPDATE ") + nb::str(self.attr("_table")));
    clauses.append(nb::str("SET ") + join(", ", self.attr("_set")));
    nb::object wheres = self.attr("_wheres");
    if (nb::len(wheres))
        clauses.append(nb::str("WHERE ") + join(" AND ", wheres));
    // The returned parameter list is the builder's own _params, not a copy, so later set or where
    // calls also change the list already handed out.
    return nb::make_tuple(join(" ", clauses), self.attr("_params"));
}

// ----------------------------------------------------------------- AddColumn

void add_column_init(nb::handle self, nb::handle table, nb::handle column) {
    require_str(table, "table");
    require_str(column, "column");
    self.attr("_table") = table;
    self.attr("_column") = column;
}

nb::str add_column_build(nb::handle self) {
    // Example: AddColumn("docs", "lang").build() gives "ALTER TABLE docs ADD COLUMN lang", with no
    // parameters.
    return cat({nb::str("ALTER TABLE "), nb::str(self.attr("_table")), nb::str(" ADD COLUMN "),
                nb::str(self.attr("_column"))});
}

// ----------------------------------------------------------------- chunks

// Clamps a Python int to Py_ssize_t (the range bounds only ever matter up to the
// list length).
Py_ssize_t clamp_ssize(nb::handle v) {
    int overflow = 0;
    // Values beyond long long report the overflow sign and are clamped below instead of raising; a
    // non-int raises here.
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred())
        raise_current();
    // Example: a size of 2**70 becomes PY_SSIZE_T_MAX, so one slice takes the whole rest of the
    // list.
    if (overflow > 0 || x > PY_SSIZE_T_MAX)
        return PY_SSIZE_T_MAX;
    if (overflow < 0 || x < -PY_SSIZE_T_MAX)
        return -PY_SSIZE_T_MAX;
    return static_cast<Py_ssize_t>(x);
}

nb::object chunks(nb::handle seq, nb::handle size) {
    // The size is converted before the list is checked, so a bad size raises first; the conversion
    // also accepts floats, and 2.9 becomes 2.
    nb::object n = int_argument(size, "size");
    require_exact(seq, &PyList_Type, "seq");
    // Allocated directly, without running __init__; _len stays unset, which marks the iterator as
    // not yet started.
    nb::object it = nb::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(g_chunks_cls.ptr()), 0));
    if (!it.is_valid())
        raise_current();
    g_chunk_seq.set(it, seq);
    g_chunk_size.set(it, n);
    g_chunk_next.set(it, nb::int_(0));
    return it;
}

nb::object chunks_next(nb::handle self) {
    korvex::require_self(self, g_chunks_cls, "__next__");
    PyObject *seq = g_chunk_seq.peek(self);
    // After close(), exhaustion or a zero-size error the list slot is cleared, so every later call
    // just stops.
    if (!seq || !PyList_Check(seq))
        throw nb::stop_iteration();
    Py_ssize_t size = clamp_ssize(g_chunk_size.get(self));
    Py_ssize_t i = clamp_ssize(g_chunk_next.get(self));
    if (!g_chunk_len.is_set(self)) {  // first step: the range is fixed from here on
        // A zero size raises only on the first next(), not in chunks(); the list is dropped first
        // so further calls stop instead of raising again.
        if (size == 0) {
            g_chunk_seq.set(self, nb::handle());
            raise_format(PyExc_ValueError, "range() arg 3 must not be zero");
        }
        // The length is recorded once; items appended later are never reached, and if the list
        // shrinks the slices come out short or empty.
        g_chunk_len.set(self, nb::int_(PyList_GET_SIZE(seq)));
    }
    Py_ssize_t len = clamp_ssize(g_chunk_len.get(self));
    // A negative size, like range(0, len, negative), yields nothing.
    if (size < 0 || i >= len) {
        g_chunk_seq.set(self, nb::handle());  // finished: drop the list
        throw nb::stop_iteration();
    }
    // Guards i + size against overflow when size was clamped to the maximum.
    Py_ssize_t end = (i > PY_SSIZE_T_MAX - size) ? PY_SSIZE_T_MAX : i + size;
    // Example: 5 items, size 2 give [0:2], [2:4], then [4:6], which holds the one last item; next
    // i is 6 >= 5, so iteration stops.
    nb::object piece = nb::steal(PyList_GetSlice(seq, i, end));
    if (!piece.is_valid())
        raise_current();
    g_chunk_next.set(self, nb::int_(end));
    return piece;
}

}  // namespace

NB_MODULE(_sql, m) {
    // Held from the first line to the end of module setup.
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    m.doc() =
        "SQL building blocks of the metadata filter store.\n\n"
        "The builders splice every text argument verbatim (table names, aliases, column\n"
        "lists, join targets and conditions, WHERE conditions, the column of an IN list and\n"
        "the keywords given to Update.set) and bind only values, one '?' each. Identifiers\n"
        "cannot be bound, so every identifier that comes from caller-supplied strings must\n"
        "pass validate_identifier before it reaches a builder; the builders validate nothing.\n"
        "Clause order is fixed: SELECT, FROM, JOIN, WHERE, GROUP BY, ORDER BY, LIMIT.";

    // Exported as a module constant.
    m.attr("SQL_CHUNK") = nb::int_(500);
    // Compiled from the same pattern text that is_identifier checks by hand and the ValueError
    // message shows.
    m.attr("_IDENTIFIER_RE") = korvex::import_module("re").attr("compile")(kIdentifierPattern);

    // Arguments accept None at the binding layer so the function body does the type checks and
    // raises its own messages.
    m.def("chunks", &chunks, nb::arg("seq").none(), nb::arg("size").none(),
          "Yield consecutive slices of `seq` (a list) of `size` items, lazily.");
    m.def(
        "validate_identifier", [](nb::handle name) { validate_identifier(name); }, nb::arg("name").none(),
        "Return None if the whole of `name` is a bare SQL identifier (^[A-Za-z_][A-Za-z0-9_]*$),\n"
        "else raise ValueError. Call it on every caller-supplied name before splicing it\n"
        "into SQL text: the statement builders validate nothing.");

    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "Builder of one SELECT statement.\n\n"
            "Every text argument is spliced verbatim (trusted SQL); only `where` parameters\n"
            "and the limit are bound. Clauses always come out in the order SELECT, FROM,\n"
            "JOIN, WHERE, GROUP BY, ORDER BY, LIMIT, whatever the call order. Validate any\n"
            "caller-supplied identifier with validate_identifier first.");
        ns["__init__"] = plain_method("__init__", &query_init, nb::arg("table").none(), nb::arg("alias").none() = nb::none());
        ns["select"] = plain_method("select", [](nb::handle self, nb::args columns) {
            // Replaces the column list instead of adding to it; the columns are spliced verbatim.
            self.attr("_select") = tuple_to_list(columns);
            return nb::borrow(self);
        });
        ns["join"] = plain_method(
            "join",
            [](nb::handle self, nb::handle table, nb::handle on) {
                require_str(table, "table");
                require_str(on, "on");
                // Example: join("tags t", "t.doc = d.id") appends "JOIN tags t ON t.doc = d.id";
                // joins accumulate in call order.
                list_append(self.attr("_joins"), nb::str("JOIN ") + nb::str(table) + nb::str(" ON ") + nb::str(on));
                return nb::borrow(self);
            },
            nb::arg("table").none(), nb::arg("on").none());
        ns["where"] = plain_method("where", &query_where, nb::arg("condition").none(), nb::arg("params").none(),
                                   "Add a trusted SQL condition (ANDed with the others) and the values for its\n"
                                   "'?' marks, in order. The condition is inserted verbatim, without added\n"
                                   "parentheses: never build it from caller-supplied text.");
        ns["where_in"] = plain_method("where_in", &query_where_in, nb::arg("column").none(), nb::arg("values").none());
        ns["group_by"] = plain_method("group_by", [](nb::handle self, nb::args columns) {
            // group_by and order_by replace their lists on each call, unlike where and join, which
            // accumulate.
            self.attr("_group_by") = tuple_to_list(columns);
            return nb::borrow(self);
        });
        ns["order_by"] = plain_method("order_by", [](nb::handle self, nb::args columns) {
            self.attr("_order_by") = tuple_to_list(columns);
            return nb::borrow(self);
        });
        ns["limit"] = plain_method(
            "limit",
            [](nb::handle self, nb::handle n) {
                // The same int rule as chunks(): a float is truncated, a str is refused.
                self.attr("_limit") = int_argument(n, "n");
                return nb::borrow(self);
            },
            nb::arg("n").none());
        ns["build"] = plain_method("build", &query_build);
        nb::object cls = korvex::make_plain_class(kModule, "Query", nb::tuple(), ns);
        m.attr("Query") = cls;
        // release() hands the reference to the global, so the class stays alive after ns and cls
        // go out of scope.
        g_query_cls = cls.release();
    }
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "Builder of one UPDATE ... SET ... WHERE statement.\n\n"
            "The keywords given to `set` are spliced as column names and must be validated\n"
            "identifiers; values are bound. The text always puts SET before WHERE, and the\n"
            "parameters come back in the same order whatever the call order.");
        ns["__init__"] = plain_method("__init__", &update_init, nb::arg("table").none());
        // Takes keywords only; each keyword becomes one "name = ?" entry.
        ns["set"] = plain_method("set", &update_set);
        ns["where"] = plain_method("where", &update_where, nb::arg("condition").none(), nb::arg("params").none());
        ns["build"] = plain_method("build", &update_build);
        nb::object cls = korvex::make_plain_class(kModule, "Update", nb::tuple(), ns);
        m.attr("Update") = cls;
        g_update_cls = cls.release();
    }
    {
        nb::dict ns;
        ns["__doc__"] = nb::str(
            "Builder of one ALTER TABLE ... ADD COLUMN statement (no declared type).\n\n"
            "DDL binds nothing: the column name must have passed validate_identifier.");
        ns["__init__"] = plain_method("__init__", &add_column_init, nb::arg("table").none(), nb::arg("column").none());
        ns["build"] = plain_method("build", &add_column_build);
        nb::object cls = korvex::make_plain_class(kModule, "AddColumn", nb::tuple(), ns);
        m.attr("AddColumn") = cls;
        g_add_column_cls = cls.release();
    }
    {
        nb::dict ns;
        ns["__doc__"] = nb::str("Lazy iterator over consecutive slices of a list (made by chunks()).");
        nb::list slots;
        for (const char *s : {"_seq", "_size", "_next", "_len"})
            slots.append(nb::str(s));
        // Fixed slots give the four attributes that the Slot accessors below are bound to.
        ns["__slots__"] = nb::tuple(slots);
        ns["__iter__"] = plain_method("__iter__", [](nb::handle self) {
            korvex::require_self(self, g_chunks_cls, "__iter__");
            return nb::borrow(self);
        });
        ns["__next__"] = plain_method("__next__", &chunks_next);
        // Closing only drops the list; the next call to __next__ then raises StopIteration.
        ns["close"] = plain_method("close", [](nb::handle self) {
            korvex::require_self(self, g_chunks_cls, "close");
            g_chunk_seq.set(self, nb::handle());
        });
        nb::object cls = korvex::make_plain_class(kModule, "_ChunkIterator", nb::tuple(), ns);
        // Slots must be looked up on the class object before release() gives up the local
        // reference.
        g_chunk_seq = korvex::Slot(cls, "_seq");
        g_chunk_size = korvex::Slot(cls, "_size");
        g_chunk_next = korvex::Slot(cls, "_next");
        g_chunk_len = korvex::Slot(cls, "_len");
        g_chunks_cls = cls.release();
    }
    // Must run after every def above so that all of them are covered.
    korvex::account_calls(m);  // last: every function and method is defined
}
