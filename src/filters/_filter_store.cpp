// SQLFilter: the SQLite-backed metadata and access store behind filtered searches.
//
// The store is a plain class whose state lives in its instance dict (`_conn`,
// `_lock`, `_cache`), so that every method can be reasoned about the way the
// interpreter's sqlite3 module sees it: one in-memory connection shared by all
// threads, serialised by one re-entrant lock, every write one transaction.
//
// Filters never reach SQL as caller text: they are compiled into filter trees
// by the filter compiler, rendered with bound parameters, wrapped in brackets
// and ANDed with the store's own role condition, and run under an authorizer
// that allows only reads of the four store tables and LIKE.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_format;

namespace {

// ---------------------------------------------------------------------------
// Module state: names imported once at initialisation (the module lives as
// long as the interpreter, so these references are deliberately never freed).

struct Imports {
    // Callables and constants from the standard library and NumPy, looked up once in NB_MODULE so
    // that no call imports them again.
    nb::object wraps, sqlite3, RLock, OrderedDict, Path, np, int64, property, os_replace, os_unlink, mkstemp,
        os_close;
    // Names from the korvex_engine parser, filter-tree, persistence and SQL-builder modules;
    // importing _filter_store fails if any of them cannot be imported.
    nb::object FilterError, compile_filter, filter_cache_key, MetadataFilter, write_config;
    nb::object SQL_CHUNK, AddColumn, Query, Update, chunks, validate_identifier;
    nb::object tables, functions;  // _AUTHORIZED_TABLES / _AUTHORIZED_FUNCTIONS
    // The sqlite3 module's SQLITE_SELECT, SQLITE_READ and SQLITE_FUNCTION codes, compared by value
    // with the authorizer's action argument.
    long select_action = 0, read_action = 0, function_action = 0;
    // The sqlite3 module's SQLITE_OK and SQLITE_DENY, the only two answers filter_authorizer
    // gives.
    nb::object ok, deny;
};
// Null until NB_MODULE runs; every helper below dereferences it, so none may run earlier.
Imports *G = nullptr;
// Borrowed module handle. _filter_authorizer and _CACHE_SIZE are fetched from it at call time, so
// rebinding those module attributes changes what queries use.
nb::handle g_module;

// Every statement ends with ";\n" after a leading newline, the layout expected_schema() splits on,
// and the statement order is the order it indexes, so a change here must keep both. metadata
// starts with position only and gains columns from ensure_columns(). The unique indexes are what
// make the INSERT OR IGNORE statements drop repeats, and docs.id UNIQUE brings the
// sqlite_autoindex_docs_1 index.
const char *const SCHEMA =
    "\n"
    "CREATE TABLE IF NOT EXISTS docs (position INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS metadata (position INTEGER PRIMARY KEY REFERENCES docs(position));\n"
    "CREATE TABLE IF NOT EXISTS metadata_multi (\n"
    "    position INTEGER NOT NULL REFERENCES docs(position),\n"
    "    key TEXT NOT NULL,\n"
    "    value TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_metadata_multi_key_value ON metadata_multi(key, value);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_metadata_multi_pos_key_value ON metadata_multi(position, key, value);\n"
    "CREATE TABLE IF NOT EXISTS doc_access (position INTEGER NOT NULL REFERENCES docs(position), role TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_doc_access_role ON doc_access(role);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_access_pos_role ON doc_access(position, role);\n";

// Largest number of entries the positions cache keeps; it is exported as _CACHE_SIZE, which
// positions_impl reads back from the module.
constexpr long CACHE_SIZE = 256;

// Tables that compaction renumbers, in order. Only these fixed names are ever
// spliced into statement text.
const char *const COMPACT_TABLES[] = {"docs", "metadata", "metadata_multi", "doc_access"};

struct SQLFilterObj {};  // all state lives in the instance dict

// The wrapper object that `_locked` and `_writes` return: a callable that binds
// like a function, with the wrapped body's name, docstring and `__wrapped__`.
struct StoreMethod {
    // The Python-visible function the wrapper calls with the caller's arguments, self first.
    nb::object body;
    // Selects the transactional path of method_call.
    bool writes = false;
};

// ---------------------------------------------------------------------------
// Small helpers

// Exact type test where None is not allowed either.
void require_exact(nb::handle obj, PyTypeObject *type, const char *name) {
    // Compares the exact type, so subclasses fail too and None fails as NoneType.
    if (Py_TYPE(obj.ptr()) != type)
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                     type->tp_name, korvex::tp_name_of(obj));
}
void require_list(nb::handle obj, const char *name) { require_exact(obj, &PyList_Type, name); }
void require_str(nb::handle obj, const char *name) { require_exact(obj, &PyUnicode_Type, name); }

// An id or role: exactly a str, or None.
void check_str_or_none(nb::handle item) {
    // None and exact str pass at once; everything else, str subclasses included, is left to
    // korvex::check_str_item.
    if (!item.is_none() && Py_TYPE(item.ptr()) != &PyUnicode_Type)
        korvex::check_str_item(item);
}

nb::object conn_of(nb::handle self) { return self.attr("_conn"); }

// str(obj) as UTF-8 (text read back from a database may be anything).
std::string text_of(nb::handle obj) {
    // Used for texts read back from sqlite_master and for error messages; any object is first
    // passed through str().
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s)
        korvex::raise_current();
    nb::str text = nb::steal<nb::str>(s);
    return std::string(text.c_str());
}

nb::object build(nb::handle builder) { return builder.attr("build")(); }

nb::object fetchall(nb::handle cur, nb::handle sql, nb::handle params) {
    return cur.attr("execute")(sql, params).attr("fetchall")();
}

nb::object fetchall(nb::handle cur, const char *sql) { return cur.attr("execute")(sql).attr("fetchall")(); }

nb::object first_item(nb::handle row) {
    // sqlite3 returns rows as tuples when no row_factory is set, and the fast path reads those
    // directly; other row objects are indexed.
    if (PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) > 0)
        return nb::borrow(PyTuple_GET_ITEM(row.ptr(), 0));
    return row[0];
}

nb::object call_with_kwargs(nb::handle fn, nb::handle kwargs) {
    // Calls fn(**kwargs) with no positional argument; set_metadata uses it so each metadata key
    // becomes a keyword name of Update.set.
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject *r = PyObject_Call(fn.ptr(), empty.ptr(), kwargs.ptr());
    if (!r)
        korvex::raise_current();
    return nb::steal(r);
}

// The first field of every row as a sorted, duplicate-free int64 array. The
// queries order their rows by position, so the array is normally built strictly
// increasing and returned as it is; NumPy's unique (a full sort) runs only when not.
nb::object unique_positions(nb::handle rows) {
    // Rows (3,), (5,), (5,) fill [3, 5, 5]; the repeat clears `increasing` at i = 2 and np.unique
    // returns [3, 5]. No rows give an empty int64 array.
    const Py_ssize_t n = PyList_Check(rows.ptr()) ? PyList_GET_SIZE(rows.ptr()) : nb::len(rows);
    nb::object arr = G->np.attr("empty")(n, "dtype"_a = G->int64);
    bool increasing = true;
    {
        // The Buffer is scoped to this block, so it is released before the array is returned or
        // handed to np.unique.
        korvex::Buffer buf = korvex::Buffer::of<int64_t>(arr, "int64_t", 1, true);
        int64_t *out = buf.data<int64_t>();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object row = PyList_Check(rows.ptr()) ? nb::borrow(PyList_GET_ITEM(rows.ptr(), i)) : rows[i];
            nb::object v = first_item(row);
            // A non-int first field, or one beyond 64 bits, raises here rather than being
            // truncated.
            long long x = PyLong_AsLongLong(v.ptr());
            if (x == -1 && PyErr_Occurred())
                korvex::raise_current();
            out[i] = static_cast<int64_t>(x);
            if (i > 0 && out[i] <= out[i - 1])
                increasing = false;
        }
    }
    return increasing ? arr : G->np.attr("unique")(arr);
}

