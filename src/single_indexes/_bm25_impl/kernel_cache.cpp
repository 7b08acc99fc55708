// bm25s's compiled kernels kept on disk, so that a process after the first loads
// them instead of compiling them (seconds per kind of search otherwise).
//
// The place is numba's: NUMBA_CACHE_DIR when set, else __pycache__ beside
// bm25s's sources where writable, else the user-wide cache; no cache when none
// is writable. The files are the package's own: one per compiled entry, named
// after the function, its flavour (bm25s compiles one Python function parallel
// and serial, which numba's own names would not tell apart) and its signature.
// numba's private caching classes still choose the place, make the key and
// (un)serialise the code; the test suite checks them against the numba it runs
// with.
//
// numba runs whatever an entry holds, so an entry is read only when its bytes are
// this process's user's (or root's), and its code is unpickled only when the entry
// is whole and was compiled from what is installed now:
// - the trust comes from the entry file, not from its folders. Another user who can
//   write a folder can only add, remove or rename names in it, and whatever they
//   create is theirs: they cannot make a file that is this user's, nor change one
//   that no group or other can write. So the entry is looked at without following a
//   link (a FIFO or device in its place is never opened), opened without following
//   one and checked on the open file: the same file, regular, this user's or root's,
//   writable by no group or other, and of one name (a file of two names can be any
//   file of this user's, linked in by whoever can write the folder). An entry that
//   fails is compiled and saved in its place, with one warning per cache folder.
//   Folders are not checked, nor links for reads: they only choose which files are
//   read, and the worst another user can do in a folder they can write is delete
//   entries or put something else in their place, which costs a compile. A save
//   follows no link of another user's, which would choose where it writes. (A file
//   of this user's whose bytes another user chose, renamed in by them from a folder
//   they can also write, passes: no file check can tell; the README says so.);
// - entry names carry the user's id, so users sharing a folder (a team's cache, a
//   group-writable install) each keep their own instead of replacing each other's in
//   every process; entries are written 0644, which a umask can only narrow;
// - a SHA-256 digest written with the entry covers all of it: a flipped byte in
//   compiled code is otherwise run as it is;
// - the entry names its flavour, key and the sources it was compiled from: the
//   function's file (numba's own stamp) and every Python file of bm25s, since a
//   kernel's code includes the bm25s functions it calls, which may live in other
//   files; and the versions of numba, llvmlite, numpy and Python.
// An entry failing any of these is compiled anew and replaced. A cache that
// cannot be read or written (a full disk) never fails a search: it compiles, as
// without a cache.
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {
namespace {

const char *const kKernelModules[] = {"bm25s.numba.retrieve_utils", "bm25s.numba.selection"};

// An entry file: magic, SHA-256 of everything after the digest, the identity's
// size (4 bytes, little-endian), the identity (text), then numba's pickled code.
constexpr char kMagic[16] = "korvex-kernel-1";
constexpr size_t kDigestAt = sizeof kMagic;
constexpr size_t kDigestSize = 32;
constexpr size_t kSizeAt = kDigestAt + kDigestSize;
constexpr size_t kIdentityAt = kSizeAt + 4;
// Entries hold a few hundred kB; a larger file is no entry of ours.
constexpr size_t kMaxEntry = size_t(1) << 30;
// bm25s's sources are a few kB each; a larger file is none of them.
constexpr size_t kMaxSource = size_t(1) << 26;

// What every entry was compiled from beyond its function's own file (see above),
// worked out at import, when bm25s's files are those its modules were read from.
std::string g_sources_stamp;
// The cache folders a warning has been logged about, so that a process logs one each.
std::set<std::string> g_warned;

// Whether `e` is an ordinary failure, rather than a KeyboardInterrupt or
// SystemExit, which go on to the caller.
bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// One warning per process and cache folder, refusals included: a name the process
// cannot replace (a folder, another user's file in a sticky folder) fails every save.
void log_failure(const std::string &root, const char *what, nb::handle function, const nb::python_error &e) {
    if (!g_warned.insert(root).second)
        return;
    nb::handle error = e.value();
    G("logger").attr("warning")("numba's disk cache could not %s %s (%s: %.200s); it is compiled instead. Where "
                                "this repeats, remove what holds the entry's name or point NUMBA_CACHE_DIR at a "
                                "folder of this user's own",
                                what, function.attr("__qualname__"), nb::handle(error.type()).attr("__name__"), error);
}

std::string fs_bytes(nb::handle path) {
    nb::object b = korvex::import_module("os").attr("fsencode")(path);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::object fs_text(const std::string &path) {
    nb::object s = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!s.is_valid())
        raise_current();
    return s;
}

[[noreturn]] void raise_os_error(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_text(path).ptr());
    raise_current();
}

[[noreturn]] void raise_damaged(const char *why) { raise_format(PyExc_ValueError, "the entry is damaged: %s", why); }

nb::object sha256() { return korvex::import_module("hashlib").attr("sha256")(); }

nb::object view(const char *data, size_t size) {
    nb::object v = nb::steal(PyMemoryView_FromMemory(const_cast<char *>(data), static_cast<Py_ssize_t>(size),
                                                     PyBUF_READ));
    if (!v.is_valid())
        raise_current();
    return v;
}

nb::object bytes_of(const std::string &s) { return nb::bytes(s.data(), s.size()); }

// The UTF-8 text of a str (ASCII here: reprs, hex digests, numba's file names).
std::string utf8(nb::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data)
        raise_current();
    return std::string(data, static_cast<size_t>(size));
}

