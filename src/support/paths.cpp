/*
 * POSIX path helpers that follow Python's os, pathlib and posixpath on filesystem byte names.
 * fs_name converts a path object the way os does. stat_name stats a name with the interpreter lock
 * released and retries on EINTR. pathlib_type backs the exists, is_dir and is_symlink predicates,
 * ignoring the same errors pathlib ignores. real_path resolves links non-strictly with Resolver,
 * without the lock, then makes the result absolute with getcwd and normalises it; errors are
 * raised as OSError named the way os names them.
 */
#include "korvex/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/shutdown.hpp"

namespace korvex {

// Returns false with the Python error still set when only the name's conversion fails (an embedded
// NUL, for one), so the caller can decide. A failing __fspath__ raises at once instead.
bool fs_name(nb::handle path, std::string &out) {
    PyObject *given = PyOS_FSPath(path.ptr());  // (a path object's __fspath__: the only Python code run)
    if (!given)
        raise_current();
    nb::object keep = nb::steal(given);
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(given, &bytes))
        return false;
    out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

// errno is saved while still inside the unlocked region, before GilRelease's destructor runs and
// may change it. Callers detect failure by mode == 0, with the cause in `error`.
Entry stat_name(const std::string &name, bool follow) {
    Entry entry;
    struct stat st;
    int rc, error;
    {
        GilRelease unlocked;
        do {
            rc = follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st);
        } while (rc != 0 && errno == EINTR);
        error = errno;
    }
    if (rc != 0) {
        entry.error = error;
        return entry;
    }
    entry.mode = static_cast<int>(st.st_mode);
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    return entry;
}

void raise_os_error(int error, nb::handle path) {
    // Named as os's own calls name it: by the str or bytes of a path object.
    nb::object name = nb::steal(PyOS_FSPath(path.ptr()));
    if (!name.is_valid())
        raise_current();
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so it must hold the saved code first.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    raise_current();
}

namespace {

// The type bits of the entry at `path`, pathlib's way: 0 where it ignores the failure.
int pathlib_type(nb::handle path, bool follow) {
    std::string name;
    if (!fs_name(path, name)) {
        PyErr_Clear();  // (only the name's own conversion failed: no entry has such a name)
        return 0;
    }
    const Entry entry = stat_name(name, follow);
    if (entry.mode == 0) {
        const int e = entry.error;
        // These errors mean "no such entry" to pathlib. Others, such as EACCES, are raised.
        if (e == ENOENT || e == ENOTDIR || e == EBADF || e == ELOOP)
            return 0;
        raise_os_error(e, path);
    }
    return entry.mode & S_IFMT;
}

// posixpath's join and split, on bytes.
std::string join(const std::string &a, const std::string &b) {
    if (!b.empty() && b[0] == '/')
        return b;
    if (a.empty() || a.back() == '/')
        return a + b;
    return a + "/" + b;
}

// "/a//b" splits into "/a" and "b", with the trailing slashes of the head stripped. A head made
// only of slashes, such as "//", stays as it is, and "x" gives ("", "x").
std::pair<std::string, std::string> split(const std::string &p) {
    const size_t i = p.rfind('/') + 1;  // (npos + 1 == 0)
    std::string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return {head, tail};
}

// Exactly two leading slashes are kept, while three or more become one. ".." survives only where
// nothing precedes it in a relative path, so "a/../../b" becomes "../b" and "/.." becomes "/".
std::string normpath(const std::string &path) {
    if (path.empty())
        return ".";
    size_t initial = path[0] == '/' ? 1 : 0;
    if (initial && path.compare(0, 2, "//") == 0 && path.compare(0, 3, "///") != 0)
        initial = 2;
    std::vector<std::string> comps;
    size_t start = 0;
    // `<=` lets the text after the last slash be read; start goes past size only after that final
    // component.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".")
            continue;
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(initial, '/');
    for (size_t i = 0; i < comps.size(); ++i)
        out += (i ? "/" : "") + comps[i];
    return out.empty() ? "." : out;
}

// A chain of symlinks deeper than this is refused as a loop (each link is one level).
constexpr int kMaxLinkDepth = 1000;

// `seen` maps each link's path to its resolved path. The value stays empty while that link is
// being resolved, so meeting it again means a loop.
struct Resolver {
    std::map<std::string, std::optional<std::string>> seen;
    int error = 0;  // a failed readlink (the link went meanwhile) or a chain too deep
    std::string failed;