// ---------------------------------------------------------------------------
// Wrappers

nb::object method_call(StoreMethod &w, nb::args args, nb::kwargs kwargs) {
    // Runs a wrapped store method holding the store's re-entrant lock, released on every exit
    // path. Reads call the body as is. Writes open a transaction with BEGIN only when none is
    // open, commit only if the body left it open, roll back on any exception, and empty the
    // positions cache afterwards, whether the write succeeded or not. Because the lock is
    // re-entrant, one store method may call another on the same thread, as positions does with
    // schema.
    if (args.size() == 0)
        raise_format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'",
                     nb::getattr(nb::find(&w), "__name__", nb::str("method")).ptr());
    // args[0] is the store, because method_get binds it as the first argument.
    nb::handle self = args[0];
    nb::object lock = self.attr("_lock");
    lock.attr("acquire")();
    nb::object result;
    try {
        if (!w.writes) {
            PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
            if (!r)
                korvex::raise_current();
            result = nb::steal(r);
        } else {
            nb::object conn = self.attr("_conn");
            try {
                // The explicit BEGIN puts every statement of the body, the ALTER TABLE from
                // _ensure_columns included, into one transaction that rollback can undo. A write
                // called from within another write finds the transaction open and adds nothing.
                if (!korvex::truthy(conn.attr("in_transaction")))
                    conn.attr("execute")("BEGIN");
                PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
                if (!r)
                    korvex::raise_current();
                result = nb::steal(r);
                // The bodies registered below call commit themselves, so this commit runs only
                // when a body leaves the transaction open, as compact() does when it returns early
                // with nothing to move.
                if (korvex::truthy(conn.attr("in_transaction")))
                    conn.attr("commit")();
            } catch (nb::python_error &first) {
                try {
                    // On a Python error, roll back and re-raise the write's own error, unless the
                    // rollback fails too.
                    conn.attr("rollback")();
                } catch (nb::python_error &second) {
                    // The rollback's own failure wins, with the write's error as its context.
                    PyException_SetContext(second.value().ptr(), Py_NewRef(first.value().ptr()));
                    throw;
                }
                throw;
            } catch (...) {
                // A C++ exception that is not a Python error still rolls back.
                conn.attr("rollback")();
                throw;
            }
            // Cleared after the commit, so a cached answer never predates a write.
            self.attr("_cache").attr("clear")();
        }
    } catch (...) {
        if (w.writes) {
            // Emptied on failure too, while the lock is still held.
            try {
                self.attr("_cache").attr("clear")();
            } catch (...) {
                // A failed clear still releases the lock, and the clear's own error is what
                // propagates.
                lock.attr("release")();
                throw;
            }
        }
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

nb::object method_get(nb::handle w, nb::handle obj, nb::handle) {
    // Descriptor hook: read from the class, the wrapper comes back unchanged; read from an
    // instance, it becomes a bound method, the same way a plain function binds.
    if (obj.is_none())
        return nb::borrow(w);
    PyObject *m = PyMethod_New(w.ptr(), obj.ptr());
    if (!m)
        korvex::raise_current();
    return nb::steal(m);
}

nb::object make_wrapper(nb::handle method, bool writes) {
    // functools.wraps copies the body's __name__, __qualname__, __doc__ and __wrapped__ onto the
    // StoreMethod instance, which works because _StoreMethod is registered with dynamic_attr.
    nb::object w = nb::cast(StoreMethod{nb::borrow(method), writes});
    return G->wraps(method)(w);
}

nb::object locked(nb::handle method) { return make_wrapper(method, false); }
nb::object writes(nb::handle method) { return make_wrapper(method, true); }

// ---------------------------------------------------------------------------
// Construction

nb::object connect_memory() { return G->sqlite3.attr("connect")(":memory:", "check_same_thread"_a = false); }

void set_state(nb::handle self, nb::handle conn) {
    // Shared by __init__ and load: each store gets its own lock and an empty cache together with
    // its connection.
    nb::setattr(self, "_conn", conn);
    nb::setattr(self, "_lock", G->RLock());
    nb::setattr(self, "_cache", G->OrderedDict());
}

void init_store(SQLFilterObj *t, nb::args args, nb::kwargs kwargs) {
    // SQLFilter() takes no arguments. The object is constructed in place first, so nb::find can
    // return its Python object for the instance-dict attributes.
    if (args.size() != 0)
        raise_format(PyExc_TypeError, "SQLFilter.__init__() takes 1 positional argument but %zd were given",
                     (Py_ssize_t)args.size() + 1);
    if (kwargs.size() != 0) {
        nb::handle key = *nb::iter(kwargs);
        raise_format(PyExc_TypeError, "SQLFilter.__init__() got an unexpected keyword argument %R", key.ptr());
    }
    new (t) SQLFilterObj();
    nb::object self = nb::find(t);
    // The connection is made with check_same_thread off, so any thread may use it; the RLock set
    // in set_state is what serialises them.
    nb::object conn = connect_memory();
    conn.attr("executescript")(SCHEMA);
    set_state(self, conn);
}

// ---------------------------------------------------------------------------
// Registering documents and metadata

nb::object positions_for(nb::handle self, nb::handle ids) {
    // Ids are looked up SQL_CHUNK at a time, so one statement never binds more than that many.
    // Every id must be registered, else a ValueError lists the missing ones and nothing is
    // returned. The result follows `ids` in order, repeats included: ["b", "a", "b"] gives three
    // positions.
    require_list(ids, "ids");
    nb::object cur = conn_of(self).attr("cursor")();
    nb::dict pos_by_id;
    for (nb::handle chunk : G->chunks(ids, G->SQL_CHUNK)) {
        nb::object q = G->Query("docs").attr("select")("id", "position").attr("where_in")("id", chunk);
        nb::object built = build(q);
        for (nb::handle row : fetchall(cur, built[0], built[1]))
            pos_by_id[row[0]] = row[1];
    }
    nb::list missing;
    for (nb::handle id : ids) {
        // Each id's type is checked here, after the lookups and before it is looked up in
        // pos_by_id.
        check_str_or_none(id);
        if (!pos_by_id.contains(id))
            missing.append(id);
    }
    if (missing.size() != 0)
        raise_format(PyExc_ValueError, "IDs not in filter: %S. Add them first.", missing.ptr());
    nb::list out;
    for (nb::handle id : ids)
        out.append(pos_by_id[id]);
    return out;
}

// INSERT OR IGNORE would silently skip a row that breaks NOT NULL (a None
// element or role), losing it without a word; refuse it as SQLite would.
[[noreturn]] void raise_not_null(const char *column) {
    // Raises sqlite3.IntegrityError with the text SQLite itself uses for this constraint, so
    // callers see one error type for a refused NULL either way.
    PyErr_Format(G->sqlite3.attr("IntegrityError").ptr(), "NOT NULL constraint failed: %s", column);
    korvex::raise_current();
}

bool is_multi_valued(nb::handle v) {
    PyObject *o = v.ptr();
    // Subclasses of list, tuple and set count too; a str, bytes or frozenset value is written as a
    // scalar column.
    return PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o);  // PySet_Check excludes frozenset
}