// ---- who can have written a file ----

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }
bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

enum class Found { yes, missing, refused };

// `path` resolved as realpath resolves it, following only links of this user or
// root: another user's link would choose where the cache writes (reads are safe
// through it, each file being checked). `why` names a link refused.
Found resolve(const std::string &path, std::string &out, std::string &why) {
    std::deque<std::string> rest;
    auto push_front = [&rest](const std::string &p) {
        std::vector<std::string> parts;
        size_t at = 0;
        while (at <= p.size()) {
            size_t end = p.find('/', at);
            if (end == std::string::npos)
                end = p.size();
            if (end > at)
                parts.emplace_back(p, at, end - at);
            at = end + 1;
        }
        rest.insert(rest.begin(), parts.begin(), parts.end());
    };
    std::string done;  // the part resolved so far; empty for "/"
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE)
                raise_os_error(errno, ".");
            cwd.resize(cwd.size() * 2);
        }
        push_front(path);
        push_front(cwd.data());
    } else {
        push_front(path);
    }
    int links = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            done.erase(std::min(done.size(), done.rfind('/')));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return Found::missing;
            raise_os_error(errno, next);
        }
        if (!S_ISLNK(st.st_mode)) {
            done = std::move(next);
            continue;
        }
        if (!trusted_owner(st.st_uid)) {
            why = next + " is a link made by another user";
            return Found::refused;
        }
        if (++links > 40)
            raise_os_error(ELOOP, path);
        std::vector<char> target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
        ssize_t n;
        while ((n = readlink(next.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size()))
            target.resize(target.size() * 2);
        if (n < 0)
            raise_os_error(errno, next);
        std::string to(target.data(), static_cast<size_t>(n));
        if (!to.empty() && to[0] == '/')
            done.clear();
        push_front(to);
    }
    out = done.empty() ? "/" : done;
    return Found::yes;
}

// ---- entry files ----

// Why the bytes of the entry file `st` describes may be another user's; empty when
// they are this user's or root's.
std::string untrusted(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (!trusted_owner(st.st_uid))
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (writable_by_others(st.st_mode))
        return "a group or other users can write to it";
    if (st.st_nlink != 1)
        return "it has " + std::to_string(st.st_nlink) + " names (hard links), where an entry has one";
    return {};
}

