// Writes: registering documents and metadata, deletion, compaction and grants.
// Each runs under the store's lock in one transaction (see `_writes`).
#include <climits>
#include <string>

#include "internal.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/pycall.hpp"
#include "korvex/sql_values.hpp"

namespace korvex {
namespace filter_store {

// ---------------------------------------------------------------------------
// Argument checks. Every one runs before the write's first statement, so a
// refused write leaves no trace, and each names the argument at fault instead of
// letting the database module fail half-way with its own error.

namespace {

// Text without a UTF-8 form (a lone surrogate) cannot be bound.
bool is_utf8_text(nb::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr))
        return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
        korvex::raise_current();
    PyErr_Clear();
    return false;
}

}  // namespace

// Every id a str (or None) with a UTF-8 form.
void check_ids(nb::handle ids) {
    require_list(ids, "ids");
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(ids.ptr()); ++i) {
        nb::handle id = PyList_GET_ITEM(ids.ptr(), i);
        check_str_or_none(id);
        if (!id.is_none() && !is_utf8_text(id))
            raise_format(PyExc_ValueError, "ids[%zd] is not valid Unicode text (it holds a lone surrogate): %R", i,
                         id.ptr());
    }
}

namespace {

// The value stored for metadata[index][key]: what SQLite binds, checked to be
// something it can keep (None, a 64-bit int, a float, UTF-8 text or bytes).
nb::object stored_value(nb::handle value, Py_ssize_t index, nb::handle key) {
    nb::object v = korvex::sql_bound_value(value);
    PyObject *o = v.ptr();
    if (o == Py_None || PyFloat_CheckExact(o) || PyBytes_CheckExact(o))
        return v;
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow)
            raise_format(integer_range_error().ptr(),
                         "metadata[%zd][%R]: the integer %R is outside SQLite's signed 64-bit range.", index,
                         key.ptr(), o);
        return v;
    }
    if (PyUnicode_CheckExact(o)) {
        if (!is_utf8_text(v))
            raise_format(PyExc_ValueError,
                         "metadata[%zd][%R] is not valid Unicode text (it holds a lone surrogate).", index,
                         key.ptr());
        return v;
    }
    raise_format(unbindable_error().ptr(),
                 "metadata[%zd][%R] has type %.200s, which cannot be stored; use None, bool, int, float, str or "
                 "bytes (or a list, tuple or set of them).",
                 index, key.ptr(), korvex::tp_name_of(value));
}

}  // namespace

// Commits a write body's work, unless the write runs inside a larger one
// (`_atomic`), whose own end commits or rolls back everything together.
void commit_write(nb::handle self) {
    // A write run inside another one commits with it, never before it.
    if (write_scope_depth(self) == 0 && writes_under_way(self) <= 1) {
        conn_of(self).attr("commit")();
        note_commit(self);
    }
}

// ---------------------------------------------------------------------------
// Registering documents and metadata

nb::object positions_for(nb::handle self, nb::handle ids) {
    require_list(ids, "ids");
    check_ids(ids);
    nb::object cur = conn_of(self).attr("cursor")();
    nb::dict pos_by_id;
    for (nb::handle chunk : G("chunks")(ids, G("SQL_CHUNK"))) {
        nb::object q = G("Query")("docs").attr("select")("id", "position").attr("where_in")("id", chunk);
        nb::object built = build(q);
        for (nb::handle row : fetchall(cur, built[0], built[1]))
            pos_by_id[row[0]] = row[1];
    }
    nb::list missing;
    for (nb::handle id : ids) {
        check_str_or_none(id);
        if (!pos_by_id.contains(id))
            missing.append(id);
    }
    if (missing.size() != 0)
        korvex::raise_ids_not_in_filter(missing);
    nb::list out;
    for (nb::handle id : ids)
        out.append(pos_by_id[id]);
    return visible_list(self, out);
}

// INSERT OR IGNORE would silently skip a row that breaks NOT NULL (a None
// element or role), losing it without a word; refuse it as SQLite would.
[[noreturn]] void raise_not_null(const char *column) {
    PyErr_Format(G("sqlite3").attr("IntegrityError").ptr(), "NOT NULL constraint failed: %s", column);
    korvex::raise_current();
}

bool is_multi_valued(nb::handle v) {
    PyObject *o = v.ptr();
    return PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o);  // PySet_Check excludes frozenset
}