// Keys are column names or multi-valued keys: they must be text, and the scalar
// ones may not shadow the built-in columns (`position` would move rows).
void check_metadata_key(nb::handle key, bool scalar) {
    // str subclasses are accepted. Only scalar keys are checked against the built-ins,
    // case-insensitively: "ID" or "Position" is refused as a scalar key but allowed as a
    // multi-valued key.
    if (!PyUnicode_Check(key.ptr()))
        raise_format(PyExc_TypeError, "Metadata keys must be str, got %.200s", korvex::tp_name_of(key));
    if (scalar) {
        nb::object lower = key.attr("lower")();
        if (lower.equal(nb::str("position")) || lower.equal(nb::str("id")))
            raise_format(PyExc_ValueError,
                         "Metadata key %R is reserved: 'id' and 'position' are built-in filter columns.",
                         key.ptr());
    }
}

void ensure_columns(nb::handle self, nb::handle keys) {
    require_exact(keys, &PySet_Type, "keys");
    nb::object cur = conn_of(self).attr("cursor")();
    nb::set existing;
    for (nb::handle row : fetchall(cur, "PRAGMA table_info(metadata)"))
        existing.add(row[1]);
    nb::object fresh = nb::steal(PyNumber_Subtract(keys.ptr(), existing.ptr()));
    if (!fresh.is_valid())
        korvex::raise_current();
    for (nb::handle key : fresh) {
        G->validate_identifier(key);
        cur.attr("execute")(G->AddColumn("metadata", key).attr("build")());
    }
}

