// Persistence: save copies the whole database to filter.db; load accepts only
// the layout this store writes.
#include <cerrno>
#include <string>
#include <vector>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/error_types.hpp"
#include "korvex/paths.hpp"
#include "korvex/undo.hpp"

using namespace nb::literals;

namespace korvex {
namespace filter_store {

// ---------------------------------------------------------------------------
// Saving and loading

// The whole database in one step, inside the target's transaction context:
// committed when the copy succeeds, rolled back when it fails.
void backup_into(nb::handle source, nb::handle target) {
    try {
        source.attr("backup")(target);
    } catch (...) {
        target.attr("rollback")();
        throw;
    }
    target.attr("commit")();
}

// `path` as a file: URI naming exactly that file, with `query` appended. This
// SQLite takes URIs even without the flag, so a plain name of the caller's
// ("file::memory:", "file:x?mode=ro") could otherwise open another database or
// none; the URI quotes every '?', '#' and '%' of the path.
nb::object file_uri(nb::handle path, const char *query) {
    return korvex::import_module("pathlib").attr("Path")(path).attr("absolute")().attr("as_uri")() + nb::str(query);
}

// The whole database into a new file at `path`. A journal SQLite may leave
// beside a copy that failed part-way is removed with it.
void copy_database(nb::handle source, nb::handle path) {
    try {
        nb::object target = G("sqlite3").attr("connect")(file_uri(path, ""), "uri"_a = true);
        try {
            backup_into(source, target);
        } catch (...) {
            target.attr("close")();
            throw;
        }
        target.attr("close")();
    } catch (...) {
        try {
            korvex::import_module("os").attr("unlink")(nb::str(path) + nb::str("-journal"));
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// SQLite's own file layer refuses a path (symlinks resolved) beyond 512 bytes,
// with "unable to open database file" naming nothing; its journal adds a suffix.
// Such a path is written and read by this process instead, as the database's
// image: the same file SQLite would have written.
bool too_long_for_sqlite(nb::handle path) { return korvex::real_path(path).size() + 16 >= 512; }

// The database into a new file at `path`: through the backup interface, or as
// the database's image where SQLite cannot open the path.
void write_database(nb::handle source, nb::handle path) {
    if (!too_long_for_sqlite(path)) {
        copy_database(source, path);
        return;
    }
    nb::object image = source.attr("serialize")();
    korvex::import_module("pathlib").attr("Path")(path).attr("write_bytes")(image);
}

// The saved database into the in-memory connection `conn`.
void read_database(nb::handle path, nb::handle conn) {
    if (too_long_for_sqlite(path)) {
        nb::object image = korvex::import_module("korvex_engine._persistence").attr("read_bytes")(path);
        conn.attr("deserialize")(image);
        return;
    }
    // Read-only: loading never creates or changes anything on disk.
    nb::object source = G("sqlite3").attr("connect")(file_uri(path, "?mode=ro"), "uri"_a = true);
    try {
        backup_into(source, conn);
    } catch (...) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
}

namespace {

// The shift of "x.position" known to lie between shifts[lo - 1].first (or
// nothing) and shifts[hi].first (or nothing): a binary search written as nested
// CASEs, so each row costs a few comparisons however many shifts there are.
void append_shift_search(std::string &e, const std::vector<std::pair<int64_t, int64_t>> &shifts, size_t lo,
                         size_t hi) {
    if (lo == hi) {
        e += lo == 0 ? "0" : std::to_string(shifts[lo - 1].second);
        return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    e += "CASE WHEN x.position >= " + std::to_string(shifts[mid].first) + " THEN ";
    append_shift_search(e, shifts, mid + 1, hi);
    e += " ELSE ";
    append_shift_search(e, shifts, lo, mid);
    e += " END";
}

}  // namespace

// "x.position" as its visible position, for the shifts of key_shifts(): a
// search over them written in the statement, or a lookup in a temporary table
// of them when they are very many (see fill_shift_table).
std::string visible_position_sql(const std::vector<std::pair<int64_t, int64_t>> &shifts) {
    if (shifts.size() > kInlineShifts)
        return "x.position - COALESCE((SELECT s.shift FROM temp.korvex_shift s WHERE s.start <= x.position "
               "ORDER BY s.start DESC LIMIT 1), 0)";
    std::string e = "x.position - (";
    append_shift_search(e, shifts, 0, shifts.size());
    return e + ")";
}

// The temporary table visible_position_sql() reads, when it reads one; inside
// the caller's transaction.
void fill_shift_table(nb::handle conn, const std::vector<std::pair<int64_t, int64_t>> &shifts) {
    if (shifts.size() <= kInlineShifts)
        return;
    conn.attr("execute")("CREATE TEMP TABLE IF NOT EXISTS korvex_shift (start INTEGER PRIMARY KEY, shift INTEGER NOT NULL)");
    conn.attr("execute")("DELETE FROM temp.korvex_shift");
    nb::list rows;
    for (const auto &sh : shifts)
        rows.append(nb::make_tuple(sh.first, sh.second));
    conn.attr("executemany")("INSERT INTO temp.korvex_shift (start, shift) VALUES (?, ?)", rows);
}

std::string quoted(const std::string &name) {
    std::string q = "\"";
    for (char c : name) {
        q += c;
        if (c == '"')
            q += '"';
    }
    return q + "\"";
}

// A table's columns (quoted) and the same read from "x", its position
// translated; the row id first unless the position is it.
std::pair<std::string, std::string> translated_columns(nb::handle cur, const std::string &schema, const std::string &t,
                                                       const std::string &position) {
    std::string cols, values;
    bool position_is_rowid = false;
    const std::string pragma = "PRAGMA " + schema + ".table_info(" + quoted(t) + ")";
    for (nb::handle info : fetchall(cur, pragma.c_str())) {
        const std::string c = nb::cast<std::string>(info[1]);
        if (c == "position" && nb::cast<long>(info[5]) == 1)
            position_is_rowid = true;
        cols += ", " + quoted(c);
        values += c == "position" ? ", " + position : ", x." + quoted(c);
    }
    cols = position_is_rowid ? cols.substr(2) : "rowid" + cols;
    values = position_is_rowid ? values.substr(2) : "x.rowid" + values;
    return {cols, values};
}

namespace {

// The statement that made a schema object, made in the attached "korvex_save"
// instead; SQLite keeps it there as the same text. Empty when the text is not
// one this store writes.
std::string in_save_schema(const std::string &type, const std::string &name, const std::string &sql) {
    for (const char *head : {"CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX "}) {
        const std::string h(head);
        if ((type == "table") != (h == "CREATE TABLE "))
            continue;
        if (sql.compare(0, h.size() + name.size() + 1, h + name + " ") == 0)
            return h + "korvex_save." + sql.substr(h.size());
    }
    return std::string();
}

// The database into a new file at `path`, its rows at their visible positions,
// without moving the store's own rows: the schema objects are made in the
// order and with the texts the store's database holds, then each table's rows
// are copied in order (row ids kept), their positions translated on the way.
// False when the store cannot take this way (a write of it is open, or its
// schema holds what this copy does not know); nothing is written then.
bool write_translated(nb::handle self, nb::handle path, const std::vector<std::pair<int64_t, int64_t>> &shifts) {
    nb::object conn = conn_of(self);
    if (korvex::truthy(conn.attr("in_transaction")))
        return false;  // ATTACH is refused inside a transaction
    nb::object cur = conn.attr("cursor")();
    std::vector<std::string> creates, tables;
    for (nb::handle row : fetchall(cur, "SELECT type, name, sql FROM main.sqlite_master ORDER BY rowid")) {
        const std::string type = nb::cast<std::string>(row[0]), name = nb::cast<std::string>(row[1]);
        if (row[2].is_none()) {
            if (type == "index" && name.rfind("sqlite_autoindex_", 0) == 0)
                continue;  // made again by its table's own statement
            return false;
        }
        const std::string made = in_save_schema(type, name, nb::cast<std::string>(row[2]));
        if (made.empty() || (type != "table" && type != "index"))
            return false;
        creates.push_back(made);
        if (type == "table")
            tables.push_back(name);
    }
    const std::string position = visible_position_sql(shifts);
    std::vector<std::string> copies;
    for (const std::string &t : tables) {
        const auto [cols, values] = translated_columns(cur, "main", t, position);
        copies.push_back("INSERT INTO korvex_save." + quoted(t) + " (" + cols + ") SELECT " + values + " FROM main." +
                         quoted(t) + " x ORDER BY x.rowid");
    }
    nb::object uri = file_uri(path, "");
    korvex::run_or_undo(
        [&] {
            conn.attr("execute")("ATTACH DATABASE ? AS korvex_save", nb::make_tuple(uri));
            // A file of its own that replaces filter.db only once complete and
            // flushed: it needs no journal of its own.
            conn.attr("execute")("PRAGMA korvex_save.journal_mode = OFF");
            conn.attr("execute")("PRAGMA korvex_save.synchronous = OFF");
            conn.attr("execute")("BEGIN");
            fill_shift_table(conn, shifts);
            for (const std::string &sql : creates)
                conn.attr("execute")(nb::str(sql.c_str(), sql.size()));
            for (const std::string &sql : copies)
                conn.attr("execute")(nb::str(sql.c_str(), sql.size()));
            if (shifts.size() > kInlineShifts)
                conn.attr("execute")("DELETE FROM temp.korvex_shift");
            conn.attr("commit")();
            conn.attr("execute")("DETACH DATABASE korvex_save");
        },
        [&] {
            if (korvex::truthy(conn.attr("in_transaction")))
                conn.attr("rollback")();
            for (nb::handle db : fetchall(cur, "PRAGMA database_list"))
                if (nb::cast<std::string>(db[1]) == "korvex_save")
                    conn.attr("execute")("DETACH DATABASE korvex_save");
        });
    return true;
}

}  // namespace

void save_impl(nb::handle self, nb::handle directory) {
    require_str(directory, "directory");
    // A copy of the database cannot be taken while a write of this store holds
    // it (a write joined into `_atomic` that has not ended): SQLite's copy would
    // wait for that write for good, and the rows it has not committed yet may
    // still go back.
    if (korvex::truthy(conn_of(self).attr("in_transaction")))
        raise_format(PyExc_RuntimeError,
                     "A filter store cannot be saved inside a write of the same store; save it once the write has "
                     "ended.");
    nb::object d = G("Path")(directory);
    korvex::SaveScope scope(d);  // joins the filtered index's save when it is the caller
    korvex::make_directory(d);
    nb::dict config;
    config["index_type"] = "sql_filter";
    G("write_config")(korvex::child(d, "config.json"), config);
    // The copy goes to a temporary file that replaces filter.db with the rest of
    // the save, so a failed save never leaves an empty or partial database.
    // The file holds visible positions, 0..n-1 after a compaction, as any
    // build of the store reads them.
    // Rows whose keys differ from their visible positions are written where
    // they are visible, by a copy that translates them (much cheaper than
    // moving them in the store first); where that way is closed they are moved.
    // The file holds no row of a deleted document.
    purge_orphans(self);
    const std::vector<std::pair<int64_t, int64_t>> shifts = key_shifts(self);
    nb::object source = conn_of(self);
    nb::object me = nb::borrow(self);
    korvex::write_file_with(korvex::child(d, "filter.db"), nb::cpp_function([source, me, &shifts](nb::handle path) {
                                if (!shifts.empty() && !too_long_for_sqlite(path) && write_translated(me, path, shifts))
                                    return;
                                renumber_rows(me);
                                write_database(source, path);
                            }));
    scope.commit();
}

struct ExpectedEntry {
    const char *type, *name, *tbl;
    std::string sql;  // empty: sql is NULL
};

// The schema objects a saved store holds, with the statement texts SQLite keeps
// for them (the schema script's statements without "IF NOT EXISTS").
std::vector<ExpectedEntry> expected_schema() {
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
    raise_format(damaged_file_error().ptr(), "Refusing to load the filter store in %R: %s.", directory.ptr(),
                 why.c_str());
}

// A saved database is outside input: accept exactly the layout this store
// writes, so a crafted file cannot bring triggers, views, extra tables,
// unusable column names or negative positions into a live store.
void validate_loaded(nb::handle conn, nb::handle directory) {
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
    // exactly as ALTER TABLE ... ADD COLUMN <name> leaves the table (a name is
    // written bare, or quoted when it is an SQL keyword).
    nb::object meta_sql = fetchall(conn, "SELECT sql FROM sqlite_master WHERE name = 'metadata'")[0][0];
    const std::string got = meta_sql.is_none() ? std::string() : text_of(meta_sql);
    std::string prefix = expected[2].sql;
    prefix.pop_back();  // the closing bracket
    bool matches = got.compare(0, prefix.size(), prefix) == 0;
    size_t at = prefix.size();
    auto take = [&](const std::string &piece) {
        if (got.compare(at, piece.size(), piece) != 0)
            return false;
        const size_t next = at + piece.size();
        if (next >= got.size() || (got[next] != ',' && got[next] != ')'))
            return false;
        at = next;
        return true;
    };
    bool first = true;
    for (nb::handle info : fetchall(conn, "PRAGMA table_xinfo(metadata)")) {
        nb::object name = info[1];
        if (first) {
            first = false;
            continue;
        }
        try {
            G("validate_identifier")(name);
        } catch (nb::python_error &e) {
            if (!korvex::is_builtin_error(e.value(), PyExc_ValueError) &&
                !korvex::is_builtin_error(e.value(), PyExc_TypeError))
                throw;
            refuse_load(directory, "metadata column " + korvex::repr_of(name) + " is not a plain identifier");
        }
        const std::string bare = text_of(name);
        matches = matches && (take(", " + bare) || take(", \"" + bare + "\""));
    }
    if (meta_sql.is_none() || !matches || got.compare(at, std::string::npos, ")") != 0)
        refuse_load(directory, "the definition of 'metadata' differs from the filter store's schema");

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

    // Every document has one metadata row and every other row names a document:
    // a document without its metadata row would never match, and rows of no
    // document would count in the size.
    const char *links[][2] = {
        {"SELECT (SELECT COUNT(*) FROM metadata) != (SELECT COUNT(*) FROM docs) OR "
         "EXISTS (SELECT 1 FROM metadata WHERE position NOT IN (SELECT position FROM docs))",
         "metadata does not hold one row for each document"},
        {"SELECT COUNT(*) FROM metadata_multi WHERE position NOT IN (SELECT position FROM docs)",
         "metadata_multi names a position no document holds"},
        {"SELECT COUNT(*) FROM doc_access WHERE position NOT IN (SELECT position FROM docs)",
         "doc_access names a position no document holds"},
    };
    for (auto &c : links)
        if (nb::cast<long long>(fetchall(conn, c[0])[0][0]) != 0)
            refuse_load(directory, c[1]);

    // Ids are unique by the schema, but a file whose index disagrees with its
    // table would still hold one id twice: count on the table itself.
    if (nb::cast<long long>(fetchall(conn, "SELECT COUNT(*) - COUNT(DISTINCT id) FROM docs NOT INDEXED")[0][0]) != 0)
        refuse_load(directory, "docs holds an id twice");
}

// Whether the documents sit at visible positions 0..size-1, which is what links
// a filtered index's store to its inner index: checked at the index's load. A
// count of the rows a position query would return and their ends, instead of
// that query: no rows come to Python, and the time limit on callers' filters
// does not apply to the library's own check (a sound save of any size loads on
// a busy machine).
nb::object positions_dense_impl(nb::handle self) {
    nb::object conn = conn_of(self);
    nb::object size = size_impl(self);
    const long long n = nb::cast<long long>(size);
    if (key_state(self)->translates()) {
        // Keys visible elsewhere (not after a load): compared one by one.
        nb::object found = to_visible(
            self, unique_positions(fetchall(
                      conn, "SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position ORDER BY 1")));
        return nb::bool_(korvex::arrays_equal(found, G("np").attr("arange")(size)));
    }
    // Positions are distinct integers (the tables' row ids): as many as the
    // store holds, from 0 to size - 1, are exactly those.
    nb::object row =
        fetchall(conn, "SELECT count(*), min(m.position), max(m.position) FROM metadata m "
                       "JOIN docs d ON d.position = m.position")[0];
    const long long count = nb::cast<long long>(row[0]);
    if (count != n)
        return nb::bool_(false);
    return nb::bool_(n == 0 || (nb::cast<long long>(row[1]) == 0 && nb::cast<long long>(row[2]) == n - 1));
}

// FileNotFoundError(message) with the errno a system call's has: an OSError without
// one is taken for a caller's (a signal handler's timeout) by the loads around this.
[[noreturn]] void raise_missing(nb::object message) {
    if (!message.is_valid())
        korvex::raise_current();
    nb::object error = nb::handle(PyExc_FileNotFoundError)(message);
    error.attr("errno") = nb::int_(ENOENT);
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw nb::python_error();
}

nb::object load_impl(nb::handle cls, nb::handle directory) {
    require_str(directory, "directory");
    // config.json is not read: a store saved beside its index in one directory
    // loads, and filter.db is checked on its own below.
    nb::object dir = G("Path")(directory);
    nb::object path = korvex::child(dir, "filter.db");
    // stat, not exists(): a symlink loop or an unreadable directory is reported as
    // what it is, naming the path.
    std::string name;
    if (!korvex::fs_name(path, name))
        korvex::raise_current();
    const korvex::Entry entry = korvex::stat_name(name, true);
    if (entry.mode == 0) {
        if (entry.error != ENOENT)
            korvex::raise_os_error(entry.error, path);
        if (korvex::stat_name(name, false).mode != 0)
            raise_missing(nb::steal(PyUnicode_FromFormat("filter.db in %R is a link to nothing: %R.", directory.ptr(),
                                                         korvex::import_module("os").attr("readlink")(path).ptr())));
        raise_missing(
            nb::steal(PyUnicode_FromFormat("No filter.db in %R: not a saved filter store.", directory.ptr())));
    }
    korvex::require_regular_file(path);  // SQLite would block on a FIFO
    nb::object store = korvex::new_instance<SQLFilterObj>(cls);
    nb::object conn = connect_memory();
    try {
        try {
            read_database(path, conn);
            validate_loaded(conn, directory);
        } catch (nb::python_error &e) {
            // Not a database, a damaged one, or a journal beside it that only a
            // writer could roll back: named as this file, whichever way it was read.
            if (e.matches(G("sqlite3").attr("DatabaseError")))
                refuse_load(directory, "filter.db cannot be read (" + text_of(e.value()) + ")");
            throw;
        }
    } catch (...) {
        conn.attr("close")();
        throw;
    }
    set_state(store, conn);
    init_keys(store, false);
    return store;
}

}  // namespace filter_store
}  // namespace korvex
