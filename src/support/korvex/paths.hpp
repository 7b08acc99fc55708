// Look-ups of entries on disk for saves and loads, made by system calls that run no
// Python code. A signal handler's exception (a caller's timeout, of any class) can
// then land only before or after one, never inside it: os.path's and pathlib's
// checks are Python code that takes an exception raised inside them for an answer
// ("no such entry", "not a link"), and a save or load went on as if it were one.
// Only the path's own __fspath__ runs Python code, and what it raises propagates.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/types.h>

#include <string>

namespace korvex {
namespace nb = nanobind;

// The name the system calls take for `path` (str, bytes or os.PathLike). False,
// with the interpreter's error set (ValueError for an embedded NUL byte, a
// UnicodeEncodeError for text the file system encoding cannot hold), for a name
// no entry can have. A path of any other type raises TypeError.
bool fs_name(nb::handle path, std::string &out);

// What stat (symlinks followed) or lstat reports. mode 0: the call failed with
// `error` (an errno).
struct Entry {
    int mode = 0;
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};
Entry stat_name(const std::string &name, bool follow);

// pathlib's exists(), is_dir() (symlinks followed) and is_symlink(): false for a
// missing entry and where the call fails with what pathlib ignores (ENOENT,
// ENOTDIR, EBADF, ELOOP) or for a name no entry can have; any other failure
// raises the OSError naming the path that pathlib raises.
bool path_exists(nb::handle path);
bool path_is_dir(nb::handle path);
bool path_is_symlink(nb::handle path);
// lstat's answer: an entry by that name is there, a symlink to nothing included.
// A file a load reads when it is there (ids.json) is checked so: one damaged into
// a dangling or looping link is then refused by the read, not taken for absent.
bool entry_exists(nb::handle path);

// os.path.realpath(path) (not strict) as bytes: symlinks resolved component by
// component, a part that does not exist kept as written, made absolute.
std::string real_path(nb::handle path);

// `dir / name` for a path object, through PurePath.joinpath: pathlib's "/" takes
// any TypeError raised inside it (a signal handler's too) for an operand it cannot
// join, and answers NotImplemented, which then went on as a path.
inline nb::object child(nb::handle dir, const char *name) { return dir.attr("joinpath")(name); }
inline nb::object child(nb::handle dir, nb::handle name) { return dir.attr("joinpath")(name); }

// OSError (its subclass for the errno) with the errno's message, naming `path`.
[[noreturn]] void raise_os_error(int error, nb::handle path);

}  // namespace korvex
