// Batching policy: thread count and query-chunk width of batched searches.
//
// Every tuning attribute and every helper is read from the module namespace at
// the moment it is used, so rebinding one takes effect on the next call.
#include <nanobind/nanobind.h>

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "korvex/shared_lock.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/globals.hpp"
#include "korvex/paths.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"

namespace nb = nanobind;
using korvex::raise_format;

namespace {

korvex::ModuleGlobals G;
// A hold is put in `held` with no Python code run in between, and each hold in it
// is let go once: the caller's `finally` lets go of what it finds there, whatever
// exception cut its `try` short. No native frame spans the load: a daemon thread
// ended inside it during the interpreter's finalisation unwinds only Python's.
void hold_for_load(nb::handle held) {
    if (!PyList_CheckExact(held.ptr()))
        raise_format(PyExc_TypeError, "held must be a list");
    long &loads = korvex::shared_lock_thread().loads;
    ++loads;
    if (PyList_Append(held.ptr(), Py_None) != 0) {
        --loads;
        korvex::raise_current();
    }
}

void let_go_after_load(nb::handle held) {
    if (!PyList_CheckExact(held.ptr()))
        raise_format(PyExc_TypeError, "held must be a list");
    long &loads = korvex::shared_lock_thread().loads;
    for (Py_ssize_t n = PyList_GET_SIZE(held.ptr()); n > 0; --n) {
        if (PyList_SetSlice(held.ptr(), n - 1, n, nullptr) != 0)
            korvex::raise_current();
        --loads;
    }
}

// Whole-file text read through the module's `Path`, stripped.
nb::object read_stripped(const char *path) {
    return G("Path")(path).attr("read_text")().attr("strip")();
}

bool path_exists(const char *path) { return korvex::truthy(G("Path")(path).attr("exists")()); }

nb::object parse_int(nb::handle text) {
    PyObject *r = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!r)
        korvex::raise_current();
    return nb::steal(r);
}

bool matches_any(nb::python_error &e, std::initializer_list<PyObject *> types) {
    for (PyObject *t : types)
        if (e.matches(t))
            return true;
    return false;
}

nb::object pymax(nb::handle a, nb::handle b) {  // max(a, b): a unless b is larger
    int gt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (gt < 0)
        korvex::raise_current();
    return nb::borrow(gt ? b : a);
}

nb::object pymin(nb::handle a, nb::handle b) {  // min(a, b): a unless b is smaller
    int lt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
    if (lt < 0)
        korvex::raise_current();
    return nb::borrow(lt ? b : a);
}

