// Bounds on what one position query may cost: the size of the filter it runs
// (conditions in the chain's tree, AND / OR terms in its SQL) and the time the
// statement may take. The store's lock is held for the whole query, so without
// them one filter could stall every other caller of the store.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <dlfcn.h>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/shared_lock.hpp"

namespace korvex {
namespace filter_store {

[[noreturn]] void raise_filter_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!msg)
        korvex::raise_current();
    PyErr_SetObject(G("FilterError").ptr(), msg);
    Py_DECREF(msg);
    korvex::raise_current();
}

namespace {

namespace limits = korvex::filter_limits;

// A slot of one of the tree's own node classes, read as its native renderer
// reads it (the member descriptor itself, not whatever a subclass puts in front).
nb::object read_slot(nb::handle cls, const char *name, nb::handle node) {
    PyObject *desc = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
    if (!desc || !Py_TYPE(desc)->tp_descr_get)
        raise_format(PyExc_RuntimeError, "filter node class lacks its %s slot", name);
    PyObject *v = Py_TYPE(desc)->tp_descr_get(desc, node.ptr(), cls.ptr());
    if (!v)
        korvex::raise_current();
    return nb::steal(v);
}

// Whether `node` renders through `cls`'s own render (no override on the way).
bool renders_as(nb::handle node, nb::handle cls) {
    if (PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr())) == 0)
        return false;
    nb::str name("render");
    return _PyType_Lookup(Py_TYPE(node.ptr()), name.ptr()) ==
           _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr());
}

int64_t utf8_length(nb::handle text) {
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        PyErr_Clear();  // no UTF-8 form: binding refuses it later
        return 0;
    }
    return size;
}

int64_t wildcards_of(nb::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int64_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        count += c == '%' || c == '_';
    }
    return count;
}

int64_t read_cap(const char *name) {
    return korvex::to_index(korvex::import_module("korvex_engine._filter_parser").attr(name));
}

}  // namespace

// Walks a filter's tree without recursion and without rendering it: conditions
// are weighed as the compiler's bound counts them, LIKE patterns measured, bound
// values counted, and the nesting depth taken. A node class of the caller's own
// weighs 1; the values it renders are counted once it has rendered.
TreeCost weigh_tree(nb::handle chain) {
    nb::module_ tree = korvex::import_module("korvex_engine._filter_tree");
    nb::object junction = tree.attr("_Junction"), negation = tree.attr("_Not");
    nb::object cond_cls = tree.attr("_Condition"), const_cls = tree.attr("_Constant");
    const int64_t cap = read_cap("_MAX_FILTER_CONDITIONS");
    TreeCost out;
    std::vector<std::pair<nb::object, int>> stack;
    stack.emplace_back(nb::getattr(chain, "_node", nb::none()), 0);
    while (!stack.empty() && out.units <= cap && out.depth <= limits::kMaxDepth) {
        auto [node, depth] = std::move(stack.back());
        stack.pop_back();
        if (node.is_none())
            continue;
        out.depth = std::max<int64_t>(out.depth, depth);
        if (renders_as(node, junction)) {
            nb::object parts = nb::steal(PySequence_Tuple(read_slot(junction, "parts", node).ptr()));
            if (!parts.is_valid())
                korvex::raise_current();
            // The renderer groups a junction of more than 100 parts into nested
            // sub-junctions of 100, a bracket level per grouping round.
            int levels = 1;
            for (Py_ssize_t m = PyTuple_GET_SIZE(parts.ptr()); m > 100; m = (m + 99) / 100)
                ++levels;
            for (Py_ssize_t i = PyTuple_GET_SIZE(parts.ptr()); i-- > 0;)
                stack.emplace_back(nb::borrow(PyTuple_GET_ITEM(parts.ptr(), i)), depth + levels);
            continue;
        }
        if (renders_as(node, negation)) {
            stack.emplace_back(read_slot(negation, "part", node), depth + 1);
            continue;
        }
        ++out.conditions;
        if (renders_as(node, cond_cls)) {
            nb::object op = read_slot(cond_cls, "op", node);
            nb::object values = nb::steal(PySequence_Tuple(read_slot(cond_cls, "values", node).ptr()));
            if (!values.is_valid())
                korvex::raise_current();
            const bool multi = korvex::truthy(read_slot(cond_cls, "multi", node));
            const int64_t n = PyTuple_GET_SIZE(values.ptr());
            const bool is_in = PyUnicode_Check(op.ptr()) && PyUnicode_CompareWithASCIIString(op.ptr(), "IN") == 0;
            const bool is_like =
                PyUnicode_Check(op.ptr()) && PyUnicode_CompareWithASCIIString(op.ptr(), "LIKE") == 0;
            int64_t like_bytes = -1, wildcards = 0;
            if (is_like && n > 0 && PyUnicode_Check(PyTuple_GET_ITEM(values.ptr(), 0))) {
                nb::handle pattern = PyTuple_GET_ITEM(values.ptr(), 0);
                like_bytes = utf8_length(pattern);
                wildcards = wildcards_of(pattern);
                if (like_bytes > limits::kMaxLikePattern)
                    raise_filter_error(limits::kLikeTooLong, static_cast<long long>(like_bytes),
                                       limits::kMaxLikePattern);
            } else if (is_like) {
                like_bytes = 0;
            }
            if (is_like) {
                ++out.likes;
                out.like_bytes += like_bytes;
            }
            bool text = false;
            for (Py_ssize_t k = 0; !is_in && !is_like && k < n; ++k)
                text = text || PyUnicode_Check(PyTuple_GET_ITEM(values.ptr(), k)) ||
                       PyBytes_Check(PyTuple_GET_ITEM(values.ptr(), k));
            out.units += limits::condition_units(is_in ? n : -1, multi, like_bytes, wildcards, text);
            out.values += n + (multi ? 1 : 0);  // a multi-valued key binds its key too
        } else if (renders_as(node, const_cls)) {
            out.units += 1;
            out.values += 2;
        } else {
            out.units += 1;
            out.foreign = true;
        }
        if (PyErr_Occurred())
            korvex::raise_current();
    }
    return out;
}

