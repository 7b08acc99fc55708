// Shared declarations of SQLFilter, the SQLite-backed metadata and access store
// behind filtered searches, split over binding.cpp, helpers.cpp, writes.cpp,
// queries.cpp and persist.cpp.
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
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/filter_limits.hpp"
#include "korvex/globals.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;

namespace korvex {
namespace filter_store {

using korvex::raise_format;
using korvex::require_exact;

// Module globals (the imported names and the module's own constants), looked up
// at each use.
extern korvex::ModuleGlobals G;

inline const char *const SCHEMA =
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

inline constexpr long CACHE_SIZE = 256;

// Exit code's call of a store whose lock a thread stopped by the exit holds.
inline constexpr const char *HELD_AT_EXIT =
    "SQLFilter: the interpreter is exiting and another thread's call holds this filter store.";

struct SQLFilterObj {};  // all state lives in the instance dict

// helpers.cpp
void require_list(nb::handle obj, const char *name);
void require_str(nb::handle obj, const char *name);
void check_str_or_none(nb::handle item);
nb::object conn_of(nb::handle self);
std::string text_of(nb::handle obj);
std::string column_ddl(const std::string &name);
nb::object build(nb::handle builder);
nb::object fetchall(nb::handle cur, nb::handle sql, nb::handle params);
nb::object fetchall(nb::handle cur, const char *sql);
nb::object first_item(nb::handle row);
nb::object call_with_kwargs(nb::handle fn, nb::handle kwargs);
nb::object unique_positions(nb::handle rows);

// helpers.cpp: the store's errors that are also the sqlite3 module's (or the
// interpreter's) error the same fault used to raise.
nb::handle repeated_ids_error();    // ValueError and sqlite3.IntegrityError
nb::handle damaged_file_error();    // ValueError and sqlite3.DatabaseError
nb::handle unbindable_error();      // TypeError and sqlite3.ProgrammingError
nb::handle integer_range_error();   // ValueError and OverflowError
nb::handle not_a_mapping_error();   // TypeError and AttributeError

// binding.cpp
// How many `_atomic` calls of this store are running (on the thread holding its
// lock): writes inside one neither begin nor commit a transaction of their own.
long write_scope_depth(nb::handle self);
nb::object connect_memory();
void set_state(nb::handle self, nb::handle conn);
// Holds every live store's locks across os.fork (see binding.cpp).
void register_fork_hooks();
// Registers them again (and the indexes' after them) when concurrent.futures was
// imported after them: its fork hook takes a lock that is not reentrant, and a
// signal handler that forks after the stores' wait must not find it taken.
void keep_store_hooks_first();

// writes.cpp
void commit_write(nb::handle self);
void check_ids(nb::handle ids);
nb::object positions_for(nb::handle self, nb::handle ids);
void ensure_columns(nb::handle self, nb::handle keys);
void set_metadata(nb::handle self, nb::handle positions, nb::handle metas);
void add_impl(nb::handle self, nb::handle ids, nb::handle metadata);
void update_impl(nb::handle self, nb::handle ids, nb::handle metadata);
void delete_impl(nb::handle self, nb::handle ids);
void compact_impl(nb::handle self);
void grant_impl(nb::handle self, nb::handle ids, nb::handle roles);
void revoke_impl(nb::handle self, nb::handle ids, nb::handle roles);

// queries.cpp
nb::object schema_impl(nb::handle self);
nb::object filter_by_roles_impl(nb::handle self, nb::handle roles);
nb::object as_filter_tree(nb::handle self, nb::handle filter);
nb::object query_positions(nb::handle self, nb::handle filter, nb::handle roles);
nb::object positions_impl(nb::handle self, nb::handle filter, nb::handle roles);
nb::object cache_lock_of(nb::handle self);
nb::object filter_authorizer(nb::handle action, nb::handle arg1, nb::handle arg2, nb::handle, nb::handle);
nb::object size_impl(nb::handle self);
nb::object ids_impl(nb::handle self);
nb::object chain(nb::handle self);

// limits.cpp
// What one scan of a filter's SQL text finds.
struct SqlScan {
    // The bracket put around a filter's SQL keeps the role condition out of its
    // reach only if the text cannot close that bracket or comment the rest of the
    // statement away. Rendered filters always satisfy this; a hand-written chain
    // (a MetadataFilter subclass with its own to_sql) must too.
    bool self_contained = false;
    // AND / OR words outside quotes: SQLite's planning time grows with the square
    // of the terms they join.
    int64_t connectives = 0;
    // LIKE words outside quotes (the operator and the function alike).
    int64_t likes = 0;
};
SqlScan scan_sql(const std::string &sql);
[[noreturn]] void raise_filter_error(const char *fmt, ...);
// What a filter's tree weighs against the compiler's condition bound.
struct TreeCost {
    int64_t units = 0;       // condition units (korvex::filter_limits::condition_units)
    int64_t conditions = 0;  // leaf conditions
    int64_t values = 0;      // values the tree's own nodes bind
    int64_t depth = 0;       // AND / OR / NOT levels
    int64_t likes = 0;       // LIKE conditions
    int64_t like_bytes = 0;  // their patterns' UTF-8 bytes together
    bool foreign = false;    // holds a node class of the caller's own
};
TreeCost weigh_tree(nb::handle tree);
TreeCost check_tree(nb::handle conn, nb::handle tree, int64_t roles);
void check_filter_size(nb::handle conn, const TreeCost &cost, const SqlScan &scan, int64_t params, int64_t roles);
int64_t variable_limit(nb::handle conn);
void refuse_values(int64_t values, int64_t limit);
nb::object run_position_query(nb::handle conn, nb::handle sql, nb::handle params);

// keys.cpp: the `position` column holds row keys; what the store reports is
// their visible position, equal to the key unless the state says otherwise.
struct KeyState {
    // Unknown: every key is its visible position, the keys are not listed (a
    // loaded store). Dense: the keys are 0..n-1 and visible as themselves. Same:
    // `keys` listed, each visible as itself. Mapped: `keys[i]` is visible as
    // `vis[i]` (both ascending, vis[i] <= keys[i]).
    // Holes: the keys are 0..kend-1 but `khole`, the visible positions
    // 0..vend-1 but `vhole` (both sorted; neither end is a hole), the i-th key
    // visible as the i-th position. What deletes and compactions of a dense
    // store leave: kept in the size of what was deleted, not of the store.
    enum Kind { Unknown, Dense, Same, Mapped, Holes } kind = Unknown;
    int64_t n = 0;
    std::vector<int64_t> keys;
    std::vector<int64_t> vis;
    int64_t kend = 0, vend = 0;
    std::vector<int64_t> khole, vhole;
    bool same_holes = false;  // Holes whose keys are visible as themselves
    // Keys of deleted documents whose metadata, multi-valued and access rows are
    // still in the tables (sorted; always key holes below `kend`). A delete
    // removes only the `docs` row; every query reaches the other tables through
    // a live `docs` row or drops these keys, and they are removed in bulk later
    // (see purge_orphans).
    std::shared_ptr<const std::vector<int64_t>> orphans;
    size_t orphan_count() const { return orphans ? orphans->size() : 0; }
    // Whether some key is visible as another position.
    bool translates() const { return kind == Mapped || (kind == Holes && !same_holes); }
};
using KeyStatePtr = std::shared_ptr<const KeyState>;
KeyStatePtr key_state(nb::handle self);
void restore_key_state(nb::handle self, const KeyStatePtr &saved);
// Counts the store's commits, so that a failed write puts the state back only
// when its transaction was not committed.
uint64_t key_commits(nb::handle self);
void note_commit(nb::handle self);
void init_keys(nb::handle self, bool empty);
// Held by a write body while it holds row keys across calls into Python code (a
// value's __conform__, a subclass's hook): the rows must not move meanwhile.
class KeysInUse {
  public:
    explicit KeysInUse(nb::handle self);
    ~KeysInUse();
    KeysInUse(const KeysInUse &) = delete;
    KeysInUse &operator=(const KeysInUse &) = delete;

