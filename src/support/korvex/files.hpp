// Durable saves and checked loads, for every index's save and load. The mechanism
// lives once, in korvex_engine._persistence (so that the scopes of modules built
// separately join one another); these are its native entry points.
//
// A save opens a SaveScope for its directory. While one is open on the thread,
// every file written through these helpers (or through _persistence from Python,
// e.g. write_config) goes to a temporary name, checked byte for byte and flushed;
// a scope opened for a directory inside the open save's one (a composite index
// calling its children's save) joins it, any other is a save of its own. When the
// outermost scope commits, the new directory replaces the old one in one step
// (or, where the file system cannot, entry by entry); when it is destroyed without
// committing, or the commit fails, the directory is left as it was.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>

namespace korvex {
namespace nb = nanobind;

class SaveScope {
public:
    // sync=false: a throwaway copy (a rollback backup) that need not reach the disk;
    // a scope that joins an open one keeps that one's setting.
    explicit SaveScope(nb::handle directory, bool sync = true);
    SaveScope(const SaveScope &) = delete;
    SaveScope &operator=(const SaveScope &) = delete;
    ~SaveScope();
    // Ends the scope successfully: the outermost one renames everything into place.
    void commit();

private:
    PyObject *save_;  // owned; null once ended
};

// load() of a saved directory, run again (a few times at most) when a save
// replaced the directory meanwhile, so that it reads one save throughout.
nb::object load_consistently(nb::handle directory, nb::handle load);

// Wraps the classmethod `cls.load(directory, base_dir=None, ...)` in load_consistently.
void guard_load(nb::handle cls);

// Writes to an index, counted so that a save can tell whether one ran while it
// was writing the index's files: each public write holds a WriteMark for its
// whole run.
struct WriteCount {
    std::atomic<uint64_t> active{0};  // writes running now
    std::atomic<uint64_t> done{0};    // writes finished
    WriteCount() = default;
    // An index built by moving or copying another starts its own count.
    WriteCount(const WriteCount &) {}
    WriteCount &operator=(const WriteCount &) { return *this; }
};

class WriteMark {
public:
    explicit WriteMark(WriteCount &count) : count_(count) { count_.active.fetch_add(1); }
    ~WriteMark() {
        count_.done.fetch_add(1);
        count_.active.fetch_sub(1);
    }
    WriteMark(const WriteMark &) = delete;
    WriteMark &operator=(const WriteMark &) = delete;

private:
    WriteCount &count_;
};

// The count as a save found it on entry, before it read anything of the index.
struct WriteSnapshot {
    explicit WriteSnapshot(const WriteCount &count)
        : count(&count), active(count.active.load()), done(count.done.load()) {}
    const WriteCount *count;
    uint64_t active, done;
};

// Called by a save inside its SaveScope: the open save refuses to commit
// (RuntimeError naming `what`, the earlier save left in place) when a write to
// `owner` was running at `since` or ran between it and the commit.
void watch_writes(nb::handle owner, const WriteSnapshot &since, const char *what);

// mkdir with parents (an existing directory is accepted); removed again when the
// save fails.
void make_directory(nb::handle path);

// np.save of `array` (pickles refused) to `path` (a str or path object), staged.
void write_npy(nb::handle path, nb::handle array);

// UTF-8 text to `path`, staged.
void write_text(nb::handle path, nb::handle text);

// A bytes object to `path`, staged.
void write_bytes(nb::handle path, nb::handle data);

// Removes the file or directory at `path` (left by an earlier save) with the save.
void remove_path(nb::handle path);

// A whole directory written by a package's own save: `fill(temporary_directory)`
// writes it; every file in it is checked (a .npy must hold the data its header
// declares, a .json must parse) and flushed, and it replaces `path` whole.
void write_directory(nb::handle path, nb::handle fill);

// A file written by its own I/O (an SQLite copy): `fill(temporary_path)` writes
// it; it is checked to be a regular file and flushed, then staged like the rest.
void write_file_with(nb::handle path, nb::handle fill);

// np.load(path, allow_pickle=False), after refusing a path that is not a regular
// file or whose header declares more data than the file holds.
nb::object load_npy(nb::handle path);

// The JSON value of a regular file, read up to its size.
nb::object read_json(nb::handle path);

// The same for a settings file, refused beyond a bound no settings file reaches.
nb::object read_settings_json(nb::handle path);

// ValueError naming `path` unless it is a regular file (symlinks followed);
// the interpreter's FileNotFoundError when it is missing.
void require_regular_file(nb::handle path);

// Before a package's own load reads `directory`: every entry must be a regular
// file, and a .npy must hold the data its header declares.
void check_saved_files(nb::handle directory);

}  // namespace korvex