// The whole entry file at `path` (bytes): missing when there is none, refused with
// `why` when its bytes may be another user's. Nothing but a regular file is opened,
// and the checks are made again on the open file, which must be the one looked at.
Found read_entry(const std::string &path, nb::object &data, std::string &why) {
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Found::missing;
        raise_os_error(errno, path);
    }
    why = S_ISLNK(named.st_mode) ? "it is a symbolic link" : untrusted(named);
    if (!why.empty())
        return Found::refused;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return Found::missing;
        if (errno == ELOOP) {
            why = "it is a symbolic link";
            return Found::refused;
        }
        raise_os_error(errno, path);
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        raise_os_error(errno, path);
    why = st.st_dev != named.st_dev || st.st_ino != named.st_ino ? "it was replaced while opened" : untrusted(st);
    if (!why.empty())
        return Found::refused;
    if (static_cast<uint64_t>(st.st_size) > kMaxEntry)
        raise_damaged("it is larger than any entry");
    const size_t size = static_cast<size_t>(st.st_size);
    data = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!data.is_valid())
        raise_current();
    char *buf = PyBytes_AS_STRING(data.ptr());
    size_t got = 0;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        while (got < size) {
            ssize_t n = read(fd, buf + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    if (err)
        raise_os_error(err, path);
    if (got < size)
        raise_damaged("it was cut short while read");
    return Found::yes;
}

// Writes an entry as a whole: a temporary file of its own, renamed over the old.
void write_entry(const std::string &folder, const std::string &name,
                 const std::vector<std::pair<const char *, size_t>> &parts) {
    std::random_device random;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%08x%08x", static_cast<long>(getpid()), random(), random());
    const std::string path = folder + "/" + name, temporary = path + suffix;
    int err = 0;
    const char *failed = temporary.c_str();
    {
        nb::gil_scoped_release unlocked;
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else {
            for (const auto &[data, size] : parts) {
                size_t done = 0;
                while (!err && done < size) {
                    ssize_t n = write(fd, data + done, size - done);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0)
                        err = errno;
                    else
                        done += static_cast<size_t>(n);
                }
            }
            if (close(fd) != 0 && !err)
                err = errno;
            if (!err && rename(temporary.c_str(), path.c_str()) != 0) {
                err = errno;
                failed = path.c_str();
            }
            if (err)
                unlink(temporary.c_str());
        }
    }
    if (err)
        raise_os_error(err, failed);
}

// ---- what the entries were compiled from ----

// A source file whole; a name that is no regular file (a FIFO, a device) or one
// larger than any source leaves the kernels uncached rather than reading without end.
void read_file(const std::string &path, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        raise_os_error(errno, path);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSource) {
        close(fd);
        raise_format(PyExc_ValueError, "%s is not a source file of bm25s", path.c_str());
    }
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            raise_os_error(err, path);
        }
        if (out.size() + static_cast<size_t>(n) > kMaxSource) {
            close(fd);
            raise_format(PyExc_ValueError, "%s is not a source file of bm25s", path.c_str());
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

// The Python files under `folder` (relative paths), but those in __pycache__, where
// the cache itself may live; folder links are not followed.
void python_files(const std::string &folder, const std::string &prefix, std::vector<std::string> &out) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        raise_os_error(errno, folder);
    std::vector<std::string> names;
    errno = 0;
    while (dirent *e = readdir(dir))
        names.emplace_back(e->d_name);
    int err = errno;
    closedir(dir);
    if (err)
        raise_os_error(err, folder);
    for (const std::string &name : names) {
        if (name == "." || name == ".." || name == "__pycache__")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode))
            python_files(path, prefix + name + "/", out);
        else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0)
            out.push_back(prefix + name);
    }
}