  private:
    nb::object map_;
};
// Whether a write body under way holds row keys (see KeysInUse).
bool keys_held(nb::handle self);
// Held by the write wrapper around each write call: a write that starts while
// another one is under way (from a value's __conform__, say) joins it.
class WriteUnderWay {
  public:
    explicit WriteUnderWay(nb::handle self);
    ~WriteUnderWay();
    WriteUnderWay(const WriteUnderWay &) = delete;
    WriteUnderWay &operator=(const WriteUnderWay &) = delete;

  private:
    nb::object map_;
};
int64_t writes_under_way(nb::handle self);
void keys_added(nb::handle self, int64_t first_key, int64_t count);
// Before a delete's rows go: a loaded store's keys, unread so far, are looked at
// (cheaply) so that the delete keeps only what it deletes when they are 0..n-1.
void keys_before_delete(nb::handle self);
// `rows_left`: only the `docs` rows of `positions` went; their other rows
// become orphans. Returns the orphan keys that must go now (those past the last
// live key, which the next add would take again).
std::vector<int64_t> keys_deleted(nb::handle self, nb::handle positions, bool rows_left = false);
// Whether a delete may leave the other rows of its keys for later: the keys are
// known (0..n-1 with holes), so every orphan is a hole below the next key.
bool keys_can_leave_rows(nb::handle self);
// Removes the rows of every orphan key, in one write of its own (a savepoint
// inside a write already open). Answers do not change, so the cache stays.
void purge_orphans(nb::handle self);
// Removes the rows of `keys` from the tables other than `docs`, inside the
// caller's transaction.
void delete_rows_of(nb::handle self, const std::vector<int64_t> &keys);
// Sorted positions from a table other than `docs`, without orphan keys.
nb::object drop_orphans(nb::handle self, nb::handle found);
size_t orphan_count(nb::handle self);
void keys_compacted(nb::handle self);
// After a compaction: once the keys of deleted documents outnumber the
// documents (a store whose documents turn over), the rows move to their visible
// positions, so that what every later write and answer walks through stays in
// proportion to the store. Not inside a write that holds keys.
void renumber_if_holes_pile_up(nb::handle self);
bool keys_are_visible(nb::handle self);
nb::object to_visible(nb::handle self, nb::handle found);
// Visible positions (a list of ints) to the keys of their rows, and a list of
// keys to their visible positions.
nb::object to_keys(nb::handle self, nb::handle positions);
nb::object visible_list(nb::handle self, nb::handle keys);
void renumber_rows(nb::handle self);
// Where the keys stop being their visible positions: (first key, key - visible)
// at each change, ascending; empty when every key is visible as itself.
std::vector<std::pair<int64_t, int64_t>> key_shifts(nb::handle self);
void define_key_map(nb::module_ &m);

// persist.cpp
// Beyond this many shifts the SQL text of the search tree grows past ~200 KB:
// a temporary table of them takes its place.
constexpr size_t kInlineShifts = 4096;
std::string visible_position_sql(const std::vector<std::pair<int64_t, int64_t>> &shifts);
void fill_shift_table(nb::handle conn, const std::vector<std::pair<int64_t, int64_t>> &shifts);
std::string quoted(const std::string &name);
std::pair<std::string, std::string> translated_columns(nb::handle cur, const std::string &schema, const std::string &t,
                                                       const std::string &position);
void save_impl(nb::handle self, nb::handle directory);
nb::object load_impl(nb::handle cls, nb::handle directory);
nb::object positions_dense_impl(nb::handle self);

}  // namespace filter_store
}  // namespace korvex