// SQLite's bound-variable limit on this connection (250,000 in Debian's build,
// 32,766 in SQLite's own default one).
int64_t variable_limit(nb::handle conn) {
    nb::object sqlite3 = G("sqlite3");
    return korvex::to_index(conn.attr("getlimit")(sqlite3.attr("SQLITE_LIMIT_VARIABLE_NUMBER")));
}

void refuse_values(int64_t values, int64_t limit) {
    if (values > limit)
        raise_filter_error(limits::kTooManyValues, static_cast<long long>(values), static_cast<long long>(limit));
}

// Refuses, before a filter is rendered, one that is nested deeper than SQLite
// parses, weighs more than the compiler's bound, has an overlong LIKE pattern,
// or binds (with the roles) more values than one statement may.
TreeCost check_tree(nb::handle conn, nb::handle tree, int64_t roles) {
    const int64_t cap = read_cap("_MAX_FILTER_CONDITIONS");
    TreeCost cost = weigh_tree(tree);
    if (cost.depth > limits::kMaxDepth)
        raise_filter_error("Filter is nested too deeply (more than %d levels).", limits::kMaxDepth);
    refuse_values(cost.values + roles, variable_limit(conn));
    if (cost.units > cap)
        raise_filter_error(limits::kTooManyConditions, static_cast<long long>(cap), static_cast<long long>(cap));
    if (cost.like_bytes > limits::kMaxLikeBytesTotal)
        raise_filter_error(limits::kLikeTotalTooLong, static_cast<long long>(cost.like_bytes),
                           limits::kMaxLikeBytesTotal);
    return cost;
}