// Keys are column names or multi-valued keys: they must be text, and the scalar
// ones may not shadow the built-in columns (`position` would move rows).
// Returns the key as an exact str: a subclass's own lower(), replace() or
// __eq__ must not decide which column a value lands in.
nb::object check_metadata_key(nb::handle given, bool scalar) {
    if (!PyUnicode_Check(given.ptr()))
        raise_format(PyExc_TypeError, "Metadata keys must be str, got %.200s", korvex::tp_name_of(given));
    nb::object key = nb::steal(PyUnicode_FromObject(given.ptr()));
    if (!key.is_valid())
        korvex::raise_current();
    if (scalar) {
        nb::object lower = key.attr("lower")();
        if (lower.equal(nb::str("position")) || lower.equal(nb::str("id")))
            raise_format(PyExc_ValueError,
                         "Metadata key %R is reserved: 'id' and 'position' are built-in filter columns.",
                         key.ptr());
    }
    return key;
}

// A column name as SQL text: always quoted, so a key that is also an SQL
// keyword (order, group, select) names a column like any other.
nb::object quoted_column(nb::handle name) {
    nb::object inner = nb::borrow(name).attr("replace")("\"", "\"\"");
    nb::object text = nb::steal(PyUnicode_FromFormat("\"%U\"", inner.ptr()));
    if (!text.is_valid())
        korvex::raise_current();
    return text;
}

void ensure_columns(nb::handle self, nb::handle keys) {
    require_exact(keys, &PySet_Type, "keys");
    nb::object cur = conn_of(self).attr("cursor")();
    nb::set existing;
    for (nb::handle row : fetchall(cur, "PRAGMA table_info(metadata)"))
        existing.add(row[1]);
    nb::object fresh_set = nb::steal(PyNumber_Subtract(keys.ptr(), existing.ptr()));
    if (!fresh_set.is_valid())
        korvex::raise_current();
    // In sorted order, so that the columns a save writes, and which of two keys
    // differing only in case is refused, do not depend on the set's order.
    nb::list fresh = nb::list(fresh_set);
    fresh.sort();
    for (nb::handle key : fresh) {
        G("validate_identifier")(key);
        // Quoted when it is an SQL keyword, so order or group is a column like any other.
        const std::string ddl = column_ddl(nb::cast<std::string>(key));
        cur.attr("execute")(G("AddColumn")("metadata", nb::str(ddl.c_str())).attr("build")());
    }
}