void set_metadata(nb::handle self, nb::handle positions, nb::handle metas) {
    // Splits each entry into scalar values, written with one UPDATE per position, and multi-valued
    // values. For every (position, key) that carries a list, all stored values of that key are
    // deleted and the new ones inserted. A list therefore replaces the whole previous set, an
    // empty list clears it, and keys absent from the entry are untouched. Entries pair with
    // positions by index up to the shorter list. A None element is refused before any statement of
    // this function runs.
    require_list(positions, "positions");
    require_list(metas, "metas");
    nb::list scalar_metas;
    nb::list multi_rows;
    nb::dict multi_keys_by_position;  // insertion-ordered: positions in the order first met
    const size_t n = std::min(nb::len(positions), nb::len(metas));
    for (size_t i = 0; i < n; ++i) {
        nb::object pos = nb::borrow(PyList_GET_ITEM(positions.ptr(), (Py_ssize_t)i));
        nb::object entry = nb::borrow(PyList_GET_ITEM(metas.ptr(), (Py_ssize_t)i));
        nb::dict scalar;
        for (nb::handle item : entry.attr("items")()) {
            nb::object key = item[0], value = item[1];
            if (is_multi_valued(value)) {
                check_metadata_key(key, false);
                nb::object keyset = multi_keys_by_position.get(pos, nb::none());
                if (keyset.is_none()) {
                    keyset = nb::set();
                    multi_keys_by_position[pos] = keyset;
                }
                nb::cast<nb::set>(keyset).add(key);
                for (nb::handle element : value) {
                    if (element.is_none())
                        raise_not_null("metadata_multi.value");
                    multi_rows.append(nb::make_tuple(pos, key, element));
                }
            } else {
                check_metadata_key(key, true);
                scalar[key] = value;
            }
        }
        scalar_metas.append(scalar);
    }
    nb::set all_keys;
    for (nb::handle s : scalar_metas)
        for (nb::handle key : nb::cast<nb::dict>(s).keys())
            all_keys.add(key);
    // Called through the instance attribute, so the columns exist before the UPDATEs name them.
    self.attr("_ensure_columns")(all_keys);

    nb::object cur = conn_of(self).attr("cursor")();
    for (size_t i = 0; i < scalar_metas.size(); ++i) {
        nb::dict scalar = nb::cast<nb::dict>(scalar_metas[i]);
        // An entry with only multi-valued keys, or none at all, writes no UPDATE.
        if (scalar.size() == 0)
            continue;
        nb::object upd = G->Update("metadata");
        call_with_kwargs(upd.attr("set"), scalar);
        // The UPDATE touches only the keys given, so other columns keep their values.
        upd.attr("where")("position = ?", positions[i]);
        nb::object built = build(upd);
        cur.attr("execute")(built[0], built[1]);
    }
    if (multi_keys_by_position.size() != 0) {
        // Deletes first, for every key of every position met in insertion order, so the inserts
        // below land on an empty slot.
        for (auto [pos, keys] : multi_keys_by_position)
            for (nb::handle key : keys)
                cur.attr("execute")("DELETE FROM metadata_multi WHERE position = ? AND key = ?",
                                    nb::make_tuple(pos, key));
        // OR IGNORE with the unique (position, key, value) index drops repeated elements: ["a",
        // "a"] stores one row.
        cur.attr("executemany")("INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                                multi_rows);
    }
}

void add_impl(nb::handle self, nb::handle ids, nb::handle metadata) {
    // Registers new ids at the next free positions: one greater than the largest held, or 0 for an
    // empty store. After positions 0-4 and deleting 4, the next add starts at 4 again. Ids already
    // registered are refused with a ValueError. The same id twice within one call is not caught by
    // that check and fails at the docs UNIQUE constraint instead. Each id also gets a metadata
    // row, even without metadata.
    require_list(ids, "ids");
    korvex::check_list_arg(metadata, "metadata");
    nb::object conn = conn_of(self);
    nb::object cur = conn.attr("cursor")();
    nb::set existing_ids;
    for (nb::handle chunk : G->chunks(ids, G->SQL_CHUNK)) {
        nb::object built = build(G->Query("docs").attr("select")("id").attr("where_in")("id", chunk));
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
        raise_format(PyExc_ValueError, "IDs already in filter: %S. Use update() to replace.", dupes.ptr());
    nb::object next_obj = cur.attr("execute")("SELECT COALESCE(MAX(position), -1) + 1 FROM docs")
                              .attr("fetchone")()[0];
    const long long next_pos = nb::cast<long long>(next_obj);
    const size_t n = nb::len(ids);
    nb::list positions, doc_rows, meta_rows;
    for (size_t i = 0; i < n; ++i) {
        nb::object pos = nb::int_(next_pos + (long long)i);
        positions.append(pos);
        doc_rows.append(nb::make_tuple(pos, ids[i]));
        meta_rows.append(nb::make_tuple(pos));
    }
    cur.attr("executemany")("INSERT INTO docs (position, id) VALUES (?, ?)", doc_rows);
    nb::object metas;
    // Without metadata, every id gets an empty entry, so set_metadata writes nothing but the
    // positions stay aligned.
    if (metadata.is_none()) {
        nb::list empty;
        for (size_t i = 0; i < n; ++i)
            empty.append(nb::dict());
        metas = empty;
    } else {
        metas = nb::borrow(metadata);
    }
    // The metadata row must exist before set_metadata runs, because its UPDATE would otherwise
    // change nothing.
    cur.attr("executemany")("INSERT OR IGNORE INTO metadata (position) VALUES (?)", meta_rows);
    self.attr("_set_metadata")(positions, metas);
    conn.attr("commit")();
}

void update_impl(nb::handle self, nb::handle ids, nb::handle metadata) {
    // Unknown ids make _positions_for raise before anything is written; the metadata is then
    // patched under set_metadata's rules.
    require_list(ids, "ids");
    require_list(metadata, "metadata");
    nb::object positions = self.attr("_positions_for")(ids);
    self.attr("_set_metadata")(positions, metadata);
    conn_of(self).attr("commit")();
}

// ---------------------------------------------------------------------------
// Deletion, compaction, grants

void delete_impl(nb::handle self, nb::handle ids) {
    // Child rows go first and docs last, matching the REFERENCES in the schema. The positions are
    // left as gaps, while size() and ids() drop the deleted documents at once.
    require_list(ids, "ids");
    nb::object positions = self.attr("_positions_for")(ids);
    nb::list rows;
    for (nb::handle p : positions)
        rows.append(nb::make_tuple(p));
    nb::object conn = conn_of(self);
    nb::object cur = conn.attr("cursor")();
    cur.attr("executemany")("DELETE FROM metadata WHERE position = ?", rows);
    cur.attr("executemany")("DELETE FROM metadata_multi WHERE position = ?", rows);
    cur.attr("executemany")("DELETE FROM doc_access WHERE position = ?", rows);
    cur.attr("executemany")("DELETE FROM docs WHERE position = ?", rows);
    conn.attr("commit")();
}

void compact_impl(nb::handle self) {
    // Renumbers live positions to 0..n-1 in their current order, across all four tables. Only
    // positions that move go into _remap: [0, 2, 5] gives the pairs (2, 1) and (5, 2). A store
    // that is already dense returns before writing anything.
    nb::object conn = conn_of(self);
    nb::object cur = conn.attr("cursor")();
    nb::object olds = fetchall(cur, "SELECT position FROM docs ORDER BY position");
    nb::list pairs;
    long long idx = 0;
    for (nb::handle row : olds) {
        nb::object old = row[0];
        nb::object fresh = nb::int_(idx++);
        if (!old.equal(fresh))
            pairs.append(nb::make_tuple(old, fresh));
    }
    if (pairs.size() == 0)
        return;
    // A temporary table, reused if present and emptied before and after use.
    cur.attr("execute")("CREATE TEMP TABLE IF NOT EXISTS _remap (old INTEGER PRIMARY KEY, new INTEGER NOT NULL)");
    cur.attr("execute")("DELETE FROM _remap");
    cur.attr("executemany")("INSERT INTO _remap (old, new) VALUES (?, ?)", pairs);
    // Two passes through negative positions, which no live row holds, so no
    // statement ever puts two rows of one table at the same position.
    for (const char *table : COMPACT_TABLES) {
        std::string t(table);
        // The first pass moves each row to -1 - new, so new 1 becomes -2; the second pass computes
        // -1 - (-2) and gives 1 back. This relies on no live row holding a negative position,
        // which add() and validate_loaded() both keep.
        cur.attr("execute")("UPDATE " + t + " SET position = -1 - (SELECT new FROM _remap WHERE old = " + t +
                            ".position) WHERE position IN (SELECT old FROM _remap)");
        cur.attr("execute")("UPDATE " + t + " SET position = -1 - position WHERE position < 0");
    }
    cur.attr("execute")("DELETE FROM _remap");
    conn.attr("commit")();
}

void grant_rows(nb::handle self, nb::handle ids, nb::handle roles, const char *sql, bool grant) {
    // Builds one row per (id, role) pair, ids outer and roles inner, after every id has been
    // resolved. A None role is refused for grant, as the column is NOT NULL; for revoke it passes,
    // and its = NULL comparison matches no row. The unique (position, role) index makes a repeated
    // grant a no-op.
    require_list(ids, "ids");
    require_list(roles, "roles");
    nb::object positions = self.attr("_positions_for")(ids);
    nb::list rows;
    for (nb::handle p : positions)
        for (nb::handle role : roles) {
            check_str_or_none(role);
            if (grant && role.is_none())
                raise_not_null("doc_access.role");
            rows.append(nb::make_tuple(p, role));
        }
    nb::object conn = conn_of(self);
    conn.attr("cursor")().attr("executemany")(sql, rows);
    conn.attr("commit")();
}

void grant_impl(nb::handle self, nb::handle ids, nb::handle roles) {
    grant_rows(self, ids, roles, "INSERT OR IGNORE INTO doc_access (position, role) VALUES (?, ?)", true);
}

void revoke_impl(nb::handle self, nb::handle ids, nb::handle roles) {
    grant_rows(self, ids, roles, "DELETE FROM doc_access WHERE position = ? AND role = ?", false);
}

// ---------------------------------------------------------------------------
// Candidate positions

nb::object schema_impl(nb::handle self) {
    // Returns (scalar columns, multi-valued keys): the metadata column names without position, and
    // the distinct keys of metadata_multi.
    nb::object cur = conn_of(self).attr("cursor")();
    nb::set scalar;
    for (nb::handle row : fetchall(cur, "PRAGMA table_info(metadata)"))
        scalar.add(row[1]);
    scalar.discard(nb::str("position"));
    nb::set multi;
    // The distinct keys, found by seeking the (key, value) index from one key to the
    // next: a plain SELECT DISTINCT walks every multi-valued row, which dominated a
    // cache miss on large stores.
    for (nb::handle row : fetchall(cur, "WITH RECURSIVE k(key) AS (SELECT MIN(key) FROM metadata_multi "
                                        "UNION ALL SELECT (SELECT MIN(key) FROM metadata_multi WHERE key > k.key) "
                                        "FROM k WHERE k.key IS NOT NULL) SELECT key FROM k WHERE key IS NOT NULL"))
        multi.add(row[0]);
    return nb::make_tuple(scalar, multi);
}

nb::object filter_by_roles_impl(nb::handle self, nb::handle roles) {
    require_list(roles, "roles");
    // DISTINCT with ORDER BY position gives rows already strictly increasing, so unique_positions
    // keeps its fast path.
    nb::object q = G->Query("doc_access")
                       .attr("select")("DISTINCT position")
                       .attr("where_in")("role", roles)
                       .attr("order_by")("position");
    nb::object built = build(q);
    nb::object rows = fetchall(conn_of(self).attr("cursor")(), built[0], built[1]);
    return unique_positions(rows);
}

nb::object as_filter_tree(nb::handle self, nb::handle filter) {
    // None stays None. A MetadataFilter is returned as given once its scalar columns are checked,
    // case-insensitively, against the schema, with unknown ones reported sorted in one
    // FilterError. Every other form is compiled with compile_filter against the current schema,
    // the store passed as owner. schema() is the locked wrapper, reached while the caller may
    // already hold the lock, which the re-entrant lock permits.
    if (filter.is_none())
        return nb::none();
    nb::object sch = self.attr("schema")();
    nb::object scalar = sch[0], multi = sch[1];
    if (PyObject_IsInstance(filter.ptr(), G->MetadataFilter.ptr()) == 1) {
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
            PyErr_SetObject(G->FilterError.ptr(), msg.ptr());
            korvex::raise_current();
        }
        return nb::borrow(filter);
    }
    return G->compile_filter(filter, scalar, multi, "owner"_a = self);
}

// The bracket put around a filter's SQL keeps the role condition out of its
// reach only if the text cannot close that bracket or comment the rest of the
// statement away. Rendered filters always satisfy this; a hand-written chain
// (a MetadataFilter subclass with its own to_sql) must too.
bool self_contained(const std::string &sql) {
    long depth = 0;
    const size_t n = sql.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= n)
                    return false;  // unterminated quote
                if (sql[j] == close) {
                    if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                        ++j;  // doubled quote inside a quoted text
                        continue;
                    }
                    break;
                }
            }
            i = j;
        } else if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || (c == '/' && i + 1 < n && sql[i + 1] == '*') ||
                   c == ';') {
            return false;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0)
                return false;
        }
    }
    return depth == 0;
}

