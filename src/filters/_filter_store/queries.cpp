// Queries: the schema, candidate positions for a filter and roles (with their
// cache and the authorizer they run under), and the read accessors.
#include <string>
#include <vector>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/frozen.hpp"
#include "korvex/sql_values.hpp"

using namespace nb::literals;

namespace korvex {
namespace filter_store {

// ---------------------------------------------------------------------------
// Candidate positions

nb::object schema_impl(nb::handle self) {
    nb::object cur = conn_of(self).attr("cursor")();
    nb::set scalar;
    for (nb::handle row : fetchall(cur, "PRAGMA table_info(metadata)"))
        scalar.add(row[1]);
    scalar.discard(nb::str("position"));
    nb::set multi;
    // A key that only deleted documents held is no longer one.
    const char *keys = orphan_count(self) == 0
                           ? "SELECT DISTINCT key FROM metadata_multi"
                           : "SELECT k.key FROM (SELECT DISTINCT key FROM metadata_multi) k WHERE EXISTS "
                             "(SELECT 1 FROM metadata_multi x JOIN docs d ON d.position = x.position "
                             "WHERE x.key = k.key)";
    for (nb::handle row : fetchall(cur, keys))
        multi.add(row[0]);
    return nb::make_tuple(scalar, multi);
}

nb::object as_filter_tree(nb::handle self, nb::handle filter) {
    if (filter.is_none())
        return nb::none();
    nb::object sch = self.attr("schema")();
    nb::object scalar = sch[0], multi = sch[1];
    if (PyObject_IsInstance(filter.ptr(), G("MetadataFilter").ptr()) == 1) {
        nb::set lower;
        for (nb::handle c : scalar)
            lower.add(c.attr("lower")());
        nb::list unknown;
        for (nb::handle c : filter.attr("scalar_columns")())
            if (!lower.contains(c.attr("lower")()))
                unknown.append(c);
        if (unknown.size() != 0) {
            unknown.sort();
            nb::str msg = nb::str("Unknown column(s) {} in filter.").format(nb::repr(unknown));
            PyErr_SetObject(G("FilterError").ptr(), msg.ptr());
            korvex::raise_current();
        }
        return nb::borrow(filter);
    }
    return G("compile_filter")(filter, scalar, multi, "owner"_a = self);
}

namespace {

// A chain's SQL taken once: its text as an exact str and its values as the
// store binds them (korvex::sql_bound_value), in a 2-tuple. The key, the size
// checks and the statement all read this one pair, so no method of the chain,
// of its text or of its values runs between what is checked and what is run.
nb::object take_sql(nb::handle tree) {
    nb::object rendered = tree.attr("to_sql")();
    nb::object pair = nb::steal(PySequence_Tuple(rendered.ptr()));
    if (!pair.is_valid())
        korvex::raise_current();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_format(PyExc_TypeError, "A filter's to_sql() must give a pair (text, values), got %zd items",
                     PyTuple_GET_SIZE(pair.ptr()));
    nb::handle raw = PyTuple_GET_ITEM(pair.ptr(), 0);
    if (!PyUnicode_Check(raw.ptr()))
        raise_format(PyExc_TypeError, "A filter's to_sql() must give its SQL text as str, got %.200s",
                     korvex::tp_name_of(raw));
    nb::object text = nb::steal(PyUnicode_FromObject(raw.ptr()));  // the characters, not __str__
    if (!text.is_valid())
        korvex::raise_current();
    nb::object given = nb::steal(PySequence_List(PyTuple_GET_ITEM(pair.ptr(), 1)));
    if (!given.is_valid())
        korvex::raise_current();
    nb::list values;
    for (nb::handle v : nb::borrow<nb::list>(given))
        values.append(korvex::sql_bound_value(v));
    return nb::make_tuple(text, nb::tuple(values));
}

// The pair `positions` keyed a chain under, for the query of the same call.
// One frame per call on the calling thread; frames stack when a filter's own
// code re-enters `positions`.
struct RenderedFrame {
    PyObject *filter;  // the caller holds it for the length of the call
    nb::object rendered;
    RenderedFrame *outer;
};
thread_local RenderedFrame *t_rendered = nullptr;

class PinRendered {
public:
    PinRendered(nb::handle filter, nb::object rendered) : frame_{filter.ptr(), std::move(rendered), t_rendered} {
        t_rendered = &frame_;
    }
    ~PinRendered() { t_rendered = frame_.outer; }
    PinRendered(const PinRendered &) = delete;
    PinRendered &operator=(const PinRendered &) = delete;

private:
    RenderedFrame frame_;
};

nb::object rendered_sql(nb::handle tree) {
    for (RenderedFrame *f = t_rendered; f; f = f->outer)
        if (f->filter == tree.ptr() && f->rendered.is_valid())
            return f->rendered;
    return take_sql(tree);
}

// The roles as bound: a list of exact str, each once (in order of first
// appearance), or None. Roles are granted as str only, so anything else is a
// caller's mistake, refused before it can reach the cache key (where mixed types
// cannot be sorted) or the statement. A role named twice binds once, so what a
// call binds is what its cache key (the distinct roles) says, and a list that
// repeats one role is never refused for its length when the same roles once are
// answered from the cache.
nb::object checked_roles(nb::handle roles) {
    if (roles.is_none())
        return nb::none();
    nb::object copy = nb::steal(PySequence_List(roles.ptr()));
    if (!copy.is_valid())
        korvex::raise_current();
    nb::list out;
    nb::set seen;
    Py_ssize_t i = 0;
    for (nb::handle r : nb::borrow<nb::list>(copy)) {
        if (!PyUnicode_Check(r.ptr()))
            raise_format(PyExc_TypeError, "Role names must be str, got %.200s in roles[%zd]", korvex::tp_name_of(r),
                         i);
        nb::object exact = nb::steal(PyUnicode_FromObject(r.ptr()));
        if (!exact.is_valid())
            korvex::raise_current();
        if (!PyUnicode_AsUTF8AndSize(exact.ptr(), nullptr)) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
                korvex::raise_current();
            PyErr_Clear();  // no UTF-8 form, so never granted: named here, not by the binder
            raise_format(PyExc_ValueError, "roles[%zd] is not valid Unicode text (it holds a lone surrogate): %R", i,
                         exact.ptr());
        }
        const Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
        if (PySet_Add(seen.ptr(), exact.ptr()) < 0)
            korvex::raise_current();
        if (PySet_GET_SIZE(seen.ptr()) != before)
            out.append(exact);
        ++i;
    }
    return out;
}

// Positions granted to any of `roles`, ascending, by statements of the store's
// own text: no filter text reaches them.
nb::object granted_positions(nb::handle self, nb::handle roles) {
    nb::object cur = conn_of(self).attr("cursor")();
    nb::list rows;
    for (nb::handle chunk : G("chunks")(roles, G("SQL_CHUNK"))) {
        nb::object built = build(G("Query")("doc_access")
                                     .attr("select")("DISTINCT position")
                                     .attr("where_in")("role", chunk)
                                     .attr("order_by")("position"));
        nb::object got = fetchall(cur, built[0], built[1]);
        if (PyList_SetSlice(rows.ptr(), PyList_GET_SIZE(rows.ptr()), PyList_GET_SIZE(rows.ptr()), got.ptr()) < 0)
            korvex::raise_current();
    }
    return drop_orphans(self, unique_positions(rows));
}

}  // namespace

// One statement per SQL_CHUNK roles (granted_positions), so no role list meets
// SQLite's limit on bound values. The roles are read as positions reads them:
// exact str copies, so a subclass cannot be checked as one role and bind (through
// its __conform__) as another.
nb::object filter_by_roles_impl(nb::handle self, nb::handle roles) {
    require_list(roles, "roles");
    return to_visible(self, granted_positions(self, checked_roles(roles)));
}

namespace {

// Whether a condition on `column` (not multi-valued), as the renderer writes
// it, may read the position column: a builtin whose expression names it
// (`m.position`), or a column the renderer quotes (m."name") whose name SQLite
// would take for the row id that `position` aliases, or for `position` itself
// (names match without regard to case). Any other name reads only its own
// column, whatever it holds or resembles (`android`, `job_position`).
bool column_reads_position(nb::handle tree_module, nb::handle column) {
    if (!PyUnicode_CheckExact(column.ptr()))
        return true;  // refused when it renders: nothing is known of it
    nb::object lower = column.attr("lower")();
    nb::object builtins = tree_module.attr("BUILTIN_COLUMNS");
    PyObject *expr = PyObject_GetItem(builtins.ptr(), lower.ptr());
    if (expr) {
        nb::object held = nb::steal(expr);
        if (!PyUnicode_Check(expr))
            return true;
        // The renderer splices a builtin's expression as it stands: read it as
        // text, the way a chain's own SQL would be read.
        std::string text = nb::cast<std::string>(nb::str(held));
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return text.find("position") != std::string::npos || text.find("oid") != std::string::npos ||
               text.find('*') != std::string::npos;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        korvex::raise_current();
    PyErr_Clear();
    for (const char *name : {"position", "rowid", "oid", "_rowid_"})
        if (lower.equal(nb::str(name)))
            return true;
    return false;
}

// True when the chain's SQL is the filter-expression module's own rendering:
// the chain is exactly a MetadataFilter and every node of its tree exactly one
// of that module's node classes, so its text is made of fixed words, checked
// column names and "?" marks only. Any other text (a subclass's to_sql, a node
// class of the caller's) gets the role check of a separate statement.
// `reads_position` then says whether some condition of the tree reads the
// position column (see column_reads_position); a multi-valued condition ties
// its subquery to the row by keys on both sides and reads none.
bool rendered_by_the_filter_module(nb::handle tree, bool &reads_position) {
    reads_position = false;
    if (Py_TYPE(tree.ptr()) != reinterpret_cast<PyTypeObject *>(G("MetadataFilter").ptr()))
        return false;
    nb::module_ mod = korvex::import_module("korvex_engine._filter_tree");
    PyObject *cond = mod.attr("_Condition").ptr(), *constant = mod.attr("_Constant").ptr();
    PyObject *and_ = mod.attr("_And").ptr(), *or_ = mod.attr("_Or").ptr(), *not_ = mod.attr("_Not").ptr();
    std::vector<nb::object> stack;
    stack.push_back(nb::getattr(tree, "_node", nb::none()));
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()));
        if (node.is_none() || type == constant)
            continue;
        if (type == cond) {
            // A slot left unset (a node restored without its constructor) reads
            // as None: such a node is refused when it renders.
            if (!reads_position && !korvex::truthy(nb::getattr(node, "multi", nb::none())) &&
                column_reads_position(mod, nb::getattr(node, "column", nb::none())))
                reads_position = true;
        } else if (type == not_) {
            stack.push_back(node.attr("part"));
        } else if (type == and_ || type == or_) {
            nb::object parts = node.attr("parts");
            if (!PyTuple_CheckExact(parts.ptr()))
                return false;
            for (nb::handle p : nb::borrow<nb::tuple>(parts))
                stack.push_back(nb::borrow(p));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

nb::object query_positions(nb::handle self, nb::handle filter, nb::handle roles) {
    nb::object role_list = checked_roles(roles);
    const int64_t n_roles = role_list.is_none() ? 0 : static_cast<int64_t>(nb::len(role_list));
    nb::object conn = conn_of(self);
    refuse_values(n_roles, variable_limit(conn));
    nb::object tree = self.attr("_as_filter_tree")(filter);
    nb::object q = G("Query")("metadata", "m")
                       .attr("select")("m.position")
                       .attr("join")("docs d", "d.position = m.position");
    nb::list params = nb::borrow<nb::list>(q.attr("_params"));
    bool names_position = false;
    const bool own_text = tree.is_none() || rendered_by_the_filter_module(tree, names_position);
    if (!tree.is_none()) {
        const TreeCost cost = check_tree(conn, tree, n_roles);  // before it renders
        nb::object rendered = rendered_sql(tree);
        nb::handle text = PyTuple_GET_ITEM(rendered.ptr(), 0);
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8)
            korvex::raise_current();
        const SqlScan scan = scan_sql(std::string(utf8, static_cast<size_t>(size)));
        if (!scan.self_contained) {
            PyErr_SetString(G("FilterError").ptr(),
                            "A filter's SQL must be one self-contained expression: balanced brackets, "
                            "closed quotes, no comments and no ';'.");
            korvex::raise_current();
        }
        check_filter_size(conn, cost, scan, PyTuple_GET_SIZE(PyTuple_GET_ITEM(rendered.ptr(), 1)), n_roles);
        // A condition on the position column compares what the rows hold: the
        // rows are moved to their visible positions first. Whether the store's
        // own rendering reads it is known from the tree's conditions, never from
        // the text, where column names and values may hold the same letters.
        // Text the store did not render may read the column without naming it
        // (`SELECT *`), so it always sees visible positions.
        if (!keys_are_visible(self) && (!own_text || names_position))
            renumber_rows(self);
        // Nor does it know to reach the other tables through `docs`: the rows
        // deleted documents left there go first.
        if (!own_text)
            purge_orphans(self);
        // Bracketed, so nothing in the filter's text can bind looser than the
        // role condition ANDed after it.
        nb::object bracketed = nb::steal(PyUnicode_FromFormat("(%U)", text.ptr()));
        if (!bracketed.is_valid())
            korvex::raise_current();
        q.attr("where")(bracketed);
        nb::handle values = PyTuple_GET_ITEM(rendered.ptr(), 1);
        if (PyList_SetSlice(params.ptr(), PyList_GET_SIZE(params.ptr()), PyList_GET_SIZE(params.ptr()),
                            values.ptr()) < 0)
            korvex::raise_current();
    }
    if (!role_list.is_none()) {
        const size_t n = nb::len(role_list);
        if (n == 0)
            return G("np").attr("empty")(0, "dtype"_a = G("np").attr("int64"));
        std::string cond = "m.position IN (SELECT position FROM doc_access WHERE role IN (";
        for (size_t i = 0; i < n; ++i)
            cond += i ? ",?" : "?";
        cond += "))";
        q.attr("where")(nb::str(cond.c_str()));
        if (PyList_SetSlice(params.ptr(), PyList_GET_SIZE(params.ptr()), PyList_GET_SIZE(params.ptr()),
                            role_list.ptr()) < 0)
            korvex::raise_current();
    }
    q.attr("order_by")("m.position");
    nb::object built = build(q);
    nb::object found = unique_positions(run_position_query(conn_of(self), built[0], built[1]));
    if (role_list.is_none() || own_text)
        return to_visible(self, found);
    // For text the store did not render, the role condition above narrows the
    // query and this guarantees it: whatever that text does to its own
    // statement, only positions that the store's own role statement grants
    // come back.
    return to_visible(self,
                      G("np").attr("intersect1d")(found, granted_positions(self, role_list), "assume_unique"_a = true));
}

namespace {

// The filter part of a cache key for a chain: what the position query will run,
// ("chain", SQL text, bound values, their types), from the one pair kept in
// `rendered` for the query. A chain's own cache_key() is not trusted to describe
// its SQL (a subclass may claim another filter's key); it only lets a subclass
// decline caching with None. 1 and 1.0 hash and compare equal although SQLite
// treats them apart (text affinity stores '1' and '1.0'), and so do 0.0 and
// -0.0, hence the types and the float's repr.
nb::object chain_key(nb::handle filter, nb::object &rendered) {
    if (Py_TYPE(filter.ptr()) != reinterpret_cast<PyTypeObject *>(G("MetadataFilter").ptr()) &&
        G("filter_cache_key")(filter).is_none())
        return nb::none();
    rendered = take_sql(filter);
    nb::list parts;
    for (nb::handle p : nb::borrow<nb::tuple>(PyTuple_GET_ITEM(rendered.ptr(), 1))) {
        nb::handle type = reinterpret_cast<PyObject *>(Py_TYPE(p.ptr()));
        if (PyFloat_CheckExact(p.ptr()))
            parts.append(nb::make_tuple(type, nb::repr(p)));
        else if (p.is_none() || PyLong_CheckExact(p.ptr()) || PyUnicode_CheckExact(p.ptr()) ||
                 PyBytes_CheckExact(p.ptr()))
            parts.append(nb::make_tuple(type, p));
        else
            return nb::none();  // a value SQLite cannot bind: run without the cache (the query refuses it)
    }
    return nb::make_tuple("chain", nb::borrow(PyTuple_GET_ITEM(rendered.ptr(), 0)), nb::tuple(parts));
}

// The filter part of the key, and the filter the query compiles: for a str or a
// dict, one exact copy that both read (a subclass's strip(), items() or
// __iter__ cannot make the key describe another filter than the one compiled).
nb::object filter_key(nb::handle filter, nb::object &rendered, nb::object &compiled) {
    compiled = nb::borrow(filter);
    if (filter.is_none())
        return nb::make_tuple("none");
    if (PyObject_IsInstance(filter.ptr(), G("MetadataFilter").ptr()) == 1)
        return chain_key(filter, rendered);
    if (PyErr_Occurred())
        korvex::raise_current();
    if (PyUnicode_Check(filter.ptr())) {
        compiled = nb::steal(PyUnicode_FromObject(filter.ptr()));
        if (!compiled.is_valid())
            korvex::raise_current();
    } else if (PyDict_Check(filter.ptr())) {
        nb::object plain = G("_plain_filter")(filter);
        if (plain.is_none())
            return nb::none();
        compiled = plain;
        // JSON with every character as itself: the ASCII escapes of the default
        // form write a character beyond the BMP and the two lone surrogates that
        // spell it alike, and only the first is a filter value.
        nb::dict kw;
        kw["sort_keys"] = nb::bool_(true);
        kw["ensure_ascii"] = nb::bool_(false);
        return nb::make_tuple("dict", G("json").attr("dumps")(compiled, **kw));
    }
    return G("filter_cache_key")(compiled);
}

// Holds a threading lock for one scope.
class Held {
public:
    explicit Held(nb::handle lock) : lock_(nb::borrow(lock)) {
        if (lock_.is_valid() && !lock_.is_none())
            korvex::acquire_quietly(lock_, HELD_AT_EXIT);
    }
    ~Held() {
        if (lock_.is_valid() && !lock_.is_none()) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
            Py_XDECREF(r);
            if (!r)
                PyErr_WriteUnraisable(lock_.ptr());
            PyErr_Restore(type, value, tb);
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    nb::object lock_;
};

}  // namespace

namespace {

// The answer made read-only for good: an int64 array is copied into a frozen
// one (korvex/frozen.hpp), which no caller can make writable again, so searches
// may keep what they derive from it while it lives; anything else a subclass's
// query gives only has its write flag cleared.
nb::object read_only(nb::handle result) {
    if (Py_TYPE(result.ptr()) == reinterpret_cast<PyTypeObject *>(G("np").attr("ndarray").ptr()) &&
        nb::cast<int>(result.attr("ndim")) == 1 &&
        korvex::truthy(result.attr("dtype").attr("__eq__")(G("np").attr("int64"))))
        return korvex::frozen_copy(G("np").attr("ascontiguousarray")(result));
    result.attr("setflags")("write"_a = false);
    return nb::borrow(result);
}

}  // namespace

nb::object cache_lock_of(nb::handle self) { return nb::getattr(self, "_cache_lock", nb::none()); }

// Runs without the store's lock until the cache misses: the key is computed
// and a hit answered under the cache's own short lock, so a hit never waits
// behind a running query. A miss takes the store's lock for the query and
// stores its result before letting go of it, so a write (which empties the
// cache under the store's lock) can never be followed by a result computed
// before it.
nb::object positions_impl(nb::handle self, nb::handle filter, nb::handle roles) {
    korvex::check_list_arg(roles, "roles");
    nb::object role_list = checked_roles(roles);
    nb::object key = nb::none();
    nb::object rendered, compiled;
    // A chain is weighed (and its depth bounded) before it renders for its key.
    if (PyObject_IsInstance(filter.ptr(), G("MetadataFilter").ptr()) == 1)
        check_tree(conn_of(self), filter, role_list.is_none() ? 0 : static_cast<int64_t>(nb::len(role_list)));
    if (PyErr_Occurred())
        korvex::raise_current();
    nb::object fpart = filter_key(filter, rendered, compiled);
    if (!fpart.is_none()) {
        nb::object rpart = nb::none();
        if (!role_list.is_none()) {
            nb::list distinct = nb::list(nb::set(role_list));
            distinct.sort();
            rpart = nb::tuple(distinct);
        }
        key = nb::make_tuple(fpart, rpart);
    }
    // A cached answer is given only to a filter a compile would accept: what a
    // compile refuses in the filter alone is refused before the cache is read.
    if (!key.is_none())
        G("_check_filter_input")(compiled);
    nb::object cache = self.attr("_cache");
    nb::object cache_lock = cache_lock_of(self);
    // The bounds a compile reads at each use. The cache holds answers given under
    // one set of them and is emptied when they change, so an answer cached under
    // other bounds never goes to a filter that these would refuse.
    nb::object bounds;
    if (!key.is_none()) {
        nb::object parser = korvex::import_module("korvex_engine._filter_parser");
        bounds = nb::make_tuple(korvex::to_index(parser.attr("_MAX_FILTER_CONDITIONS")),
                                korvex::to_index(parser.attr("_MAX_FILTER_TEXT")),
                                korvex::to_index(parser.attr("_MAX_FILTER_VALUES")));
    }
    // Called with the cache's lock held.
    auto same_bounds = [&]() { return nb::getattr(self, "_cache_bounds", nb::none()).equal(bounds); };
    auto cached = [&]() -> nb::object {
        Held held(cache_lock);
        if (!same_bounds()) {
            cache.attr("clear")();
            nb::setattr(self, "_cache_bounds", bounds);
        }
        nb::object hit = cache.attr("get")(key);
        if (hit.is_none())
            return hit;
        // Every caller gets this very array, and any of them may have changed
        // its dtype, shape, strides, flags or memory since: one no longer as it
        // was made is dropped and answered afresh.
        if (!korvex::is_intact_frozen(hit)) {
            cache.attr("pop")(key, nb::none());
            return nb::none();
        }
        cache.attr("move_to_end")(key);
        return hit;
    };
    if (!key.is_none()) {
        nb::object hit = cached();
        if (!hit.is_none())
            return hit;
    }
    Held store_lock(self.attr("_lock"));
    if (!key.is_none()) {
        // Another caller may have answered the same key while this one waited:
        // equal calls between two writes get the very same array.
        nb::object hit = cached();
        if (!hit.is_none())
            return hit;
    }
    nb::object result;
    {
        PinRendered pin(compiled, rendered);
        result = self.attr("_query_positions")(compiled, role_list);
    }
    result = read_only(result);
    // Only a frozen answer is kept: nothing a caller does to it reaches the next
    // caller unnoticed (a subclass's answer of another kind is given uncached).
    if (!key.is_none() && korvex::is_intact_frozen(result)) {
        Held held(cache_lock);
        if (!same_bounds())
            return result;  // the bounds changed while it ran: not kept under the new ones
        cache[key] = result;
        nb::object limit = G("_CACHE_SIZE");
        if (nb::int_(nb::len(cache)) > limit)
            cache.attr("popitem")("last"_a = false);
    }
    return result;
}

nb::object filter_authorizer(nb::handle action, nb::handle arg1, nb::handle arg2, nb::handle, nb::handle) {
    nb::object sqlite3 = G("sqlite3");
    auto is_action = [&](const char *code) { return action.equal(sqlite3.attr(code)); };
    auto allowed_if = [&](const char *names, nb::handle name, bool error_is_absent) {
        int member = PySequence_Contains(G(names).ptr(), name.ptr());
        if (member < 0 && error_is_absent) {
            PyErr_Clear();  // an unhashable name is simply not one of ours
            member = 0;
        }
        if (member < 0)
            korvex::raise_current();
        return sqlite3.attr(member ? "SQLITE_OK" : "SQLITE_DENY");
    };
    if (is_action("SQLITE_SELECT"))
        return sqlite3.attr("SQLITE_OK");
    if (is_action("SQLITE_READ"))
        return allowed_if("_AUTHORIZED_TABLES", arg1, true);
    if (is_action("SQLITE_FUNCTION")) {
        nb::object name = (arg2.is_none() || !korvex::truthy(arg2)) ? nb::str("") : arg2.attr("lower")();
        return allowed_if("_AUTHORIZED_FUNCTIONS", name, false);
    }
    return sqlite3.attr("SQLITE_DENY");
}

// ---------------------------------------------------------------------------
// Accessors and chain starters

nb::object size_impl(nb::handle self) {
    nb::object rows = conn_of(self).attr("execute")("SELECT COUNT(*) FROM metadata").attr("fetchone")()[0];
    const size_t orphans = orphan_count(self);
    return orphans == 0 ? rows : rows - nb::int_(orphans);
}

nb::object ids_impl(nb::handle self) {
    nb::list out;
    for (nb::handle row : conn_of(self).attr("execute")("SELECT id FROM docs ORDER BY position").attr("fetchall")())
        out.append(row[0]);
    return out;
}

nb::object chain(nb::handle self) { return G("MetadataFilter")(self); }

}  // namespace filter_store
}  // namespace korvex