std::string sources_stamp() {
    nb::object h = sha256();
    nb::str versions = nb::str("numba {} llvmlite {} numpy {} python {}\n")
                           .format(korvex::import_module("numba").attr("__version__"),
                                   korvex::import_module("llvmlite").attr("__version__"),
                                   korvex::import_module("numpy").attr("__version__"),
                                   korvex::import_module("sys").attr("version"));
    h.attr("update")(versions.attr("encode")());
    const std::string root =
        fs_bytes(korvex::import_module("os.path").attr("dirname")(korvex::import_module("bm25s").attr("__file__")));
    std::vector<std::string> files;
    python_files(root, "", files);
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        std::string content;
        read_file(root + "/" + file, content);
        const std::string head = file + '\0' + std::to_string(content.size()) + '\0';
        h.attr("update")(bytes_of(head));
        h.attr("update")(bytes_of(content));
    }
    return utf8(h.attr("hexdigest")());
}

// ---- the cache of one dispatcher ----

struct KernelCache {
    nb::object cache;    // numba's FunctionCache: place, key, enable/disable
    nb::object impl;     // its CacheImpl: (un)serialising
    nb::object locator;  // its locator: the folder made when missing
    nb::object py_func;
    std::string flavour;  // "serial" or "parallel"
    std::string base;     // numba's file name base and the flavour
    std::string root;     // the cache folder, which the warnings are about
    std::string dir;      // the folder of this function's entries, inside root
    std::string user;     // ".u<euid>": entry names end with it, then ".nbc"
    std::string stamp;    // numba's stamp of the function's own file

    struct Entry {
        std::string name;      // the file's name
        std::string which;     // flavour, signature and target: what the name is made from
        std::string identity;  // `which` and what the code was compiled from
    };

    Entry entry(nb::handle sig, nb::handle codegen) const {
        nb::object key = cache.attr("_index_key")(sig, codegen);
        Entry e;
        e.which = flavour + "\n" + utf8(nb::repr(nb::make_tuple(key[0], key[1]))) + "\n";
        e.identity = e.which + utf8(nb::repr(key[2])) + "\n" + stamp + "\n" + g_sources_stamp;
        nb::object h = sha256();
        h.attr("update")(bytes_of(e.which));
        const std::string tag = utf8(h.attr("hexdigest")()).substr(0, 16);
        e.name = base + "." + tag + user + ".nbc";
        return e;
    }

    bool enabled() const {
        nb::object on = getattr_or_none(cache, "_enabled");
        return on.is_none() || is_true(on);
    }

    // The one warning of the process about the cache folder: an entry refused, and
    // what to do where the compile cannot replace it.
    void refuse(const std::string &path, const std::string &why) const {
        if (!g_warned.insert(root).second)
            return;
        G("logger").attr("warning")(
            "numba's disk cache does not load %s: %s, so the code it holds may not be this user's. The kernel is "
            "compiled instead and saved in its place; where that fails (a folder at its name, another user's file "
            "in a folder with the sticky bit), remove it (never chmod it) or point NUMBA_CACHE_DIR at a folder of "
            "this user's own",
            fs_text(path), why.c_str());
    }