// Refuses a filter too large to plan quickly, once it has rendered: what its
// tree weighs plus every value its own node classes bound beyond the tree's,
// or (for SQL a chain renders itself) more AND / OR terms than the rendered
// form of that many conditions can hold; and more values, with the roles,
// than SQLite binds in one statement.
void check_filter_size(nb::handle conn, const TreeCost &cost, const SqlScan &scan, int64_t params, int64_t roles) {
    const int64_t cap = read_cap("_MAX_FILTER_CONDITIONS");
    // A rendered condition holds at most one AND of its own (a multi-valued key's
    // subquery, or BETWEEN) besides the word that joins it to the next.
    const int64_t unattributed = params > cost.values ? params - cost.values : 0;
    if (cost.units + unattributed > cap || scan.connectives > 2 * cap)
        raise_filter_error(limits::kTooManyConditions, static_cast<long long>(cap), static_cast<long long>(cap));
    // A LIKE the tree does not account for (in SQL text a chain renders itself)
    // may carry a pattern of the connection's longest.
    const int64_t unmeasured = scan.likes > cost.likes ? scan.likes - cost.likes : 0;
    const int64_t like_bytes = cost.like_bytes + unmeasured * limits::kMaxLikePattern;
    if (like_bytes > limits::kMaxLikeBytesTotal)
        raise_filter_error(limits::kLikeTotalTooLong, static_cast<long long>(like_bytes),
                           limits::kMaxLikeBytesTotal);
    refuse_values(params + roles, variable_limit(conn));
}