nb::object cgroup_memory_available() {
    const nb::object zero = nb::int_(0);
    if (path_exists("/sys/fs/cgroup/memory.max") && path_exists("/sys/fs/cgroup/memory.current")) {
        try {
            nb::object raw = read_stripped("/sys/fs/cgroup/memory.max");
            if (!nb::str(raw).equal(nb::str("max"))) {
                nb::object limit = parse_int(raw);
                nb::object current = parse_int(read_stripped("/sys/fs/cgroup/memory.current"));
                return pymax(limit - current, zero);
            }
        } catch (nb::python_error &e) {
            if (!matches_any(e, {PyExc_OSError, PyExc_ValueError}))
                throw;
        }
    }
    if (path_exists("/sys/fs/cgroup/memory/memory.limit_in_bytes") &&
        path_exists("/sys/fs/cgroup/memory/memory.usage_in_bytes")) {
        try {
            nb::object limit = parse_int(read_stripped("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
            nb::object unlimited = nb::int_(1).attr("__lshift__")(62);
            if (limit >= unlimited)
                return nb::none();
            nb::object usage = parse_int(read_stripped("/sys/fs/cgroup/memory/memory.usage_in_bytes"));
            return pymax(limit - usage, zero);
        } catch (nb::python_error &e) {
            if (!matches_any(e, {PyExc_OSError, PyExc_ValueError}))
                throw;
            return nb::none();
        }
    }
    return nb::none();
}

nb::object resolve_available_memory_bytes() {
    nb::object cgroup = G("_cgroup_memory_available")();
    if (!cgroup.is_none())
        return cgroup;
    try {
        nb::object lines = G("Path")("/proc/meminfo").attr("read_text")().attr("splitlines")();
        for (nb::handle line : lines) {
            if (korvex::truthy(line.attr("startswith")("MemAvailable:"))) {
                nb::object fields = line.attr("split")();
                nb::object value = parse_int(fields[1]);
                return value * nb::int_(1024);
            }
        }
    } catch (nb::python_error &e) {
        if (!matches_any(e, {PyExc_OSError, PyExc_ValueError, PyExc_IndexError}))
            throw;
    }
    return nb::none();
}

nb::object resolve_batch_byte_budget() {
    nb::object available = G("_resolve_available_memory_bytes")();
    if (available.is_none())
        return G("FALLBACK_SEARCH_BATCH_BYTES");
    nb::object product = available * G("MEMORY_BUDGET_FRACTION");
    PyObject *as_int = PyNumber_Long(product.ptr());  // truncates toward zero
    if (!as_int)
        korvex::raise_current();
    nb::object budget = nb::steal(as_int);
    budget = pymax(budget, G("MIN_DYNAMIC_BATCH_BYTES"));
    budget = pymin(budget, G("MAX_DYNAMIC_BATCH_BYTES"));
    return budget;
}

// Each descriptor taken out of `held` (a list, from its end), its lock let go and the
// descriptor closed, all in one call: no signal handler or trace function runs between
// the three. The unlock is explicit because a lock belongs to the open file, which a
// forked child shares through its copy of the descriptor (one starting a program holds
// it until its exec): closing ours alone would leave the lock held. Errors are ignored
// (a descriptor without a lock, or opened O_PATH, refuses the unlock; it is closed all
// the same).
void let_go(nb::handle held) {
    if (!PyList_Check(held.ptr()))
        raise_format(PyExc_TypeError, "expected a list of descriptors");
    for (Py_ssize_t n = PyList_GET_SIZE(held.ptr()); n > 0; n = PyList_GET_SIZE(held.ptr())) {
        const long fd = PyLong_AsLong(PyList_GET_ITEM(held.ptr(), n - 1));
        if (fd == -1 && PyErr_Occurred())
            korvex::raise_current();
        if (PyList_SetSlice(held.ptr(), n - 1, n, nullptr) < 0)
            korvex::raise_current();
        if (fd >= 0) {
            (void)::flock(static_cast<int>(fd), LOCK_UN);
            (void)::close(static_cast<int>(fd));
        }
    }
}

// The look-ups of the persistence helpers (see korvex/paths.hpp): a handler's
// exception lands before or after these calls, never inside them.
nb::object entry_of(nb::handle path, bool follow) {
    std::string name;
    if (!korvex::fs_name(path, name)) {
        PyErr_Clear();  // (a name no entry can have)
        return nb::none();
    }
    const korvex::Entry entry = korvex::stat_name(name, follow);
    if (entry.mode == 0)
        return nb::none();
    return nb::make_tuple(entry.mode, static_cast<unsigned long long>(entry.dev),
                          static_cast<unsigned long long>(entry.ino));
}

int make_dir(nb::handle path, int mode) {
    std::string name;
    if (!korvex::fs_name(path, name))
        korvex::raise_current();
    int rc, error;
    {
        korvex::GilRelease unlocked;
        rc = ::mkdir(name.c_str(), static_cast<mode_t>(mode));
        error = errno;
    }
    return rc == 0 ? 0 : error;
}

// renameat2 with RENAME_EXCHANGE (called through syscall: a C library may not name it).
int exchange_paths(nb::handle a, nb::handle b) {
    std::string x, y;
    if (!korvex::fs_name(a, x) || !korvex::fs_name(b, y))
        korvex::raise_current();
#ifdef SYS_renameat2
    long rc;
    int error;
    {
        korvex::GilRelease unlocked;
        rc = ::syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), 2 /* RENAME_EXCHANGE */);
        error = errno;
    }
    return rc == 0 ? 0 : error;
#else
    return ENOSYS;
#endif
}

nb::object real_path(nb::handle path) {
    const std::string real = korvex::real_path(path);
    const Py_ssize_t n = static_cast<Py_ssize_t>(real.size());
    PyObject *out = PyBytes_Check(path.ptr()) ? PyBytes_FromStringAndSize(real.data(), n)
                                              : PyUnicode_DecodeFSDefaultAndSize(real.data(), n);
    if (!out)
        korvex::raise_current();
    return nb::steal(out);
}