nb::object query_positions(nb::handle self, nb::handle filter, nb::handle roles) {
    // Selects metadata positions that also exist in docs, ANDs the bracketed filter and then the
    // role condition, orders by position, and runs the statement with _filter_authorizer
    // installed. The authorizer is removed again on success and on failure, so no other statement
    // on this connection is restricted.
    nb::object tree = self.attr("_as_filter_tree")(filter);
    nb::object q = G->Query("metadata", "m")
                       .attr("select")("m.position")
                       .attr("join")("docs d", "d.position = m.position");
    if (!tree.is_none()) {
        nb::object rendered = tree.attr("to_sql")();
        nb::object raw = rendered[0];
        // Only str SQL text is accepted; the parameters after it are bound, never spliced.
        if (!PyUnicode_Check(raw.ptr()))
            raise_format(PyExc_TypeError, "A filter's to_sql() must give its SQL text as str, got %.200s",
                         korvex::tp_name_of(raw));
        if (!self_contained(text_of(raw))) {
            PyErr_SetString(G->FilterError.ptr(),
                            "A filter's SQL must be one self-contained expression: balanced brackets, "
                            "closed quotes, no comments and no ';'.");
            korvex::raise_current();
        }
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
        // An empty role list matches nothing and is answered without a query.
        if (role_list.size() == 0)
            return G->np.attr("empty")(0, "dtype"_a = G->int64);
        std::string cond = "m.position IN (SELECT position FROM doc_access WHERE role IN (";
        // One placeholder per role: three roles give IN (?,?,?).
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
    nb::object conn = conn_of(self);
    conn.attr("set_authorizer")(g_module.attr("_filter_authorizer"));
    nb::object rows;
    try {
        rows = conn.attr("execute")(built[0], built[1]).attr("fetchall")();
    } catch (...) {
        conn.attr("set_authorizer")(nb::none());
        throw;
    }
    conn.attr("set_authorizer")(nb::none());
    return unique_positions(rows);
}

// The filter part of a cache key. Chain keys hold the bound values, and 1, 1.0
// and True hash and compare equal although SQLite treats them apart (text
// affinity stores '1' and '1.0'), so the key also records their types.
nb::object filter_key(nb::handle filter) {
    // None maps to ("none",), and a None key from filter_cache_key means the filter is not
    // cacheable. Types are appended only for a MetadataFilter whose key is a tuple with a tuple of
    // bound values at index 2. x = 1 and x = True give equal values (1,) and (True,) but types
    // (int,) and (bool,), hence different keys.
    if (filter.is_none())
        return nb::make_tuple("none");
    nb::object key = G->filter_cache_key(filter);
    if (key.is_none() || !PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) < 3)
        return key;
    if (PyObject_IsInstance(filter.ptr(), G->MetadataFilter.ptr()) != 1)
        return key;
    nb::handle params = PyTuple_GET_ITEM(key.ptr(), 2);
    if (!PyTuple_Check(params.ptr()))
        return key;
    nb::list types;
    for (nb::handle p : params)
        types.append(nb::handle((PyObject *)Py_TYPE(p.ptr())));
    // A failed concatenation gives an invalid object, which positions_impl checks before use.
    return nb::steal(PySequence_Concat(key.ptr(), nb::make_tuple(nb::tuple(types)).ptr()));
}

