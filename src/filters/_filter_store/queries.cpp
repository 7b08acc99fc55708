// Queries: the schema, candidate positions for a filter and roles (with their
// cache and the authorizer they run under), and the read accessors.
#include <string>

#include "internal.hpp"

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
    for (nb::handle row : fetchall(cur, "SELECT DISTINCT key FROM metadata_multi"))
        multi.add(row[0]);
    return nb::make_tuple(scalar, multi);
}

nb::object filter_by_roles_impl(nb::handle self, nb::handle roles) {
    require_list(roles, "roles");
    nb::object q = G("Query")("doc_access")
                       .attr("select")("DISTINCT position")
                       .attr("where_in")("role", roles)
                       .attr("order_by")("position");
    nb::object built = build(q);
    nb::object rows = fetchall(conn_of(self).attr("cursor")(), built[0], built[1]);
    return unique_positions(rows);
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

// A chain's SQL as `positions` keyed it. The position query runs exactly this
// pair instead of rendering the chain again, so a result is always cached under
// the SQL that produced it. One frame per call on the calling thread; frames
// stack when a filter's own code re-enters `positions`.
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
        if (f->filter == tree.ptr())
            return f->rendered;
    return tree.attr("to_sql")();
}

}  // namespace

nb::object query_positions(nb::handle self, nb::handle filter, nb::handle roles) {
    nb::object tree = self.attr("_as_filter_tree")(filter);
    nb::object q = G("Query")("metadata", "m")
                       .attr("select")("m.position")
                       .attr("join")("docs d", "d.position = m.position");
    if (!tree.is_none()) {
        nb::object rendered = rendered_sql(tree);
        nb::object raw = rendered[0];
        if (!PyUnicode_Check(raw.ptr()))
            raise_format(PyExc_TypeError, "A filter's to_sql() must give its SQL text as str, got %.200s",
                         korvex::tp_name_of(raw));
        const SqlScan scan = scan_sql(text_of(raw));
        if (!scan.self_contained) {
            PyErr_SetString(G("FilterError").ptr(),
                            "A filter's SQL must be one self-contained expression: balanced brackets, "
                            "closed quotes, no comments and no ';'.");
            korvex::raise_current();
        }
        check_filter_size(tree, scan);
        // Bracketed, so nothing in the filter's text can bind looser than the
        // role condition ANDed after it.
        nb::str text = nb::str("({})").format(raw);
        nb::list call_args;
        call_args.append(text);
        for (nb::handle p : rendered[1])
            call_args.append(p);
        q.attr("where")(*nb::tuple(call_args));
    }
    if (!roles.is_none()) {
        nb::list role_list = nb::list(roles);
        if (role_list.size() == 0)
            return G("np").attr("empty")(0, "dtype"_a = G("np").attr("int64"));
        std::string cond = "m.position IN (SELECT position FROM doc_access WHERE role IN (";
        for (size_t i = 0; i < role_list.size(); ++i)
            cond += i ? ",?" : "?";
        cond += "))";
        nb::list call_args;
        call_args.append(nb::str(cond.c_str()));
        for (nb::handle r : role_list)
            call_args.append(r);
        q.attr("where")(*nb::tuple(call_args));
    }
    q.attr("order_by")("m.position");
    nb::object built = build(q);
    return unique_positions(run_position_query(conn_of(self), built[0], built[1]));
}

// The filter part of a cache key for a chain: what the position query will run,
// ("chain", SQL text, bound values, their types), from one rendering that is
// kept in `rendered` for the query. A chain's own cache_key() is not trusted to
// describe its SQL (a subclass may claim another filter's key); it only lets a
// subclass decline caching with None. 1, 1.0 and True hash and compare equal
// although SQLite treats them apart (text affinity stores '1' and '1.0'), hence
// the types.
nb::object chain_key(nb::handle filter, nb::object &rendered) {
    if (Py_TYPE(filter.ptr()) != reinterpret_cast<PyTypeObject *>(G("MetadataFilter").ptr()) &&
        G("filter_cache_key")(filter).is_none())
        return nb::none();
    rendered = filter.attr("to_sql")();
    nb::object text = rendered[0];
    if (!PyUnicode_Check(text.ptr()))
        return nb::none();  // the query refuses it
    nb::object params = nb::steal(PySequence_Tuple(nb::object(rendered[1]).ptr()));
    if (!params.is_valid())
        korvex::raise_current();
    nb::list types;
    for (nb::handle p : params)
        types.append(nb::handle((PyObject *)Py_TYPE(p.ptr())));
    nb::object key = nb::make_tuple("chain", text, params, nb::tuple(types));
    if (PyObject_Hash(key.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            korvex::raise_current();
        PyErr_Clear();
        return nb::none();  // an unhashable bound value: run without the cache
    }
    return key;
}

nb::object filter_key(nb::handle filter, nb::object &rendered) {
    if (filter.is_none())
        return nb::make_tuple("none");
    if (PyObject_IsInstance(filter.ptr(), G("MetadataFilter").ptr()) == 1)
        return chain_key(filter, rendered);
    if (PyErr_Occurred())
        korvex::raise_current();
    return G("filter_cache_key")(filter);
}

nb::object positions_impl(nb::handle self, nb::handle filter, nb::handle roles) {
    korvex::check_list_arg(roles, "roles");
    nb::object key = nb::none();
    nb::object rendered;
    nb::object fpart = filter_key(filter, rendered);
    if (!fpart.is_valid())
        korvex::raise_current();
    if (!fpart.is_none()) {
        nb::object rpart = nb::none();
        bool cacheable = true;
        if (!roles.is_none()) {
            nb::list distinct = nb::list(nb::set(roles));
            distinct.sort();
            rpart = nb::tuple(distinct);
            // Non-text roles (1 and 1.0 alike) could share a key yet match
            // different rows, so such calls are answered without the cache.
            for (nb::handle r : distinct)
                if (!PyUnicode_Check(r.ptr()))
                    cacheable = false;
        }
        if (cacheable)
            key = nb::make_tuple(fpart, rpart);
    }
    nb::object cache = self.attr("_cache");
    if (!key.is_none()) {
        nb::object hit = cache.attr("get")(key);
        if (!hit.is_none()) {
            cache.attr("move_to_end")(key);
            return hit;
        }
    }
    nb::object result;
    if (rendered.is_valid()) {
        PinRendered pin(filter, rendered);
        result = self.attr("_query_positions")(filter, roles);
    } else {
        result = self.attr("_query_positions")(filter, roles);
    }
    result.attr("setflags")("write"_a = false);
    if (!key.is_none()) {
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
    return conn_of(self).attr("execute")("SELECT COUNT(*) FROM metadata").attr("fetchone")()[0];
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
