// SQLFilter: the lock and transaction wrappers of its methods, construction and
// the Python class. The shared declarations are in internal.hpp.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/shared_lock.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/undo.hpp"

using namespace nb::literals;

namespace korvex {
namespace filter_store {
namespace {

// The wrapper object that `_locked` and `_writes` return: a callable that binds
// like a function, with the wrapped body's name, docstring and `__wrapped__`.
enum class Guard { Locked, Writes, Cached };

struct StoreMethod {
    nb::object body;
    Guard guard = Guard::Locked;
};

// Empties the positions cache under the cache's own lock (a plain object
// standing in for a store may have none).
void clear_cache(nb::handle self) {
    nb::object cache_lock = cache_lock_of(self);
    if (!cache_lock.is_none())
        korvex::acquire_quietly(cache_lock, HELD_AT_EXIT);
    try {
        self.attr("_cache").attr("clear")();
    } catch (...) {
        if (!cache_lock.is_none())
            cache_lock.attr("release")();
        throw;
    }
    if (!cache_lock.is_none())
        cache_lock.attr("release")();
}

// ---------------------------------------------------------------------------
// Wrappers

nb::object method_call(StoreMethod &w, nb::args args, nb::kwargs kwargs) {
    if (args.size() == 0)
        raise_format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'",
                     nb::getattr(nb::find(&w), "__name__", nb::str("method")).ptr());
    nb::handle self = args[0];
    if (w.guard == Guard::Cached) {
        // Takes the store's lock itself, only when its cache cannot answer.
        PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
        if (!r)
            korvex::raise_current();
        return nb::steal(r);
    }
    const bool writes = w.guard == Guard::Writes;
    nb::object lock = self.attr("_lock");
    korvex::acquire_quietly(lock, HELD_AT_EXIT);
    nb::object result;
    try {
        if (!writes) {
            PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
            if (!r)
                korvex::raise_current();
            result = nb::steal(r);
        } else if (write_scope_depth(self) > 0 || writes_under_way(self) > 0) {
            const WriteUnderWay under_way(self);
            // The positions' native state goes back with the rows.
            const KeyStatePtr saved = key_state(self);
            // Part of a larger write (`_atomic`, or a write whose values' code
            // runs this one): a savepoint makes this call all-or-nothing on its
            // own, and the larger write commits or rolls back everything at its
            // end.
            nb::object conn = self.attr("_conn");
            korvex::run_or_undo(
                [&] {
                    conn.attr("execute")("SAVEPOINT korvex_write");
                    PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
                    if (!r)
                        korvex::raise_current();
                    result = nb::steal(r);
                    conn.attr("execute")("RELEASE korvex_write");
                },
                [&] {
                    restore_key_state(self, saved);
                    conn.attr("execute")("ROLLBACK TO korvex_write");
                    conn.attr("execute")("RELEASE korvex_write");
                });
            clear_cache(self);
        } else {
            const WriteUnderWay under_way(self);
            nb::object conn = self.attr("_conn");
            const KeyStatePtr saved = key_state(self);
            const uint64_t commits = key_commits(self);
            // On failure the rollback's own error wins, with the write's error as its context.
            korvex::run_or_undo(
                [&] {
                    if (!korvex::truthy(conn.attr("in_transaction")))
                        conn.attr("execute")("BEGIN");
                    PyObject *r = PyObject_Call(w.body.ptr(), args.ptr(), kwargs.ptr());
                    if (!r)
                        korvex::raise_current();
                    result = nb::steal(r);
                    if (korvex::truthy(conn.attr("in_transaction"))) {
                        conn.attr("commit")();
                        note_commit(self);
                    }
                },
                [&] {
                    // Only what is rolled back goes back: a body that committed
                    // before it raised keeps its rows and their positions.
                    if (key_commits(self) == commits)
                        restore_key_state(self, saved);
                    conn.attr("rollback")();
                });
            clear_cache(self);
        }
    } catch (...) {
        if (writes) {
            // Emptied on failure too, while the lock is still held.
            try {
                clear_cache(self);
            } catch (...) {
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
    if (obj.is_none())
        return nb::borrow(w);
    PyObject *m = PyMethod_New(w.ptr(), obj.ptr());
    if (!m)
        korvex::raise_current();
    return nb::steal(m);
}

nb::object make_wrapper(nb::handle method, Guard guard) {
    nb::object w = nb::cast(StoreMethod{nb::borrow(method), guard});
    return G("functools").attr("wraps")(method)(w);
}

nb::object locked(nb::handle method) { return make_wrapper(method, Guard::Locked); }

// The body of `_atomic`: runs `fn` with the store's writes joined into the one
// transaction that the `_writes` wrapper around it opens and ends.
nb::object atomic_impl(nb::handle self, nb::handle fn) {
    nb::object depth = nb::int_(write_scope_depth(self) + 1);
    nb::setattr(self, "_write_scope", depth);
    PyObject *r = PyObject_CallNoArgs(fn.ptr());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        nb::setattr(self, "_write_scope", nb::int_(write_scope_depth(self) - 1));
    } catch (...) {
        Py_XDECREF(r);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        throw;
    }
    PyErr_Restore(type, value, tb);
    if (!r)
        korvex::raise_current();
    return nb::steal(r);
}
nb::object writes(nb::handle method) { return make_wrapper(method, Guard::Writes); }

}  // namespace

long write_scope_depth(nb::handle self) {
    PyObject *d = PyObject_GetAttrString(self.ptr(), "_write_scope");
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            korvex::raise_current();
        PyErr_Clear();
        return 0;
    }
    const long v = PyLong_AsLong(d);
    Py_DECREF(d);
    if (v == -1 && PyErr_Occurred())
        korvex::raise_current();
    return v;
}

// ---------------------------------------------------------------------------
// Construction

// SQLite's process-wide mutexes, held by the forking thread across fork() itself:
// a thread of the parent inside SQLite (an allocation, the page cache, the unix
// file table) when the process is copied would leave one locked for good in the
// child, whose first SQLite call then waits on it for ever. Taken in a C library
// fork handler, right around the fork with no Python code in between, with the
// interpreter lock held as it is there: no thread ever waits for that lock while it
// holds one of these (SQLite holds them briefly and calls back into no one while
// it does, and the sqlite3 module makes some SQLite calls with the interpreter lock
// held, so this thread must not take them and then wait for the interpreter lock).
// The forking thread itself holds none of them then: SQLite holds them across no
// callback (the store's authorizer and progress handler run under the connection's
// own mutex alone), so a fork from Python code, a signal handler's included, finds
// them free of its own thread.
namespace sqlite_fork {

using AllocFn = void *(*)(int);
using MutexFn = void (*)(void *);

// Outer ones first, as SQLite nests them: the unix file table (which allocates
// while held), the page cache's groups and its page slots, then the allocator's,
// inside which SQLite takes no other.
constexpr int kVfs1 = 11, kLru = 6, kPmem = 7, kMem = 3;
constexpr int kOrder[] = {kVfs1, kLru, kPmem, kMem};
constexpr size_t kCount = sizeof(kOrder) / sizeof(kOrder[0]);

void *g_mutexes[kCount];
MutexFn g_enter = nullptr;
MutexFn g_leave = nullptr;
bool g_tried = false;  // under the GIL; a child inherits it with the handlers

void prepare() {
    for (void *m : g_mutexes)
        if (m)
            g_enter(m);
}

// In the parent and in the child alike: there the forking thread holds them.
void release() {
    for (size_t i = kCount; i-- > 0;)
        if (g_mutexes[i])
            g_leave(g_mutexes[i]);
}

// Once per process, at the module's import: a fork while another thread opens the
// process's first connection (a first load's store) must find them held too. Nothing
// when the sqlite3 module's SQLite cannot be reached (linked into it statically).
void hold_across_fork() {
    if (g_tried)
        return;
    g_tried = true;
    try {
        nb::object file = nb::getattr(korvex::import_module("_sqlite3"), "__file__", nb::none());
        if (!PyUnicode_Check(file.ptr()))
            return;
        void *lib = dlopen(nb::str(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!lib)
            return;
        auto alloc = reinterpret_cast<AllocFn>(dlsym(lib, "sqlite3_mutex_alloc"));
        auto enter = reinterpret_cast<MutexFn>(dlsym(lib, "sqlite3_mutex_enter"));
        auto leave = reinterpret_cast<MutexFn>(dlsym(lib, "sqlite3_mutex_leave"));
        if (!alloc || !enter || !leave)
            return;
        // A static mutex is not allocated: SQLite hands back its own.
        for (size_t i = 0; i < kCount; ++i)
            g_mutexes[i] = alloc(kOrder[i]);
        g_enter = enter;
        g_leave = leave;
        if (pthread_atfork(&prepare, &release, &release) != 0)
            std::fill(std::begin(g_mutexes), std::end(g_mutexes), nullptr);
    } catch (nb::python_error &) {
        // Not reachable: forks go on as before (the exception is dropped with it).
    }
}

}  // namespace sqlite_fork

nb::object connect_memory() { return G("sqlite3").attr("connect")(":memory:", "check_same_thread"_a = false); }

void set_state(nb::handle self, nb::handle conn) {
    // One LIKE is one SQLite step, beyond the time limit's reach: its pattern is
    // bounded on the connection too, behind the filter checks.
    conn.attr("setlimit")(G("sqlite3").attr("SQLITE_LIMIT_LIKE_PATTERN_LENGTH"),
                          korvex::filter_limits::kMaxLikePattern);
    nb::setattr(self, "_conn", conn);
    nb::setattr(self, "_lock", G("threading").attr("RLock")());
    nb::setattr(self, "_cache", G("OrderedDict")());
    // Guards `_cache` alone, never held across a query or a write. Reentrant, as
    // the fork hooks hold it: a signal handler that runs during a fork's hooks, and
    // the child of a fork nested in them, use the store on the thread holding it.
    nb::setattr(self, "_cache_lock", G("threading").attr("RLock")());
    G("_STORES").attr("add")(self);
    keep_store_hooks_first();
}

// ---------------------------------------------------------------------------
// Across a fork

namespace {

// One os.fork of a thread, from the first of the store's before-hooks that runs
// to the last of its after-hooks: the hooks are registered again when
// concurrent.futures was imported after them, and only the first before-hook
// does the work, only the last after-hook undoes it.
struct StoreFork : korvex::ForkHooks {
    // The store locks the forking thread holds from just before the fork until
    // just after it, in the parent and in the child alike.
    std::vector<nb::object> held;
};

// Per thread, as two threads may fork at once (each gives back only its own), and
// per fork, innermost last: a signal handler or a fork hook of the caller's may
// fork during another fork's hooks, and the inner fork gives back only what it
// took (the locks are reentrant, so it takes again those the outer fork holds).
thread_local std::vector<StoreFork> g_forks;

long g_hooks = 0;                  // the store's fork hooks registered, each numbered in order
bool g_first_before_shutdown = false;  // the newest ones run before concurrent.futures' hook

// How long a fork from inside one of our calls waits for a store call under way:
// that call may wait for something the forking thread holds (a signal handler
// forking while its thread holds a lock a write's inner index needs).
constexpr double kBoundedForkWait = 2.0;

void hold_free(const nb::list &locks) {
    for (nb::handle lock : locks)
        if (korvex::truthy(lock.attr("acquire")(false)))
            g_forks.back().held.push_back(nb::borrow(lock));
}

// Holds every live store's locks (each store's lock, then its cache's) while the
// process forks, so that no store is copied half-way through a call: a query
// running on another thread when the process is copied would leave the child's
// store locked for good (and its SQLite connection inside a statement). Waits
// for the calls under way to end -- from inside one of our calls, for a bounded
// time, after which it holds what is free and the child refuses the stores that
// other threads held. Never waits while holding one of the locks: a thread that
// holds one store while it waits for another cannot deadlock it.
// `bounded` when the forking thread is inside one of our calls, or in the hooks
// of an outer fork that holds stores: it may hold what the calls under way wait for.
// The live stores, with no Python code run (a signal handler's exception raised in a
// fork hook would be reported as ignored, the hook stopped half-way).
nb::list live_stores() { return korvex::weak_set_members(G("_STORES")); }

void fork_prepare(bool bounded) {
    nb::list locks;
    for (nb::handle store : live_stores())
        for (const char *name : {"_lock", "_cache_lock"}) {
            nb::object lock = nb::getattr(store, name, nb::none());
            if (!lock.is_none())
                locks.append(lock);
        }
    // By position: a fork nested in this one (a signal handler run by a lock's
    // acquire below) adds a level of its own while this one waits.
    const size_t level = g_forks.size() - 1;
    auto held = [level]() -> std::vector<nb::object> & { return g_forks[level].held; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBoundedForkWait);
    for (;;) {
        nb::object busy;
        for (nb::handle lock : locks) {
            if (korvex::truthy(lock.attr("acquire")(false))) {
                held().push_back(nb::borrow(lock));
                continue;
            }
            busy = nb::borrow(lock);
            break;
        }
        if (!busy.is_valid())
            return;
        while (!held().empty()) {
            nb::object lock = std::move(held().back());
            held().pop_back();
            lock.attr("release")();
        }
        // Until the call holding it ends, the interpreter lock let go. The wait
        // runs the signal handlers that come meanwhile; in the outermost fork, one's
        // exception is raised once the fork is over (a later fork hook would drop
        // it) and the wait goes on.
        bool got = false;
        try {
            // Past the exit hook the other calls are parked for good: none is waited for.
            const bool stopped = korvex::exiting();
            if (!bounded && !stopped) {
                korvex::acquire_quietly(busy);
                got = true;
            } else {
                const double left =
                    stopped ? 0 : std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                if (left > 0) {
                    korvex::QuietWait quiet;
                    got = korvex::truthy(busy.attr("acquire")(true, left));
                }
                if (!got) {
                    hold_free(locks);
                    return;
                }
            }
        } catch (nb::python_error &e) {
            if (level != 0)
                throw;
            e.restore();
            korvex::defer_handler_error();
        }
        if (got)
            busy.attr("release")();
    }
}

// Gives back what the innermost fork holds.
void give_fork_held() {
    if (g_forks.empty())
        return;
    std::vector<nb::object> held = std::move(g_forks.back().held);
    g_forks.pop_back();
    while (!held.empty()) {
        nb::object lock = std::move(held.back());
        held.pop_back();
        PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        if (!r)
            PyErr_WriteUnraisable(lock.ptr());
        Py_XDECREF(r);
    }
}

// A lock that refuses every use: it stands in the child for the locks of a
// store that another thread was inside when the process forked. That store may
// be half-way through a write, its connection inside a statement, and its own
// locks would stay held for good.
struct TornLock {};

[[noreturn]] void refuse_torn() {
    raise_format(PyExc_RuntimeError,
                 "SQLFilter: another thread was using this filter store when the process forked; this copy may be "
                 "half-written and cannot be used.");
}

void fork_child() {
    give_fork_held();
    nb::handle torn_type = G("_TornLock");
    for (nb::handle store : live_stores()) {
        bool torn = false;
        for (const char *name : {"_lock", "_cache_lock"}) {
            nb::object lock = nb::getattr(store, name, nb::none());
            if (lock.is_none() || nb::isinstance(lock, torn_type))
                continue;
            // One thread is left: a lock it cannot take was held by another.
            if (korvex::truthy(lock.attr("acquire")(false)))
                lock.attr("release")();
            else
                torn = true;
        }
        if (torn) {
            nb::object refusing = torn_type();
            nb::setattr(store, "_lock", refusing);
            nb::setattr(store, "_cache_lock", refusing);
        }
    }
}

// A before-hook. Python runs them in the reverse order of registration: the
// first of a fork does the work, and one numbered no lower than the one that ran
// last starts a fork nested in the hooks of the fork under way.
void before_hook(long number) {
    if (korvex::joins_fork(g_forks, number))
        return;
    const bool nested = !g_forks.empty();
    // First, before anything can raise: the after-hooks give back a level each.
    korvex::start_fork(g_forks, number);
    if (!nested)
        keep_store_hooks_first();  // for the next forks: this one's hooks are under way
    fork_prepare(nested || korvex::inside_call());
    if (!nested)
        korvex::run_pending_handlers();
}

// An after-hook (they run in the order of registration): the last one of the
// innermost fork undoes its before-hook's work. A hook registered during the
// before-hooks has no match.
void after_hook(long number, bool child) {
    if (!korvex::ends_fork(g_forks, number))
        return;
    if (child)
        fork_child();
    else
        give_fork_held();
    if (g_forks.empty())
        korvex::raise_deferred_later(child);
}

}  // namespace

void register_fork_hooks() {
    korvex::hold_back_signals_around_shutdown_hook();  // first: these hooks run before it
    const long number = g_hooks++;
    nb::dict kw;
    kw["before"] = nb::cpp_function([number] { before_hook(number); }, nb::name("_before_fork"));
    kw["after_in_parent"] = nb::cpp_function([number] { after_hook(number, false); }, nb::name("_after_fork"));
    kw["after_in_child"] = nb::cpp_function([number] { after_hook(number, true); }, nb::name("_after_fork_in_child"));
    call_with_kwargs(korvex::import_module("os").attr("register_at_fork"), kw);
    if (korvex::shutdown_hook_registered())
        g_first_before_shutdown = true;
}

void keep_store_hooks_first() {
    if (g_first_before_shutdown)
        return;
    try {
        if (!korvex::shutdown_hook_registered())
            return;
        register_fork_hooks();
        // The indexes' hooks stay ahead of these: a fork waits for the index calls
        // under way (which take store locks) before it holds the stores.
        if (korvex::fork_queue().hooks != 0)
            korvex::SharedLock::register_fork_hooks();
    } catch (nb::python_error &) {
        // The next store made or fork tries again.
        g_first_before_shutdown = false;
    }
}

void init_store(SQLFilterObj *t, nb::args args, nb::kwargs kwargs) {
    if (args.size() != 0)
        raise_format(PyExc_TypeError, "SQLFilter.__init__() takes 1 positional argument but %zd were given",
                     (Py_ssize_t)args.size() + 1);
    if (kwargs.size() != 0) {
        nb::handle key = *nb::iter(kwargs);
        raise_format(PyExc_TypeError, "SQLFilter.__init__() got an unexpected keyword argument %R", key.ptr());
    }
    new (t) SQLFilterObj();
    nb::object self = nb::find(t);
    nb::object conn = connect_memory();
    conn.attr("executescript")(SCHEMA);
    set_state(self, conn);
    init_keys(self, true);
}

// ---------------------------------------------------------------------------
// The Python class, one step at a time

namespace {

// The imported names, bound as module globals (every method looks them up there).
void import_names(nb::module_ &m) {
    m.attr("functools") = korvex::import_module("functools");
    m.attr("sqlite3") = korvex::import_module("sqlite3");
    m.attr("threading") = korvex::import_module("threading");
    m.attr("OrderedDict") = korvex::import_module("collections").attr("OrderedDict");
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    m.attr("np") = korvex::import_module("numpy");
    nb::module_ parser = korvex::import_module("korvex_engine._filter_parser");
    m.attr("FilterError") = parser.attr("FilterError");
    m.attr("compile_filter") = parser.attr("compile_filter");
    m.attr("filter_cache_key") = parser.attr("filter_cache_key");
    m.attr("_plain_filter") = parser.attr("_plain_filter");
    m.attr("_check_filter_input") = parser.attr("_check_filter_input");
    m.attr("json") = korvex::import_module("json");
    m.attr("MetadataFilter") = korvex::import_module("korvex_engine._filter_tree").attr("MetadataFilter");
    m.attr("write_config") = korvex::import_module("korvex_engine._persistence").attr("write_config");
    nb::module_ sql = korvex::import_module("korvex_engine._sql");
    for (const char *name : {"SQL_CHUNK", "AddColumn", "Query", "Update", "chunks", "validate_identifier"})
        m.attr(name) = sql.attr(name);

    m.attr("_SCHEMA") = SCHEMA;
    m.attr("_CACHE_SIZE") = CACHE_SIZE;
    m.attr("_QUERY_TIME_LIMIT") = korvex::filter_limits::kQueryTimeLimit;
    // Every live store, for the fork hooks.
    m.attr("_STORES") = korvex::import_module("weakref").attr("WeakSet")();
}

// The wrapper type and the decorators that make store methods of plain functions.
void define_wrappers(nb::module_ &m) {
    nb::class_<TornLock>(m, "_TornLock", "The lock of a store copied by a fork half-way through another thread's call.")
        .def(nb::init<>())
        .def("acquire", [](TornLock &, nb::args, nb::kwargs) -> bool { refuse_torn(); })
        .def("release", [](TornLock &) { refuse_torn(); })
        .def("__enter__", [](TornLock &) { refuse_torn(); })
        .def("__exit__", [](TornLock &, nb::args) {})
        .def("_is_owned", [](TornLock &) { return false; });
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
}

// Signatures as help() shows them (the bodies take plain objects and check them).
const char *const kSignatures[][2] = {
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
    {"_positions_dense", "def _positions_dense(self) -> bool"},
};

using StoreClass = nb::class_<SQLFilterObj>;

template <class Fn, class... Extra>
nb::object store_body(StoreClass &cls, Fn fn, const char *name, const char *doc, Extra... args) {
    const char *sig = nullptr;
    for (auto &entry : kSignatures)
        if (std::string(entry[0]) == name)
            sig = entry[1];
    return nb::cpp_function(fn, nb::scope(cls), nb::name(name), nb::sig(sig), "self"_a.none(), args..., doc);
}

void wrap_method(StoreClass &cls, bool is_write, nb::object b, const char *name) {
    nb::object w = is_write ? writes(b) : locked(b);
    nb::setattr(cls, name, w);
}

void define_writes(StoreClass &cls) {
    wrap_method(cls, true,
                store_body(cls, &add_impl, "add",
                     "Register `ids` at the next positions, in order, with their metadata (entry i for id i).",
                     "ids"_a.none(), "metadata"_a.none() = nb::none()),
                "add");
    wrap_method(cls, true,
                store_body(cls, &update_impl, "update",
                     "Patch the metadata of registered `ids`: only the keys given change.", "ids"_a.none(),
                     "metadata"_a.none()),
                "update");
    wrap_method(cls, true,
                store_body(cls, &delete_impl, "delete",
                     "Remove `ids` with their metadata and grants; positions keep their gaps until compact().",
                     "ids"_a.none()),
                "delete");
    wrap_method(cls, true,
                store_body(cls, &compact_impl, "compact",
                     "Renumber the positions 0..n-1 in their order, as an index does after its own delete."),
                "compact");
    wrap_method(cls, true,
                store_body(cls, &grant_impl, "grant", "Grant every role of `roles` on every document of `ids`.", "ids"_a.none(),
                     "roles"_a.none()),
                "grant");
    wrap_method(cls, true,
                nb::cpp_function(&atomic_impl, nb::scope(cls), nb::name("_atomic"), "self"_a.none(), "fn"_a.none(),
                                 "Run `fn()` with every write of this store inside it joined into one transaction:\n"
                                 "all of them are kept when `fn` returns, none when it raises."),
                "_atomic");
    wrap_method(cls, true,
                store_body(cls, &revoke_impl, "revoke", "Revoke every role of `roles` on every document of `ids`.",
                     "ids"_a.none(), "roles"_a.none()),
                "revoke");

}

void define_chain_starters(StoreClass &cls) {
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

}

void define_reads(StoreClass &cls) {
    wrap_method(cls, false,
                store_body(cls, &filter_by_roles_impl, "filter_by_roles",
                     "Positions granted to any of `roles`, ascending (uncached, no filter).", "roles"_a.none()),
                "filter_by_roles");
    wrap_method(cls, false, store_body(cls, &schema_impl, "schema", "(scalar metadata columns, multi-valued metadata keys)."),
                "schema");
    nb::setattr(cls, "positions",
                make_wrapper(store_body(cls, &positions_impl, "positions",
                     "Sorted, read-only int64 positions matching `filter` (SQL text, $-operator dict or\n"
                     "MetadataFilter) and granted to any of `roles` (None: no access check). Cached until\n"
                     "the next write.",
                     "filter"_a.none() = nb::none(), "roles"_a.none() = nb::none()),
                             Guard::Cached));
    cls.def("_query_positions", &query_positions, "filter"_a.none(), "roles"_a.none(), "`positions()` without the cache.");
    cls.def("_as_filter_tree", &as_filter_tree, "filter"_a.none(),
            "Every filter form as a MetadataFilter (chains are checked against the schema).");
    wrap_method(cls, false,
                store_body(cls, &save_impl, "save",
                     "Write config.json and filter.db (a copy of the whole database) into `directory`.",
                     "directory"_a.none()),
                "save");
    wrap_method(cls, false,
                store_body(cls, &positions_dense_impl, "_positions_dense",
                     "Whether the documents are at positions 0 to size - 1 (checked without a position query)."),
                "_positions_dense");
    korvex::def_classmethod(cls, "load", &load_impl, "cls"_a.none(), "directory"_a.none(),
                            "Restore a store saved by save() from `directory` into a new in-memory database.");
    korvex::guard_load(cls);  // waits for a save of the directory, refuses one stopped halfway, as every load does
    nb::object property = korvex::import_module("builtins").attr("property");
    nb::setattr(cls, "size", property(locked(store_body(cls, &size_impl, "size", "Number of registered documents."))));
    nb::setattr(cls, "ids", property(locked(store_body(cls, &ids_impl, "ids", "Registered ids in position order."))));

}

}  // namespace

}  // namespace filter_store
}  // namespace korvex

using namespace korvex::filter_store;

NB_MODULE(_filter_store, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    G.bind(m);
    m.doc() =
        "SQLFilter: ids, scalar and multi-valued metadata and role grants of an index's documents,\n"
        "kept by position in an in-memory SQLite database and queried for candidate positions.";

    import_names(m);
    define_wrappers(m);
    define_key_map(m);

    auto cls = nb::class_<SQLFilterObj>(
        m, "SQLFilter", nb::dynamic_attr(), nb::is_weak_referenceable(),
        "In-memory SQLite store of ids, metadata and role grants, addressed by position.\n\n"
        "Positions follow strict append order, so a store fed the same ids in the same order as an\n"
        "index stays aligned with it. `positions(filter, roles)` answers which positions match a SQL\n"
        "WHERE fragment, a $-operator dict or a MetadataFilter chain, restricted to documents granted\n"
        "to any of `roles` (None skips the access check, [] matches nothing). Results are cached\n"
        "until the next write. Safe to share between threads.");

    cls.def("__init__", &init_store);
    cls.def("_check_ids", [](nb::handle, nb::handle ids) { check_ids(ids); }, "ids"_a.none(),
            "Refuse `ids` unless it is a list of str (or None) that SQLite can bind, before any write.");
    cls.def("_positions_for", &positions_for, "ids"_a.none(), "The position of every id, in the order of `ids`.");
    cls.def("_ensure_columns", &ensure_columns, "keys"_a.none(), "Make every key of `keys` a column of `metadata`.");
    cls.def("_set_metadata", &set_metadata, "positions"_a.none(), "metas"_a.none(),
            "Write entry i of `metas` for position i of `positions`.");

    register_fork_hooks();
    sqlite_fork::hold_across_fork();
    // The errors that are two classes at once, created now so that they unpickle anywhere.
    for (auto make : {repeated_ids_error, damaged_file_error, unbindable_error, integer_range_error, not_a_mapping_error,
                      korvex::ids_not_in_filter_error})
        make();
    define_writes(cls);
    define_chain_starters(cls);
    define_reads(cls);

    m.def(
        "_scan_sql",
        [](nb::handle text) {
            require_str(text, "text");
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (!utf8)
                korvex::raise_current();
            const SqlScan scan = scan_sql(std::string(utf8, static_cast<size_t>(size)));
            return nb::make_tuple(nb::bool_(scan.self_contained), nb::int_(scan.connectives));
        },
        "text"_a.none(),
        "(self-contained, AND/OR count) of a filter's SQL text as the position query reads it.");
    m.attr("_AUTHORIZED_TABLES") = nb::frozenset(nb::make_tuple("docs", "metadata", "metadata_multi", "doc_access"));
    m.attr("_AUTHORIZED_FUNCTIONS") = nb::frozenset(nb::make_tuple("like"));
    m.def("_filter_authorizer", &filter_authorizer, "action"_a.none(), "arg1"_a.none(), "arg2"_a.none(),
          "db_name"_a.none(), "trigger"_a.none(),
          "SQLite authorizer of position queries: SELECT, reads of the store's four tables and LIKE only.");
    korvex::account_calls(m);  // last: every function and method is defined
}