nb::object positions_impl(nb::handle self, nb::handle filter, nb::handle roles) {
    // Answers from an LRU cache keyed by (filter part, role part). Roles are made distinct and
    // sorted, so ["b", "a", "a"] and ["a", "b"] share a key, and None roles keep None as their
    // part. A hit moves to the end. A miss is computed, made read-only so the array shared through
    // the cache cannot be changed by a caller, and stored, evicting the oldest entry once the
    // cache holds more than _CACHE_SIZE. Uncacheable calls skip both lookup and store.
    korvex::check_list_arg(roles, "roles");
    nb::object key = nb::none();
    nb::object fpart = filter_key(filter);
    if (!fpart.is_valid())
        korvex::raise_current();
    if (!fpart.is_none()) {
        nb::object rpart = nb::none();
        bool cacheable = true;
        if (!roles.is_none()) {
            // Roles must be hashable and, for the sort, comparable among themselves; otherwise
            // this raises.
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
    nb::object result = self.attr("_query_positions")(filter, roles);
    result.attr("setflags")("write"_a = false);
    if (!key.is_none()) {
        cache[key] = result;
        nb::object limit = g_module.attr("_CACHE_SIZE");
        if (nb::int_(nb::len(cache)) > limit)
            cache.attr("popitem")("last"_a = false);
    }
    return result;
}

nb::object filter_authorizer(nb::handle action, nb::handle arg1, nb::handle arg2, nb::handle, nb::handle) {
    // Called by SQLite for each action while the statement is compiled. Any SELECT is allowed. A
    // read is allowed only when its table (arg1) is one of the four store tables, and a function
    // only when its lower-cased name is in _AUTHORIZED_FUNCTIONS. Every other action is denied, so
    // compiling a statement that needs one fails.
    auto is_action = [&](long code) {
        nb::object c = nb::int_(code);
        return action.equal(c);
    };
    if (is_action(G->select_action))
        return G->ok;
    if (is_action(G->read_action)) {
        int member = PySet_Contains(G->tables.ptr(), arg1.ptr());
        if (member < 0) {
            PyErr_Clear();  // an unhashable name is simply not one of ours
            member = 0;
        }
        return member ? G->ok : G->deny;
    }
    if (is_action(G->function_action)) {
        // A missing or empty function name becomes "", which is not in the set and so is denied.
        nb::object name = (arg2.is_none() || !korvex::truthy(arg2)) ? nb::str("") : arg2.attr("lower")();
        int member = PySet_Contains(G->functions.ptr(), name.ptr());
        if (member < 0)
            korvex::raise_current();
        return member ? G->ok : G->deny;
    }
    return G->deny;
}

// ---------------------------------------------------------------------------
// Accessors and chain starters

nb::object size_impl(nb::handle self) {
    // Counts metadata rows, which add() creates one per id and delete() removes.
    return conn_of(self).attr("execute")("SELECT COUNT(*) FROM metadata").attr("fetchone")()[0];
}

nb::object ids_impl(nb::handle self) {
    nb::list out;
    for (nb::handle row : conn_of(self).attr("execute")("SELECT id FROM docs ORDER BY position").attr("fetchall")())
        out.append(row[0]);
    return out;
}

// A fresh MetadataFilter bound to this store, used by the where_* starters below.
nb::object chain(nb::handle self) { return G->MetadataFilter(self); }

// ---------------------------------------------------------------------------
// Saving and loading

// The whole database in one step, inside the target's transaction context:
// committed when the copy succeeds, rolled back when it fails.
void backup_into(nb::handle source, nb::handle target) {
    // Used in both directions: the store into a file for save, and a file into a fresh in-memory
    // connection for load.
    try {
        source.attr("backup")(target);
    } catch (...) {
        target.attr("rollback")();
        throw;
    }
    target.attr("commit")();
}

void save_impl(nb::handle self, nb::handle directory) {
    // directory must be an exact str. config.json is written before the copy starts, so it is in
    // place even when the copy then fails. The temporary file lies in the target directory, so
    // os.replace moves it onto filter.db within one filesystem. On any failure the temporary file
    // is removed, an error from that removal is ignored, and the original error is raised. Being
    // wrapped with _locked, no store write runs during the copy.
    require_str(directory, "directory");
    nb::object d = G->Path(directory);
    d.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::dict config;
    config["index_type"] = "sql_filter";
    G->write_config(d / nb::str("config.json"), config);
    // The copy goes to a temporary file that replaces filter.db only once it is
    // complete, so a failed save never leaves an empty or partial database.
    nb::object made = G->mkstemp("prefix"_a = ".filter.db.", "suffix"_a = ".tmp", "dir"_a = nb::str(d));
    // mkstemp's descriptor is closed at once; sqlite3 opens the file by path.
    G->os_close(made[0]);
    nb::object tmp = made[1];
    try {
        nb::object target = G->sqlite3.attr("connect")(tmp);
        try {
            backup_into(conn_of(self), target);
        } catch (...) {
            target.attr("close")();
            throw;
        }
        target.attr("close")();
        G->os_replace(tmp, nb::str(d / nb::str("filter.db")));
    } catch (...) {
        try {
            G->os_unlink(tmp);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// One sqlite_master row that validate_loaded accepts: its type, name and table.
struct ExpectedEntry {
    const char *type, *name, *tbl;
    std::string sql;  // empty: sql is NULL
};

// The schema objects a saved store holds, with the statement texts SQLite keeps
// for them (the schema script's statements without "IF NOT EXISTS").
std::vector<ExpectedEntry> expected_schema() {
    // Splits SCHEMA at each ";\n", skipping its leading newline, and drops the 14 characters of "
    // IF NOT EXISTS", so CREATE TABLE IF NOT EXISTS docs (...) becomes CREATE TABLE docs (...).
    // stmts.at(k) is the k-th statement of SCHEMA, so the table below follows its order, and at()
    // throws if SCHEMA holds fewer.
    std::vector<std::string> stmts;
    std::string script(SCHEMA);
    size_t start = 1;  // skip the leading newline
    while (start < script.size()) {
        size_t end = script.find(";\n", start);
        if (end == std::string::npos)
            break;
        std::string s = script.substr(start, end - start);
        size_t p = s.find(" IF NOT EXISTS");
        if (p != std::string::npos)
            s.erase(p, 14);
        stmts.push_back(s);
        start = end + 2;
    }
    return {
        {"table", "docs", "docs", stmts.at(0)},
        {"index", "sqlite_autoindex_docs_1", "docs", ""},
        {"table", "metadata", "metadata", stmts.at(1)},
        {"table", "metadata_multi", "metadata_multi", stmts.at(2)},
        {"index", "idx_metadata_multi_key_value", "metadata_multi", stmts.at(3)},
        {"index", "idx_metadata_multi_pos_key_value", "metadata_multi", stmts.at(4)},
        {"table", "doc_access", "doc_access", stmts.at(5)},
        {"index", "idx_doc_access_role", "doc_access", stmts.at(6)},
        {"index", "idx_doc_access_pos_role", "doc_access", stmts.at(7)},
    };
}

[[noreturn]] void refuse_load(nb::handle directory, const std::string &why) {
    raise_format(PyExc_ValueError, "Refusing to load the filter store in %R: %s.", directory.ptr(), why.c_str());
}

// A saved database is outside input: accept exactly the layout this store
// writes, so a crafted file cannot bring triggers, views, extra tables,
// unusable column names or negative positions into a live store.
void validate_loaded(nb::handle conn, nb::handle directory) {
    // Every sqlite_master row must name an expected object of the same type and table, once, and
    // match its stored statement, metadata apart; every expected object must appear. Then
    // metadata's statement is rebuilt from its columns, and the data is checked for positions and
    // ids of the right types and ranges.
    const std::vector<ExpectedEntry> expected = expected_schema();
    nb::object rows = fetchall(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    std::vector<bool> seen(expected.size(), false);
    std::vector<std::string> metadata_columns;
    for (nb::handle row : rows) {
        std::string type = text_of(row[0]);
        std::string name = text_of(row[1]);
        std::string tbl = text_of(row[2]);
        nb::object sql = row[3];
        size_t i = 0;
        for (; i < expected.size(); ++i)
            if (name == expected[i].name)
                break;
        if (i == expected.size() || type != expected[i].type || tbl != expected[i].tbl || seen[i])
            refuse_load(directory, "unexpected " + type + " '" + name + "' in filter.db");
        seen[i] = true;
        if (name == "metadata")
            continue;  // its text grows with the columns: checked below
        const bool sql_null = sql.is_none();
        if (expected[i].sql.empty() ? !sql_null : (sql_null || text_of(sql) != expected[i].sql))
            refuse_load(directory, "the definition of '" + name + "' differs from the filter store's schema");
    }
    for (size_t i = 0; i < expected.size(); ++i)
        if (!seen[i])
            refuse_load(directory, std::string("'") + expected[i].name + "' is missing from filter.db");

    // metadata: the key column, then untyped columns with identifier names,
    // exactly as ALTER TABLE ... ADD COLUMN <name> leaves the table.
    std::string want = expected[2].sql;
    // With columns position, color and size, want becomes CREATE TABLE metadata (position INTEGER
    // PRIMARY KEY REFERENCES docs(position), color, size).
    want.pop_back();  // the closing bracket
    bool first = true;
    for (nb::handle info : fetchall(conn, "PRAGMA table_xinfo(metadata)")) {
        nb::object name = info[1];
        // The first column is position, whose definition is already part of want.
        if (first) {
            first = false;
            continue;
        }
        try {
            // A name that validate_identifier refuses with ValueError or TypeError turns into a
            // refusal to load; other errors propagate.
            G->validate_identifier(name);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                throw;
            refuse_load(directory, "metadata column " + korvex::repr_of(name) + " is not a plain identifier");
        }
        want += ", " + text_of(name);
    }
    want += ")";
    nb::object meta_sql = fetchall(conn, "SELECT sql FROM sqlite_master WHERE name = 'metadata'")[0][0];
    if (meta_sql.is_none() || text_of(meta_sql) != want)
        refuse_load(directory, "the definition of 'metadata' differs from the filter store's schema");

    // Non-negative integer positions are what compact()'s negative-position renumbering and
    // add()'s MAX-based numbering rely on.
    const char *checks[][2] = {
        {"SELECT COUNT(*) FROM docs WHERE typeof(position) != 'integer' OR position < 0 OR typeof(id) != 'text'",
         "docs holds a negative or non-integer position, or a non-text id"},
        {"SELECT COUNT(*) FROM metadata WHERE typeof(position) != 'integer' OR position < 0",
         "metadata holds a negative or non-integer position"},
        {"SELECT COUNT(*) FROM metadata_multi WHERE typeof(position) != 'integer' OR position < 0",
         "metadata_multi holds a negative or non-integer position"},
        {"SELECT COUNT(*) FROM doc_access WHERE typeof(position) != 'integer' OR position < 0",
         "doc_access holds a negative or non-integer position"},
    };
    for (auto &c : checks)
        if (nb::cast<long long>(fetchall(conn, c[0])[0][0]) != 0)
            refuse_load(directory, c[1]);
}

nb::object load_impl(nb::handle cls, nb::handle directory) {
    // Classmethod that builds a new instance without running __init__ and copies filter.db, opened
    // read-only through a file: URI, into a fresh in-memory connection. It validates the copy, and
    // only then gives the store its connection, lock and cache. Any failure closes the in-memory
    // connection, and the source is closed on every path.
    require_str(directory, "directory");
    nb::object path = G->Path(directory) / nb::str("filter.db");
    if (!korvex::truthy(path.attr("is_file")()))
        raise_format(PyExc_FileNotFoundError, "No filter.db in %R: not a saved filter store.", directory.ptr());
    nb::object store = korvex::new_instance<SQLFilterObj>(cls);
    nb::object conn = connect_memory();
    try {
        // Read-only: loading never creates or changes anything on disk.
        nb::object uri = path.attr("absolute")().attr("as_uri")() + nb::str("?mode=ro");
        nb::object source = G->sqlite3.attr("connect")(uri, "uri"_a = true);
        try {
            backup_into(source, conn);
        } catch (...) {
            source.attr("close")();
            throw;
        }
        source.attr("close")();
        try {
            validate_loaded(conn, directory);
        } catch (nb::python_error &e) {
            // A sqlite3.DatabaseError raised while validating becomes a refusal naming the file;
            // errors from the copy itself are not converted.
            if (e.matches(G->sqlite3.attr("DatabaseError")))
                refuse_load(directory, "filter.db cannot be read (" + text_of(e.value()) + ")");
            throw;
        }
    } catch (...) {
        conn.attr("close")();
        throw;
    }
    set_state(store, conn);
    return store;
}

}  // namespace

NB_MODULE(_filter_store, m) {
    korvex::init_module(m);
    g_module = m;
    m.doc() =
        "SQLFilter: ids, scalar and multi-valued metadata and role grants of an index's documents,\n"
        "kept by position in an in-memory SQLite database and queried for candidate positions.";

    G = new Imports();
    nb::module_ functools = nb::module_::import_("functools");
    nb::module_ sqlite3 = nb::module_::import_("sqlite3");
    nb::module_ threading = nb::module_::import_("threading");
    nb::module_ os = nb::module_::import_("os");
    nb::module_ tempfile = nb::module_::import_("tempfile");
    G->wraps = functools.attr("wraps");
    G->sqlite3 = sqlite3;
    G->RLock = threading.attr("RLock");
    G->OrderedDict = nb::module_::import_("collections").attr("OrderedDict");
    G->Path = nb::module_::import_("pathlib").attr("Path");
    G->np = nb::module_::import_("numpy");
    G->int64 = G->np.attr("int64");
    G->property = nb::module_::import_("builtins").attr("property");
    G->os_replace = os.attr("replace");
    G->os_unlink = os.attr("unlink");
    G->os_close = os.attr("close");
    G->mkstemp = tempfile.attr("mkstemp");
    nb::module_ parser = nb::module_::import_("korvex_engine._filter_parser");
    G->FilterError = parser.attr("FilterError");
    G->compile_filter = parser.attr("compile_filter");
    G->filter_cache_key = parser.attr("filter_cache_key");
    G->MetadataFilter = nb::module_::import_("korvex_engine._filter_tree").attr("MetadataFilter");
    G->write_config = nb::module_::import_("korvex_engine._persistence").attr("write_config");
    nb::module_ sql = nb::module_::import_("korvex_engine._sql");
    G->SQL_CHUNK = sql.attr("SQL_CHUNK");
    G->AddColumn = sql.attr("AddColumn");
    G->Query = sql.attr("Query");
    G->Update = sql.attr("Update");
    G->chunks = sql.attr("chunks");
    G->validate_identifier = sql.attr("validate_identifier");
    G->select_action = nb::cast<long>(sqlite3.attr("SQLITE_SELECT"));
    G->read_action = nb::cast<long>(sqlite3.attr("SQLITE_READ"));
    G->function_action = nb::cast<long>(sqlite3.attr("SQLITE_FUNCTION"));
    G->ok = sqlite3.attr("SQLITE_OK");
    G->deny = sqlite3.attr("SQLITE_DENY");

    // Names a reader of the module expects to find, as the module's own globals.
    m.attr("functools") = functools;
    m.attr("sqlite3") = sqlite3;
    m.attr("threading") = threading;
    m.attr("OrderedDict") = G->OrderedDict;
    m.attr("Path") = G->Path;
    m.attr("np") = G->np;
    m.attr("FilterError") = G->FilterError;
    m.attr("compile_filter") = G->compile_filter;
    m.attr("filter_cache_key") = G->filter_cache_key;
    m.attr("MetadataFilter") = G->MetadataFilter;
    m.attr("write_config") = G->write_config;
    m.attr("SQL_CHUNK") = G->SQL_CHUNK;
    m.attr("AddColumn") = G->AddColumn;
    m.attr("Query") = G->Query;
    m.attr("Update") = G->Update;
    m.attr("chunks") = G->chunks;
    m.attr("validate_identifier") = G->validate_identifier;

    m.attr("_SCHEMA") = SCHEMA;
    // Exported so positions_impl reads the cache limit from the module; changing _CACHE_SIZE there
    // changes it for every store.
    m.attr("_CACHE_SIZE") = CACHE_SIZE;

    // dynamic_attr lets functools.wraps set attributes on each wrapper. __get__ makes instances
    // bind like functions, and __repr__ shows the __qualname__ that wraps copied.
    nb::class_<StoreMethod>(m, "_StoreMethod", nb::dynamic_attr(),
                            "A store method run under the store's lock (and, for writes, in one transaction).")
        .def("__call__", &method_call)
        .def("__repr__",
             [](nb::handle w) {
                 nb::object name = nb::getattr(w, "__qualname__", nb::str("?"));
                 return nb::str("<store method {}>").format(name);
             })
        .def("__get__", &method_get, "obj"_a.none(), "objtype"_a.none() = nb::none());
    m.def("_locked", &locked, "method"_a.none(),
          "Wrap a store method so that it runs holding the store's re-entrant lock.");
    m.def("_writes", &writes, "method"_a.none(),
          "Wrap a store write: under the lock, in one transaction that rolls back on any exception,\n"
          "emptying the positions cache whether the write succeeded or not.");

    // dynamic_attr gives each store the instance dict that holds _conn, _lock and _cache.
    auto cls = nb::class_<SQLFilterObj>(
        m, "SQLFilter", nb::dynamic_attr(), nb::is_weak_referenceable(),
        "In-memory SQLite store of ids, metadata and role grants, addressed by position.\n\n"
        "Positions follow strict append order, so a store fed the same ids in the same order as an\n"
        "index stays aligned with it. `positions(filter, roles)` answers which positions match a SQL\n"
        "WHERE fragment, a $-operator dict or a MetadataFilter chain, restricted to documents granted\n"
        "to any of `roles` (None skips the access check, [] matches nothing). Results are cached\n"
        "until the next write. Safe to share between threads.");
    // Set before any query can run, and exported below as _AUTHORIZED_TABLES and
    // _AUTHORIZED_FUNCTIONS.
    G->tables = nb::frozenset(nb::make_tuple("docs", "metadata", "metadata_multi", "doc_access"));
    G->functions = nb::frozenset(nb::make_tuple("like"));

    // These three helpers are not wrapped: they run under the lock and transaction of the public
    // method that calls them, looked up through the instance.
    cls.def("__init__", &init_store);
    cls.def("_positions_for", &positions_for, "ids"_a.none(), "The position of every id, in the order of `ids`.");
    cls.def("_ensure_columns", &ensure_columns, "keys"_a.none(), "Make every key of `keys` a column of `metadata`.");
    cls.def("_set_metadata", &set_metadata, "positions"_a.none(), "metas"_a.none(),
            "Write entry i of `metas` for position i of `positions`.");

    // Signatures as help() shows them (the bodies take plain objects and check them).
    static const char *const signatures[][2] = {
        {"add", "def add(self, ids: list[str], metadata: list[dict] | None = None) -> None"},
        {"update", "def update(self, ids: list[str], metadata: list[dict]) -> None"},
        {"delete", "def delete(self, ids: list[str]) -> None"},
        {"compact", "def compact(self) -> None"},
        {"grant", "def grant(self, ids: list[str], roles: list[str]) -> None"},
        {"revoke", "def revoke(self, ids: list[str], roles: list[str]) -> None"},
        {"filter_by_roles", "def filter_by_roles(self, roles: list[str]) -> numpy.ndarray"},
        {"schema", "def schema(self) -> tuple[set[str], set[str]]"},
        {"positions", "def positions(self, filter: str | dict | MetadataFilter | None = None, "
                      "roles: list[str] | None = None) -> numpy.ndarray"},
        {"save", "def save(self, directory: str) -> None"},
        {"size", "def size(self) -> int"},
        {"ids", "def ids(self) -> list[str]"},
    };
    // Builds a function scoped to the class with the signature text found for `name`. self and
    // every argument accept None because the bodies do their own type checks.
    auto body = [&](auto fn, const char *name, const char *doc, auto... args) {
        const char *sig = nullptr;
        for (auto &entry : signatures)
            if (std::string(entry[0]) == name)
                sig = entry[1];
        return nb::cpp_function(fn, nb::scope(cls), nb::name(name), nb::sig(sig), "self"_a.none(), args..., doc);
    };
    // Installs the wrapper as a class attribute; being a descriptor, it binds to the instance on
    // access.
    auto wrap_method = [&](bool is_write, nb::object b, const char *name) {
        nb::object w = is_write ? writes(b) : locked(b);
        nb::setattr(cls, name, w);
    };
    // Write methods: each body commits on its own, inside the transaction method_call opened.
    wrap_method(true,
                body(&add_impl, "add",
                     "Register `ids` at the next positions, in order, with their metadata (entry i for id i).",
                     "ids"_a.none(), "metadata"_a.none() = nb::none()),
                "add");
    wrap_method(true,
                body(&update_impl, "update",
                     "Patch the metadata of registered `ids`: only the keys given change.", "ids"_a.none(),
                     "metadata"_a.none()),
                "update");
    wrap_method(true,
                body(&delete_impl, "delete",
                     "Remove `ids` with their metadata and grants; positions keep their gaps until compact().",
                     "ids"_a.none()),
                "delete");
    wrap_method(true,
                body(&compact_impl, "compact",
                     "Renumber the positions 0..n-1 in their order, as an index does after its own delete."),
                "compact");
    wrap_method(true,
                body(&grant_impl, "grant", "Grant every role of `roles` on every document of `ids`.", "ids"_a.none(),
                     "roles"_a.none()),
                "grant");
    wrap_method(true,
                body(&revoke_impl, "revoke", "Revoke every role of `roles` on every document of `ids`.",
                     "ids"_a.none(), "roles"_a.none()),
                "revoke");

    // The chain starters check only that column and op, or pattern, are exact str before handing
    // them to a new MetadataFilter; values are left to the chain. They are not wrapped with
    // _locked.
    cls.def(
        "where",
        [](nb::handle self, nb::handle column, nb::handle op, nb::handle value) {
            require_str(column, "column");
            require_str(op, "op");
            return chain(self).attr("where")(column, op, value);
        },
        "column"_a.none(), "op"_a.none(), "value"_a.none(), "Start a filter chain bound to this store with a scalar condition.");
    cls.def(
        "where_any",
        [](nb::handle self, nb::handle column, nb::handle op, nb::handle value) {
            require_str(column, "column");
            require_str(op, "op");
            return chain(self).attr("where_any")(column, op, value);
        },
        "column"_a.none(), "op"_a.none(), "value"_a.none(),
        "Start a filter chain with a condition that holds when any value of a multi-valued key matches.");
    cls.def(
        "where_like",
        [](nb::handle self, nb::handle column, nb::handle pattern) {
            require_str(column, "column");
            require_str(pattern, "pattern");
            return chain(self).attr("where_like")(column, pattern);
        },
        "column"_a.none(), "pattern"_a.none(), "Start a filter chain with a LIKE condition on a scalar column.");
    cls.def(
        "where_any_like",
        [](nb::handle self, nb::handle column, nb::handle pattern) {
            require_str(column, "column");
            require_str(pattern, "pattern");
            return chain(self).attr("where_any_like")(column, pattern);
        },
        "column"_a.none(), "pattern"_a.none(), "Start a filter chain with a LIKE condition on a multi-valued key.");
    cls.def(
        "where_between",
        [](nb::handle self, nb::handle column, nb::handle low, nb::handle high) {
            require_str(column, "column");
            return chain(self).attr("where_between")(column, low, high);
        },
        "column"_a.none(), "low"_a.none(), "high"_a.none(), "Start a filter chain with a BETWEEN condition on a scalar column.");
    cls.def(
        "where_null",
        [](nb::handle self, nb::handle column) {
            require_str(column, "column");
            return chain(self).attr("where_null")(column);
        },
        "column"_a.none(), "Start a filter chain with an IS NULL condition on a scalar column.");

    // Read methods run under the lock without a transaction and leave the cache as it is.
    wrap_method(false,
                body(&filter_by_roles_impl, "filter_by_roles",
                     "Positions granted to any of `roles`, ascending (uncached, no filter).", "roles"_a.none()),
                "filter_by_roles");
    wrap_method(false, body(&schema_impl, "schema", "(scalar metadata columns, multi-valued metadata keys)."),
                "schema");
    wrap_method(false,
                body(&positions_impl, "positions",
                     "Sorted, read-only int64 positions matching `filter` (SQL text, $-operator dict or\n"
                     "MetadataFilter) and granted to any of `roles` (None: no access check). Cached until\n"
                     "the next write.",
                     "filter"_a.none() = nb::none(), "roles"_a.none() = nb::none()),
                "positions");
    // Plain methods: positions_impl and query_positions reach them through the instance, so a
    // subclass can replace them.
    cls.def("_query_positions", &query_positions, "filter"_a.none(), "roles"_a.none(), "`positions()` without the cache.");
    cls.def("_as_filter_tree", &as_filter_tree, "filter"_a.none(),
            "Every filter form as a MetadataFilter (chains are checked against the schema).");
    wrap_method(false,
                body(&save_impl, "save",
                     "Write config.json and filter.db (a copy of the whole database) into `directory`.",
                     "directory"_a.none()),
                "save");
    // A classmethod, not wrapped, since it works on a new store no other thread can see yet.
    korvex::def_classmethod(cls, "load", &load_impl, "cls"_a.none(), "directory"_a.none(),
                            "Restore a store saved by save() from `directory` into a new in-memory database.");
    // The properties call the locked wrapper with the instance as self, so reading size or ids
    // also takes the lock.
    nb::setattr(cls, "size",
                G->property(locked(body(&size_impl, "size", "Number of registered documents."))));
    nb::setattr(cls, "ids", G->property(locked(body(&ids_impl, "ids", "Registered ids in position order."))));

    m.attr("_AUTHORIZED_TABLES") = G->tables;
    m.attr("_AUTHORIZED_FUNCTIONS") = G->functions;
    // Takes the five arguments sqlite3 passes to an authorizer; the last two are ignored.
    m.def("_filter_authorizer", &filter_authorizer, "action"_a.none(), "arg1"_a.none(), "arg2"_a.none(),
          "db_name"_a.none(), "trigger"_a.none(),
          "SQLite authorizer of position queries: SELECT, reads of the store's four tables and LIKE only.");
}