int resolve_num_threads(nb::handle parallel, nb::handle n_queries) {
    const bool par = korvex::truthy(parallel);
    const int64_t n = korvex::to_index(n_queries);
    if (!par || n <= 1)
        return 1;
    const int limit = korvex::omp_max_threads();
    return static_cast<int>(std::min<int64_t>(n, limit));
}

nb::object resolve_batch_size(nb::handle n_queries_obj, nb::handle bytes_obj, nb::handle batch_size,
                              nb::handle num_threads_obj, nb::handle max_bytes) {
    const int64_t n_queries = korvex::to_index(n_queries_obj);
    const int64_t bytes_per_query = korvex::to_index(bytes_obj);
    const int32_t num_threads = korvex::to_int32(num_threads_obj);
    if (n_queries <= 0)
        return nb::int_(1);

    if (!batch_size.is_none()) {
        if (!PyLong_Check(batch_size.ptr()) || PyBool_Check(batch_size.ptr()))
            raise_format(PyExc_TypeError, "batch_size must be an int or None, got %R", batch_size.ptr());
        nb::object n_obj = nb::int_(n_queries);
        if (nb::handle(batch_size) <= nb::int_(0))
            raise_format(PyExc_ValueError, "batch_size must be positive, got %R", batch_size.ptr());
        if (nb::handle(batch_size) >= n_obj)
            return n_obj;
        return nb::int_(korvex::to_index(batch_size));  // plain int even for a subclass
    }

    {
        int le = PyObject_RichCompareBool(nb::int_(n_queries).ptr(), G("AUTO_CHUNK_MIN_QUERIES").ptr(), Py_LE);
        if (le < 0)
            korvex::raise_current();
        if (le)
            return nb::int_(n_queries);
    }

    int64_t budget;
    if (!max_bytes.is_none()) {
        budget = korvex::to_index(max_bytes);
    } else {
        nb::object fixed = G("MAX_SEARCH_BATCH_BYTES");
        budget = fixed.is_none() ? korvex::to_index(G("_resolve_batch_byte_budget")())
                                 : korvex::to_index(fixed);
    }
    const int64_t bpq = bytes_per_query > 0 ? bytes_per_query : 1;
    int64_t c = budget / bpq;
    c = std::max<int64_t>(c, num_threads);
    const int64_t min_batch = korvex::to_index(G("MIN_SEARCH_BATCH"));
    if (c < min_batch)
        c = min_batch;
    c = std::min(c, n_queries);
    if (c < 1)
        c = 1;
    const int64_t n_chunks = (n_queries + c - 1) / c;
    return nb::int_((n_queries + n_chunks - 1) / n_chunks);
}

}  // namespace