void set_metadata(nb::handle self, nb::handle positions_arg, nb::handle metas_arg) {
    require_list(positions_arg, "positions");
    require_list(metas_arg, "metas");
    // Snapshots: a value's __conform__ or a key's methods run while the entries
    // are read, and may empty or refill the caller's lists.
    nb::object positions = nb::steal(PySequence_List(positions_arg.ptr()));
    nb::object metas = nb::steal(PySequence_List(metas_arg.ptr()));
    if (!positions.is_valid() || !metas.is_valid())
        korvex::raise_current();
    nb::list scalar_metas;
    nb::list multi_rows;
    nb::dict multi_keys_by_position;  // insertion-ordered: positions in the order first met
    const size_t n = std::min(nb::len(positions), nb::len(metas));
    for (size_t i = 0; i < n; ++i) {
        nb::object pos = nb::borrow(PyList_GET_ITEM(positions.ptr(), (Py_ssize_t)i));
        nb::object entry = nb::borrow(PyList_GET_ITEM(metas.ptr(), (Py_ssize_t)i));
        nb::dict scalar;
        nb::object items_fn = korvex::find_attr(entry, "items");
        if (!items_fn.is_valid())
            raise_format(not_a_mapping_error().ptr(), "metadata[%zd] must be a dict of metadata, got %.200s", (Py_ssize_t)i,
                         korvex::tp_name_of(entry));
        for (nb::handle item : items_fn()) {
            nb::object value = item[1];
            nb::object key;
            if (is_multi_valued(value)) {
                key = check_metadata_key(item[0], false);
                if (!is_utf8_text(key))
                    raise_format(PyExc_ValueError, "metadata[%zd] has a key that is not valid Unicode text: %R",
                                 (Py_ssize_t)i, key.ptr());
                nb::object keyset = multi_keys_by_position.get(pos, nb::none());
                if (keyset.is_none()) {
                    keyset = nb::set();
                    multi_keys_by_position[pos] = keyset;
                }
                nb::cast<nb::set>(keyset).add(key);
                for (nb::handle element : value) {
                    if (element.is_none())
                        raise_not_null("metadata_multi.value");
                    multi_rows.append(nb::make_tuple(pos, key, stored_value(element, (Py_ssize_t)i, key)));
                }
            } else {
                key = check_metadata_key(item[0], true);
                scalar[key] = stored_value(value, (Py_ssize_t)i, key);
            }
        }
        scalar_metas.append(scalar);
    }
    nb::set all_keys;
    for (nb::handle s : scalar_metas)
        for (nb::handle key : nb::cast<nb::dict>(s).keys())
            all_keys.add(key);
    self.attr("_ensure_columns")(all_keys);

    nb::object cur = conn_of(self).attr("cursor")();
    for (size_t i = 0; i < scalar_metas.size(); ++i) {
        nb::dict scalar = nb::cast<nb::dict>(scalar_metas[i]);
        if (scalar.size() == 0)
            continue;
        nb::object upd = G("Update")("metadata");
        nb::dict assignments;
        for (auto [key, value] : scalar)
            assignments[quoted_column(key)] = value;
        call_with_kwargs(upd.attr("set"), assignments);
        upd.attr("where")("position = ?", positions[i]);
        nb::object built = build(upd);
        cur.attr("execute")(built[0], built[1]);
    }
    if (multi_keys_by_position.size() != 0) {
        for (auto [pos, keys] : multi_keys_by_position)
            for (nb::handle key : keys)
                cur.attr("execute")("DELETE FROM metadata_multi WHERE position = ? AND key = ?",
                                    nb::make_tuple(pos, key));
        cur.attr("executemany")("INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                                multi_rows);
    }
}

void add_impl(nb::handle self, nb::handle ids, nb::handle metadata) {
    require_list(ids, "ids");
    korvex::check_list_arg(metadata, "metadata");
    check_ids(ids);
    nb::object conn = conn_of(self);
    nb::object cur = conn.attr("cursor")();
    nb::set existing_ids;
    for (nb::handle chunk : G("chunks")(ids, G("SQL_CHUNK"))) {
        nb::object built = build(G("Query")("docs").attr("select")("id").attr("where_in")("id", chunk));
        for (nb::handle row : fetchall(cur, built[0], built[1]))
            existing_ids.add(row[0]);
    }
    nb::list dupes;
    for (nb::handle id : ids) {
        check_str_or_none(id);
        if (existing_ids.contains(id))
            dupes.append(id);
    }
    if (dupes.size() != 0)
        korvex::raise_ids_already_in("filter", dupes);
    // A repeat within the call would fail the insert half-way; refused up front.
    nb::set seen;
    nb::list repeated;
    for (nb::handle id : ids) {
        if (seen.contains(id))
            repeated.append(id);
        seen.add(id);
    }
    if (repeated.size() != 0)
        raise_format(repeated_ids_error().ptr(), "IDs repeated in ids: %S. Each id may be added once.",
                     nb::repr(repeated).ptr());
    const size_t n = nb::len(ids);
    if (!keys_are_visible(self)) {
        // Keys left far above their positions (a loaded file's) can reach the top
        // of SQLite's integer range before the positions do: the rows move down
        // to their positions first, as a renumbering store's would have.
        nb::object top = cur.attr("execute")("SELECT COALESCE(MAX(position), -1) FROM docs").attr("fetchone")()[0];
        if (nb::cast<long long>(top) > LLONG_MAX - static_cast<long long>(n))
            renumber_rows(self);
    }
    const KeysInUse in_use(self);
    nb::object next_obj = cur.attr("execute")("SELECT COALESCE(MAX(position), -1) + 1 FROM docs")
                              .attr("fetchone")()[0];
    const long long next_pos = nb::cast<long long>(next_obj);
    nb::list positions, doc_rows, meta_rows;
    for (size_t i = 0; i < n; ++i) {
        nb::object pos = nb::int_(next_pos + (long long)i);
        positions.append(pos);
        doc_rows.append(nb::make_tuple(pos, ids[i]));
        meta_rows.append(nb::make_tuple(pos));
    }
    cur.attr("executemany")("INSERT INTO docs (position, id) VALUES (?, ?)", doc_rows);
    // Known before any Python code runs (a value's __conform__ may read the store).
    keys_added(self, static_cast<int64_t>(next_pos), static_cast<int64_t>(n));
    nb::object metas;
    if (metadata.is_none()) {
        nb::list empty;
        for (size_t i = 0; i < n; ++i)
            empty.append(nb::dict());
        metas = empty;
    } else {
        metas = nb::borrow(metadata);
    }
    cur.attr("executemany")("INSERT OR IGNORE INTO metadata (position) VALUES (?)", meta_rows);
    self.attr("_set_metadata")(positions, metas);
    commit_write(self);
}

void update_impl(nb::handle self, nb::handle ids, nb::handle metadata) {
    require_list(ids, "ids");
    require_list(metadata, "metadata");
    const KeysInUse in_use(self);
    nb::object positions = to_keys(self, self.attr("_positions_for")(ids));
    self.attr("_set_metadata")(positions, metadata);
    commit_write(self);
}

// ---------------------------------------------------------------------------
// Deletion, compaction, grants

namespace {

// Orphans beyond a sixteenth of the documents (and beyond this many, so that a
// small store does not remove them at every delete) are removed by the delete
// that makes them. Queries read the rows they leave (a filter scans the
// metadata table), so a search costs at most that much more; and one removal in
// bulk, its keys in order, costs a fifth of removing the same rows a delete at
// a time at 1M documents.
constexpr size_t kOrphansKept = 1024;

}  // namespace

void delete_impl(nb::handle self, nb::handle ids) {
    require_list(ids, "ids");
    // Code run by another write's values (a __conform__) would delete rows under
    // that write's feet: its rows would land at keys the next add takes.
    if (keys_held(self))
        raise_format(PyExc_RuntimeError,
                     "A filter store cannot delete documents from inside another of its writes.");
    const KeysInUse in_use(self);
    nb::object positions = to_keys(self, self.attr("_positions_for")(ids));
    nb::list keys;
    for (nb::handle p : positions) {
        nb::object k = nb::steal(PyNumber_Index(p.ptr()));
        if (!k.is_valid())
            korvex::raise_current();
        keys.append(k);
    }
    keys_before_delete(self);
    // Where the keys are known, only the `docs` rows go now: the other three
    // tables are read through them (or their orphan keys dropped natively), and
    // their rows, most of a delete's cost when removed a few at a time, go later
    // in bulk.
    const bool leave_rows = keys_can_leave_rows(self);
    if (!leave_rows) {
        std::vector<int64_t> all;
        for (nb::handle k : keys)
            all.push_back(nb::cast<int64_t>(k));
        delete_rows_of(self, all);
    }
    nb::object bound = nb::make_tuple(G("json").attr("dumps")(keys));
    conn_of(self).attr("cursor")().attr("execute")(
        "DELETE FROM docs WHERE position IN (SELECT value FROM json_each(?))", bound);
    delete_rows_of(self, keys_deleted(self, positions, leave_rows));
    const KeyStatePtr now = key_state(self);
    if (now->orphan_count() > kOrphansKept && now->orphan_count() > static_cast<size_t>(now->n / 16))
        purge_orphans(self);
    commit_write(self);
}

// Visible positions become 0..n-1 in their order; the rows keep their keys
// (see keys.cpp), so nothing moves in the tables -- until the keys of deleted
// documents outnumber the documents, once per that many deletions.
void compact_impl(nb::handle self) {
    keys_compacted(self);
    renumber_if_holes_pile_up(self);
    commit_write(self);
}

void grant_rows(nb::handle self, nb::handle ids, nb::handle roles, const char *sql, bool grant) {
    require_list(ids, "ids");
    require_list(roles, "roles");
    const KeysInUse in_use(self);
    nb::object positions = to_keys(self, self.attr("_positions_for")(ids));
    nb::list rows;
    for (nb::handle p : positions)
        for (nb::handle role : roles) {
            check_str_or_none(role);
            if (grant && role.is_none())
                raise_not_null("doc_access.role");
            if (!role.is_none() && !is_utf8_text(role))
                raise_format(PyExc_ValueError, "Role %R is not valid Unicode text (it holds a lone surrogate).",
                             role.ptr());
            rows.append(nb::make_tuple(p, role));
        }
    nb::object conn = conn_of(self);
    conn.attr("cursor")().attr("executemany")(sql, rows);
    commit_write(self);
}

void grant_impl(nb::handle self, nb::handle ids, nb::handle roles) {
    grant_rows(self, ids, roles, "INSERT OR IGNORE INTO doc_access (position, role) VALUES (?, ?)", true);
}

void revoke_impl(nb::handle self, nb::handle ids, nb::handle roles) {
    grant_rows(self, ids, roles, "DELETE FROM doc_access WHERE position = ? AND role = ?", false);
}

}  // namespace filter_store
}  // namespace korvex