    nb::object load(nb::handle sig, nb::handle target_context) const {
        target_context.attr("refresh")();
        if (!enabled())
            return nb::none();
        Entry e = entry(sig, target_context.attr("codegen")());
        const std::string path = dir + "/" + e.name;
        nb::object data;
        std::string why;
        Found found = read_entry(path, data, why);
        if (found == Found::refused)
            refuse(path, why);
        if (found != Found::yes)
            return nb::none();

        const char *buf = PyBytes_AS_STRING(data.ptr());
        const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
        if (size < kIdentityAt || std::memcmp(buf, kMagic, sizeof kMagic) != 0)
            raise_damaged("it does not start as an entry does");
        nb::object h = sha256();
        h.attr("update")(view(buf + kSizeAt, size - kSizeAt));
        nb::object digest = h.attr("digest")();
        if (std::memcmp(PyBytes_AS_STRING(digest.ptr()), buf + kDigestAt, kDigestSize) != 0)
            raise_damaged("its digest does not match its contents");
        const uint32_t n = uint32_t(uint8_t(buf[kSizeAt])) | uint32_t(uint8_t(buf[kSizeAt + 1])) << 8 |
                           uint32_t(uint8_t(buf[kSizeAt + 2])) << 16 | uint32_t(uint8_t(buf[kSizeAt + 3])) << 24;
        if (n > size - kIdentityAt)
            raise_damaged("its identity runs past its end");
        const std::string identity(buf + kIdentityAt, n);
        if (identity != e.identity) {
            if (identity.compare(0, e.which.size(), e.which) == 0) {
                // compiled from other sources, or by another numba: replaced by the compile
                G("logger").attr("debug")("numba's disk cache holds %s compiled from other sources; it is "
                                          "compiled anew",
                                          py_func.attr("__qualname__"));
            } else {
                // another entry's file in this one's place (another signature or flavour)
                G("logger").attr("warning")("numba's disk cache holds another kernel's entry in place of %s; it "
                                            "is compiled instead",
                                            py_func.attr("__qualname__"));
            }
            return nb::none();
        }
        nb::object payload = korvex::import_module("pickle").attr("loads")(
            view(buf + kIdentityAt + n, size - kIdentityAt - n));
        nb::object loaded = impl.attr("rebuild")(target_context, payload);
        // Keys are compared as text: a signature whose text is another's is not run.
        nb::object normalize = korvex::import_module("numba.core.sigutils").attr("normalize_signature");
        nb::object wanted = normalize(sig)[0];
        nb::object got = nb::tuple(loaded.attr("signature").attr("args"));
        const int same = PyObject_RichCompareBool(got.ptr(), wanted.ptr(), Py_EQ);
        if (same < 0)
            raise_current();
        if (!same) {
            G("logger").attr("warning")("numba's disk cache holds %s compiled for other arguments; it is "
                                        "compiled instead",
                                        py_func.attr("__qualname__"));
            return nb::none();
        }
        return loaded;
    }

    void save(nb::handle sig, nb::handle cres) const {
        if (!enabled() || !is_true(impl.attr("check_cachable")(cres)))
            return;
        std::string folder, why;
        Found found = resolve(dir, folder, why);
        if (found == Found::missing) {  // removed since the import
            locator.attr("ensure_cache_path")();
            found = resolve(dir, folder, why);
        }
        if (found == Found::missing)
            raise_os_error(ENOENT, dir);
        if (found == Found::refused) {
            if (g_warned.insert(root).second)
                G("logger").attr("warning")("numba's disk cache does not save bm25s's kernels in %s: %s, who would "
                                            "choose where they are written. They are compiled in each process "
                                            "instead; remove the link or point NUMBA_CACHE_DIR at a folder of "
                                            "this user's own",
                                            fs_text(dir), fs_text(why));
            return;
        }
        Entry e = entry(sig, cres.attr("codegen"));
        nb::object payload = korvex::import_module("numba.core.serialize").attr("dumps")(impl.attr("reduce")(cres));
        const size_t n = e.identity.size();
        std::string size_le{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
        nb::object h = sha256();
        h.attr("update")(bytes_of(size_le));
        h.attr("update")(bytes_of(e.identity));
        h.attr("update")(payload);
        nb::object digest = h.attr("digest")();
        std::string head(kMagic, sizeof kMagic);
        head.append(PyBytes_AS_STRING(digest.ptr()), kDigestSize);
        head += size_le;
        head += e.identity;
        write_entry(folder, e.name,
                    {{head.data(), head.size()},
                     {PyBytes_AS_STRING(payload.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()))}});
    }

    // What numba's recompile() asks first: this user's entries of the function are
    // dropped; other users' are theirs to keep.
    void flush() const {
        DIR *d = opendir(dir.c_str());
        if (!d) {
            if (errno == ENOENT || errno == ENOTDIR)
                return;
            raise_os_error(errno, dir);
        }
        std::vector<std::string> names;
        const std::string prefix = base + ".", suffix = user + ".nbc";
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(std::move(name));
        }
        closedir(d);
        for (const std::string &name : names)
            if (unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT)
                raise_os_error(errno, dir + "/" + name);
    }
};