namespace {

// A position query's time is bounded from inside SQLite: its progress handler,
// called every few virtual-machine steps, reads a steady clock and
// stops the statement once the deadline has passed. No thread is involved, so
// nothing the store starts outlives a query, keeps a process alive at exit or
// needs care across a fork. The handler is set on the connection's own SQLite
// handle where the interpreter's sqlite3 module allows it: a C call without the
// interpreter lock costs a clock read, where the module's Python-level handler
// would retake the interpreter lock at every call (behind another thread
// running Python code, that slowed a full scan several times over).
//
// Steps between two checks: a clock read per this many steps costs ~1% of a
// query of cheap rows (bench/query_time_limit.py). One LIKE runs as one step,
// though, and a row of costly LIKEs (10 of them over 200 KB of text: ~0.4 s in
// ~40 steps) would run on for rows past the limit. So a query starts checking
// at every step and doubles the interval each time two checks come less than
// kQuickGap apart (so it has run a few hundred cheap steps before it checks
// every kProgressSteps); where two come more than kSlowGap apart it checks at
// every step again. SQLite looks at the handler once per row or loop step at
// most, so a row of costly steps can still run to its end past the limit.
constexpr int kProgressSteps = 100;
constexpr std::chrono::milliseconds kSlowGap{2};
constexpr std::chrono::microseconds kQuickGap{100};
// On the main thread, how often a running query looks for Ctrl-C (it takes
// the interpreter lock for that, which another thread may hold for up to its
// switch interval). Signal handlers never run inside SQLite: a handler may use
// the store, or fork and let the child use it, and SQLite forbids any use of a
// connection from inside its progress handler. The query is stopped instead,
// the handlers run once it has unwound, and it runs again if none raised.
constexpr std::chrono::milliseconds kSignalCheckEvery{50};

using Clock = std::chrono::steady_clock;

struct QueryClock {
    bool limited = false;
    Clock::time_point deadline{};
    bool watch_signals = false;
    Clock::time_point next_signals{};
    bool expired = false;
    bool interrupted = false;  // stopped for a SIGINT, whose handler is still to run
    // Where the handler is set on the SQLite handle: that handle, the steps
    // between checks now, and the time of the last check.
    void *db = nullptr;
    int steps = 1;
    Clock::time_point last{};
};

// SQLite's own entry points, from the library the sqlite3 module is linked
// with (the same copy its connections run on).
using ProgressHandler = int (*)(void *);
using SetProgressFn = void (*)(void *, int, ProgressHandler, void *);
using LimitFn = int (*)(void *, int, int);

struct NativeApi {
    enum State { Unknown, Native, Python } state = Unknown;
    SetProgressFn set_progress = nullptr;
};
NativeApi g_api;  // written under the GIL; a fork copies it as it is

// Nonzero stops the statement (SQLite then fails it as interrupted). Called with
// or without the interpreter lock.
int on_progress(void *arg) noexcept {
    QueryClock &q = *static_cast<QueryClock *>(arg);
    const Clock::time_point now = Clock::now();
    if (q.limited && now >= q.deadline) {
        q.expired = true;
        return 1;
    }
    if (q.db) {
        // SQLite takes the new interval from the next check on; setting it from
        // inside the handler only stores it.
        const Clock::duration gap = now - q.last;
        q.last = now;
        int steps = q.steps;
        if (gap > kSlowGap)
            steps = 1;
        else if (gap < kQuickGap && steps < kProgressSteps)
            steps = std::min(kProgressSteps, steps * 2);
        if (steps != q.steps) {
            q.steps = steps;
            g_api.set_progress(q.db, steps, &on_progress, &q);
        }
    }
    if (q.watch_signals && now >= q.next_signals) {
        q.next_signals = now + kSignalCheckEvery;
        const PyGILState_STATE gil = PyGILState_Ensure();
        // Reading the flag clears it; the handler runs once the query has unwound.
        // (Setting the flag again would write the wakeup fd a second time, and an
        // asyncio loop would run its SIGINT callback twice for one Ctrl-C.)
        if (PyOS_InterruptOccurred())
            q.interrupted = true;
        PyGILState_Release(gil);
        if (q.interrupted)
            return 1;
    }
    return 0;
}

// The start of the sqlite3 module's connection object: its SQLite handle
// follows the object header (so in CPython 3.8 to 3.13).
struct ConnectionHead {
    PyObject_HEAD
    void *db;
};

void *handle_of(nb::handle conn) {
    if (!PyObject_TypeCheck(conn.ptr(), reinterpret_cast<PyTypeObject *>(G("sqlite3").attr("Connection").ptr())))
        return nullptr;
    return reinterpret_cast<ConnectionHead *>(conn.ptr())->db;
}

// Whether the handle can be reached and called: the entry points are found in
// the module's library, and a limit set through the module on a scratch
// connection reads back through the handle found where it is expected.
bool probe_native() {
#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030E0000
    try {
        nb::object file = nb::getattr(korvex::import_module("_sqlite3"), "__file__", nb::none());
        if (!PyUnicode_Check(file.ptr()))
            return false;
        void *lib = dlopen(nb::str(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return false;
        auto set_progress = reinterpret_cast<SetProgressFn>(dlsym(lib, "sqlite3_progress_handler"));
        auto limit = reinterpret_cast<LimitFn>(dlsym(lib, "sqlite3_limit"));
        if (!set_progress || !limit)
            return false;
        nb::object scratch = G("sqlite3").attr("connect")(":memory:");
        const int length_limit = 0;  // SQLITE_LIMIT_LENGTH
        scratch.attr("setlimit")(length_limit, 123457);
        void *db = handle_of(scratch);
        const bool same = db && limit(db, length_limit, -1) == 123457;
        scratch.attr("close")();
        if (!same)
            return false;
        g_api.set_progress = set_progress;
        return true;
    } catch (nb::python_error &) {
        return false;  // the error goes with the caught exception
    }
#else
    return false;
#endif
}

bool native_progress() {
    if (g_api.state == NativeApi::Unknown)
        g_api.state = probe_native() ? NativeApi::Native : NativeApi::Python;
    return g_api.state == NativeApi::Native;
}

// Keeps the progress handler on the connection for its lifetime. The caller
// holds the GIL throughout.
class ProgressScope {
public:
    ProgressScope(nb::handle conn, QueryClock &clock) : conn_(conn) {
        if (!clock.limited && !clock.watch_signals)
            return;
        if (native_progress() && (db_ = handle_of(conn))) {
            clock.db = db_;
            clock.last = Clock::now();
            g_api.set_progress(db_, clock.steps, &on_progress, &clock);
            return;
        }
        // The module's own handler: the same check, called through Python.
        QueryClock *q = &clock;
        conn.attr("set_progress_handler")(nb::cpp_function([q]() { return on_progress(q); }), kProgressSteps);
        python_ = true;
    }
    // Removes the handler; an error doing so is raised.
    void close() {
        if (python_) {
            python_ = false;
            conn_.attr("set_progress_handler")(nb::none(), 0);
        } else if (db_) {
            // Only on the handle it was set on (a connection closed meanwhile has none).
            if (handle_of(conn_) == db_)
                g_api.set_progress(db_, 0, nullptr, nullptr);
            db_ = nullptr;
        }
    }
    ~ProgressScope() {
        if (!python_ && !db_)
            return;
        nb::error_scope keep;  // an exception on its way out stays the current one
        try {
            close();
        } catch (nb::python_error &) {
        }
    }
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;

private:
    nb::handle conn_;
    void *db_ = nullptr;
    bool python_ = false;
};

[[noreturn]] void raise_too_slow(nb::handle limit) {
    nb::str shown = nb::str(limit);
    raise_filter_error(korvex::filter_limits::kQueryTooSlow, shown.c_str());
}

// One run of the statement under the authorizer and the clock, both removed
// again whatever happens; nothing when it stopped for a SIGINT.
std::optional<nb::object> run_once(nb::handle conn, nb::handle sql, nb::handle params, QueryClock &clock,
                                   nb::handle limit) {
    clock.expired = clock.interrupted = false;
    clock.db = nullptr;
    clock.steps = 1;
    clock.next_signals = Clock::now() + kSignalCheckEvery;
    conn.attr("set_authorizer")(G("_filter_authorizer"));
    auto clear = [&] { conn.attr("set_authorizer")(nb::none()); };
    std::optional<ProgressScope> progress;
    try {
        progress.emplace(conn, clock);
    } catch (...) {
        clear();
        throw;
    }
    nb::object rows;
    try {
        rows = conn.attr("execute")(sql, params).attr("fetchall")();
    } catch (nb::python_error &e) {
        progress.reset();
        clear();
        if (clock.interrupted)
            return std::nullopt;
        if (clock.expired)
            raise_too_slow(limit);
        // Limits SQLite meets in a filter's own SQL (a chain rendering text of its
        // own): a refused filter, as the checks above refuse the store's renderings.
        if (e.matches(G("sqlite3").attr("OperationalError"))) {
            nb::str text = nb::str(e.value());
            for (const char *what : {"parser stack overflow", "Expression tree is too large", "too many SQL variables",
                                     "LIKE or GLOB pattern too complex"})
                if (std::string(text.c_str()).find(what) != std::string::npos)
                    raise_filter_error("SQLite refused the filter: %s.", what);
        }
        throw;
    } catch (...) {
        progress.reset();
        clear();
        throw;
    }
    progress->close();
    progress.reset();
    clear();
    return rows;
}

}  // namespace

// Executes the position query within its time budget. Ctrl-C stops it on the
// main thread: the SIGINT handler then runs and its exception (KeyboardInterrupt)
// reaches the caller as it is; if the handler raises nothing, the query runs
// again within the same budget.
nb::object run_position_query(nb::handle conn, nb::handle sql, nb::handle params) {
    nb::object limit = G("_QUERY_TIME_LIMIT");
    QueryClock clock;
    if (!limit.is_none()) {
        const double seconds = PyFloat_AsDouble(limit.ptr());
        if (seconds == -1.0 && PyErr_Occurred())
            korvex::raise_current();
        clock.limited = true;
        clock.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            std::max(0.0, std::min(seconds, 1e9))));
    }
    // Signal handlers run on the main thread only.
    clock.watch_signals = _PyOS_IsMainThread() != 0;
    for (;;) {
        std::optional<nb::object> rows;
        try {
            rows = run_once(conn, sql, params, clock, limit);
        } catch (...) {
            if (clock.interrupted)
                korvex::run_handler_later(SIGINT);  // the Ctrl-C taken from the flag is not lost
            throw;
        }
        if (clock.interrupted) {
            if (korvex::call_signal_handler(SIGINT) < 0 || PyErr_CheckSignals() < 0)
                korvex::raise_current();
        }
        // A query whose deadline passed before it ended ran past its limit, also
        // when it ended before a check of the clock stopped it: the same answer
        // either way.
        if (clock.limited && (clock.expired || Clock::now() >= clock.deadline))
            raise_too_slow(limit);
        if (rows)
            return *std::move(rows);
    }
}

}  // namespace filter_store
}  // namespace korvex