NB_MODULE(_batching, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    G.bind(m);
    m.doc() =
        "Batching policy of the batched searches: the OpenMP thread count of one call and the\n"
        "width of the query chunks a large batch is split into. Tuning attributes are read from\n"
        "this module at every call, so rebinding one changes the next call.";

    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    m.attr("MAX_SEARCH_BATCH_BYTES") = nb::none();
    m.attr("MEMORY_BUDGET_FRACTION") = nb::float_(0.25);
    m.attr("MAX_DYNAMIC_BATCH_BYTES") = nb::int_(int64_t(1) << 33);
    m.attr("MIN_DYNAMIC_BATCH_BYTES") = nb::int_(int64_t(1) << 26);
    m.attr("FALLBACK_SEARCH_BATCH_BYTES") = nb::int_(int64_t(1) << 28);
    m.def("_cgroup_memory_available", &cgroup_memory_available,
          "Memory left under the process's cgroup limit in bytes (v2, then v1), or None when\n"
          "no limit applies or none can be read.");
    m.def("_resolve_available_memory_bytes", &resolve_available_memory_bytes,
          "Available memory in bytes: the cgroup figure when there is one, else MemAvailable\n"
          "from /proc/meminfo, else None.");
    m.def("_resolve_batch_byte_budget", &resolve_batch_byte_budget,
          "Byte budget of one automatic chunk: MEMORY_BUDGET_FRACTION of the available memory,\n"
          "clamped to [MIN_DYNAMIC_BATCH_BYTES, MAX_DYNAMIC_BATCH_BYTES]; FALLBACK_SEARCH_BATCH_BYTES\n"
          "when the available memory is unknown.");
    m.attr("MIN_SEARCH_BATCH") = nb::int_(32);
    m.attr("AUTO_CHUNK_MIN_QUERIES") = nb::int_(5000);
    // Every argument accepts any object at binding time, None included: the
    // conversions below give the interpreter's own errors (or read None as false).
    m.def("resolve_num_threads", &resolve_num_threads, nb::arg("parallel").none(), nb::arg("n_queries").none(),
          "Thread count of one search call: 1 unless `parallel` is true and there are at least two\n"
          "queries, else min(n_queries, omp_get_max_threads()).");
    m.def("resolve_batch_size", &resolve_batch_size, nb::arg("n_queries").none(), nb::arg("bytes_per_query").none(),
          nb::arg("batch_size").none() = nb::none(), nb::arg("num_threads").none() = nb::int_(1),
          nb::arg("max_bytes").none() = nb::none(),
          "Queries per chunk: an explicit positive int `batch_size` wins (capped at n_queries);\n"
          "otherwise up to AUTO_CHUNK_MIN_QUERIES queries are one chunk and larger batches are cut\n"
          "so that a chunk needs about the byte budget, rebalanced into equal chunks.");
    // For the persistence helpers' polls for a directory's lock (a Python package
    // of no native code of its own).
    m.def("_quiet_pause", &korvex::quiet_pause, nb::arg("seconds"),
          "Sleep `seconds` (at most 1) with the interpreter lock released, as a lock wait the exit\n"
          "does not wait for: a thread in it once the interpreter is exiting stops there for good,\n"
          "except the thread running the exit, which returns.");
    m.def("_let_go", &let_go, nb::arg("held"),
          "Take every descriptor out of the list `held`, unlock it (flock) and close it, in one call.");
    m.def("_exiting", &korvex::exiting, "Whether the interpreter is exiting (the package's exit hook ran).");
    m.def("_entry", &entry_of, nb::arg("path").none(), nb::arg("follow"),
          "(st_mode, st_dev, st_ino) of the entry at `path` (stat when `follow`, else lstat), or None\n"
          "where the call fails or no entry can have the name. No Python code runs but the path's\n"
          "__fspath__.");
    m.def("_mkdir", &make_dir, nb::arg("path").none(), nb::arg("mode"),
          "mkdir(path, mode): 0, or the errno it failed with (EEXIST included). No Python code runs\n"
          "but the path's __fspath__.");
    m.def("_exchange_paths", &exchange_paths, nb::arg("a").none(), nb::arg("b").none(),
          "Swap the entries at `a` and `b` in one step (renameat2 with RENAME_EXCHANGE): 0, or the\n"
          "errno it failed with (ENOSYS where the system has no such call).");
    m.def("_realpath", &real_path, nb::arg("path").none(),
          "os.path.realpath(path) (not strict), with no Python code run but the path's __fspath__: an\n"
          "exception raised meanwhile is never taken for an entry that is not a link.");
    m.def("_hold_for_load", &hold_for_load, nb::arg("held"),
          "Count this thread's load of a saved directory as a call under way, which never queues behind\n"
          "a fork in line (a fork does not wait for it), and record it in the list `held`.");
    m.def("_let_go_after_load", &let_go_after_load, nb::arg("held"),
          "Let go of the holds recorded in `held` by _hold_for_load, emptying it.");
    m.def(
        "_with_signals_held",
        [](nb::handle fn, nb::args args, nb::kwargs kwargs) {
            return korvex::call_with_signals_held([&] { return fn(*args, **kwargs); });
        },
        nb::arg("fn"), nb::arg("args"), nb::arg("kwargs"),
        "fn(*args, **kwargs) with the main thread's Python signal handlers held back: for numpy's reads and\n"
        "writes of .npy files, which take an exception raised inside them for a fault of the file.\n"
        "The handlers of the signals that came meanwhile run right after, and an exception of one\n"
        "is raised to the caller.");
    korvex::account_calls(m);  // last: every function and method is defined
}