// The cache handed to the dispatcher in place of numba's: reads and writes as
// above, and fails never.
nb::object kernel_cache(nb::handle function, nb::handle caching) {
    auto kc = std::make_shared<KernelCache>();
    kc->py_func = function.attr("py_func");
    kc->cache = caching.attr("FunctionCache")(kc->py_func);
    kc->impl = kc->cache.attr("_impl");
    kc->locator = kc->impl.attr("locator");
    const bool parallel = is_true(function.attr("targetoptions").attr("get")("parallel", false));
    kc->flavour = parallel ? "parallel" : "serial";
    kc->base = utf8(nb::str(kc->impl.attr("filename_base"))) + "-" + kc->flavour;
    nb::object cache_path = kc->cache.attr("cache_path");
    kc->dir = fs_bytes(cache_path);
    kc->user = ".u" + std::to_string(geteuid());
    // Locators that keep every function's folder in one cache folder: the warnings
    // are about that folder.
    kc->root = kc->dir;
    for (const char *shared : {"UserProvidedCacheLocator", "UserWideCacheLocator", "ZipCacheLocator"}) {
        nb::object cls = getattr_or_none(caching, shared);
        if (cls.is_none())
            continue;
        const int is = PyObject_IsInstance(kc->locator.ptr(), cls.ptr());
        if (is < 0)
            raise_current();
        if (is)
            kc->root = fs_bytes(korvex::import_module("os.path").attr("dirname")(cache_path));
    }
    kc->stamp = utf8(nb::repr(kc->locator.attr("get_source_stamp")()));

    nb::object load = nb::cpp_function(
        [kc](nb::handle sig, nb::handle target_context) -> nb::object {
            try {
                return kc->load(sig, target_context);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                log_failure(kc->root, "read", kc->py_func, e);
                return nb::none();
            }
        },
        nb::name("load_overload"));
    nb::object save = nb::cpp_function(
        [kc](nb::handle sig, nb::handle cres) {
            try {
                kc->save(sig, cres);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                log_failure(kc->root, "write", kc->py_func, e);
            }
        },
        nb::name("save_overload"));
    nb::object flush = nb::cpp_function(
        [kc]() {
            try {
                kc->flush();
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                log_failure(kc->root, "clear", kc->py_func, e);
            }
        },
        nb::name("flush"));
    return korvex::import_module("types").attr("SimpleNamespace")(
        "load_overload"_a = load, "save_overload"_a = save, "flush"_a = flush, "cache_path"_a = cache_path,
        "enable"_a = kc->cache.attr("enable"), "disable"_a = kc->cache.attr("disable"));
}

}  // namespace

void keep_kernels_on_disk() {
    try {
        nb::object caching = korvex::import_module("numba.core.caching");
        nb::object dispatcher = korvex::import_module("numba.core.dispatcher").attr("Dispatcher");
        g_sources_stamp = sources_stamp();
        for (const char *name : kKernelModules) {
            nb::dict names = nb::borrow<nb::dict>(korvex::import_module(name).attr("__dict__"));
            for (auto [key, function] : names) {
                const int is_kernel = PyObject_IsInstance(function.ptr(), dispatcher.ptr());
                if (is_kernel < 0)
                    raise_current();
                if (is_kernel)
                    function.attr("_cache") = kernel_cache(function, caching);
            }
        }
    } catch (nb::python_error &e) {
        // No writable place (numba's "cannot cache function"), bm25s's sources
        // unreadable, or a numba whose cache differs: the kernels compile in each
        // process, as without a cache.
        if (!is_ordinary(e))
            throw;
        G("logger").attr("debug")("bm25s's kernels are not kept on disk: %r", e.value());
    }
}

}  // namespace bm25_impl
}  // namespace korvex