    // posixpath._joinrealpath: false where a loop stopped the resolution.
    bool join_real(std::string &path, std::string rest, int depth) {
        if (!rest.empty() && rest[0] == '/') {
            rest.erase(0, 1);
            path = "/";
        }
        while (!rest.empty()) {
            const size_t cut = rest.find('/');
            const std::string name = rest.substr(0, cut);
            rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
            if (name.empty() || name == ".")
                continue;
            // ".." works on the text resolved so far. When that text already ends in "..", another
            // ".." is appended instead of a directory being dropped.
            if (name == "..") {
                if (!path.empty()) {
                    auto [head, tail] = split(path);
                    path = tail == ".." ? join(join(head, ".."), "..") : head;
                } else {
                    path = "..";
                }
                continue;
            }
            const std::string next = join(path, name);
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                path = next;  // (not strict: an entry that cannot be examined is taken as it is written)
                continue;
            }
            auto found = seen.find(next);
            // On a loop, resolution stops with the link path and whatever name is left, as
            // non-strict realpath does.
            if (found != seen.end()) {
                if (found->second) {
                    path = *found->second;
                    continue;
                }
                path = join(next, rest);
                return false;
            }
            if (depth >= kMaxLinkDepth) {
                error = ELOOP;
                failed = next;
                return false;
            }
            seen[next] = std::nullopt;
            // readlink writes no terminator and silently truncates, so the buffer doubles until
            // the result is shorter than the buffer.
            std::string target(256, '\0');
            for (;;) {
                const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
                if (n < 0) {
                    error = errno;
                    failed = next;
                    return false;
                }
                if (static_cast<size_t>(n) < target.size()) {
                    target.resize(static_cast<size_t>(n));
                    break;
                }
                target.resize(target.size() * 2);
            }
            // The target is resolved relative to `path`, which still names the link's directory. A
            // relative target continues from there, and an absolute one restarts at "/".
            if (!join_real(path, target, depth + 1)) {
                if (error)
                    return false;
                path = join(path, rest);
                return false;
            }
            seen[next] = path;
        }
        return true;
    }
};

}  // namespace

bool path_exists(nb::handle path) { return pathlib_type(path, true) != 0; }

bool path_is_dir(nb::handle path) { return pathlib_type(path, true) == S_IFDIR; }

bool path_is_symlink(nb::handle path) { return pathlib_type(path, false) == S_IFLNK; }

bool entry_exists(nb::handle path) { return pathlib_type(path, false) != 0; }

// The whole walk and getcwd run without the interpreter lock, so no Python object is touched until
// after the block. getcwd's buffer doubles on ERANGE.
std::string real_path(nb::handle path) {
    std::string name;
    if (!fs_name(path, name))
        raise_current();
    Resolver resolver;
    std::string resolved, cwd;
    int cwd_error = 0;
    {
        GilRelease unlocked;
        resolver.join_real(resolved, name, 0);
        if (!resolver.error && (resolved.empty() || resolved[0] != '/')) {
            std::vector<char> buf(4096);
            while (!::getcwd(buf.data(), buf.size())) {
                if (errno != ERANGE) {
                    cwd_error = errno;
                    break;
                }
                buf.resize(buf.size() * 2);
            }
            if (!cwd_error)
                cwd = buf.data();
        }
    }
    // The failed link's bytes are decoded with the filesystem encoding so the OSError can name it.
    if (resolver.error)
        raise_os_error(resolver.error, nb::steal(PyUnicode_DecodeFSDefaultAndSize(
                                           resolver.failed.data(), static_cast<Py_ssize_t>(resolver.failed.size()))));
    if (cwd_error) {
        errno = cwd_error;
        PyErr_SetFromErrno(PyExc_OSError);
        raise_current();
    }
    // A relative result is joined to the working directory before normalising; an absolute one is
    // normalised as it stands.
    return normpath(cwd.empty() ? resolved : join(cwd, resolved));
}

}  // namespace korvex
