// Bounds on what one position query may cost: the size of the filter it runs
// (conditions in the chain's tree, AND / OR terms in its SQL) and the time the
// statement may take. The store's lock is held for the whole query, so without
// them one filter could stall every other caller of the store.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "korvex/shutdown.hpp"
#include "internal.hpp"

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
    return korvex::to_index(nb::module_::import_("korvex_engine._filter_parser").attr(name));
}

}  // namespace

// Walks a filter's tree without recursion and without rendering it: conditions
// are weighed as the compiler's bound counts them, LIKE patterns measured, bound
// values counted, and the nesting depth taken. A node class of the caller's own
// weighs 1; the values it renders are counted once it has rendered.
TreeCost weigh_tree(nb::handle chain) {
    nb::module_ tree = nb::module_::import_("korvex_engine._filter_tree");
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

// Stops running statements once their time budget is spent: one thread for
// the process waits for the earliest deadline of the queries under way and
// then interrupts that query's connection. SQLite notices an interrupt at
// every jump of its virtual machine (each row scanned, each loop step), far
// more often than a progress handler could be called without slowing every
// query, so a filter is stopped within one row's work of the limit. The
// interrupt is repeated until the query ends: one sent before its statement
// started would be dropped by SQLite.
struct WatchEntry {
    PyObject *conn;  // held by the query's caller until it unregisters
    std::chrono::steady_clock::time_point at;
    bool fired = false;
};

// Never destroyed: the thread may outlive static destruction at exit.
struct WatchState {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WatchEntry *> entries;
    WatchEntry *firing = nullptr;
    long pid = 0;  // of the process the thread runs in (a fork has none)
};
WatchState *g_watch = nullptr;

// Across a fork: the mutex is held while the process is copied, so the child
// never inherits it taken half-way; the child then starts over with a state of
// its own (no thread, none of the parent's queries, whose entries would be
// interrupted for ever), leaving the copied one unused.
void watch_before_fork() { g_watch->mutex.lock(); }
void watch_after_fork_parent() { g_watch->mutex.unlock(); }
void watch_after_fork_child() { g_watch = new WatchState(); }

WatchState &watch_state() {
    static const bool ready = [] {
        g_watch = new WatchState();
        pthread_atfork(watch_before_fork, watch_after_fork_parent, watch_after_fork_child);
        return true;
    }();
    (void)ready;
    return *g_watch;
}

void watch_loop() {
    WatchState &st = watch_state();
    std::unique_lock<std::mutex> lock(st.mutex);
    for (;;) {
        if (st.entries.empty()) {
            st.cv.wait(lock);
            continue;
        }
        WatchEntry *due = st.entries.front();
        for (WatchEntry *e : st.entries)
            if (e->at < due->at)
                due = e;
        const auto now = std::chrono::steady_clock::now();
        if (now < due->at) {
            // A copy: the entry may be gone by the time the wait reads it again.
            const auto at = due->at;
            st.cv.wait_until(lock, at);
            continue;
        }
        due->fired = true;
        due->at = now + std::chrono::milliseconds(20);
        st.firing = due;
        lock.unlock();
        // At exit the thread parks here rather than be ended inside this loop.
        PyGILState_STATE gil = korvex::gil_ensure_or_park();
        PyObject *r = PyObject_CallMethod(due->conn, "interrupt", nullptr);
        if (!r)
            PyErr_Clear();
        Py_XDECREF(r);
        PyGILState_Release(gil);
        lock.lock();
        st.firing = nullptr;
        st.cv.notify_all();
    }
}

class Watchdog {
public:
    // The caller holds the GIL.
    Watchdog(nb::handle conn, double seconds) {
        entry_.conn = conn.ptr();
        entry_.at = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, std::min(seconds, 1e9))));
        WatchState &st = watch_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.pid != static_cast<long>(getpid())) {
            std::thread(watch_loop).detach();
            st.pid = static_cast<long>(getpid());
        }
        st.entries.push_back(&entry_);
        st.cv.notify_all();
    }
    // The caller holds the GIL; it is let go only while the thread is busy
    // interrupting this very query (it needs the GIL to finish).
    ~Watchdog() {
        WatchState &st = watch_state();
        std::unique_lock<std::mutex> lock(st.mutex);
        st.entries.erase(std::find(st.entries.begin(), st.entries.end(), &entry_));
        if (st.firing == &entry_) {
            lock.unlock();
            // Never waits for the GIL while holding the mutex: a thread holding
            // the GIL may be waiting for the mutex.
            korvex::GilRelease release(true);
            lock.lock();
            st.cv.wait(lock, [&] { return st.firing != &entry_; });
            lock.unlock();
        }
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(watch_state().mutex);
        return entry_.fired;
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    WatchEntry entry_{};
};

}  // namespace

// Executes the position query under the authorizer and a time budget; both are
// removed again whatever happens.
nb::object run_position_query(nb::handle conn, nb::handle sql, nb::handle params) {
    nb::object limit = G("_QUERY_TIME_LIMIT");
    double seconds = -1.0;
    if (!limit.is_none()) {
        seconds = PyFloat_AsDouble(limit.ptr());
        if (seconds == -1.0 && PyErr_Occurred())
            korvex::raise_current();
    }
    conn.attr("set_authorizer")(G("_filter_authorizer"));
    auto clear = [&] { conn.attr("set_authorizer")(nb::none()); };
    std::unique_ptr<Watchdog> watchdog;
    try {
        if (!limit.is_none())
            watchdog = std::make_unique<Watchdog>(conn, seconds);
    } catch (...) {
        clear();
        throw;
    }
    nb::object rows;
    try {
        rows = conn.attr("execute")(sql, params).attr("fetchall")();
    } catch (nb::python_error &e) {
        const bool fired = watchdog && watchdog->fired();
        watchdog.reset();
        clear();
        if (fired) {
            nb::str shown = nb::str(limit);
            raise_filter_error(korvex::filter_limits::kQueryTooSlow, shown.c_str());
        }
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
        watchdog.reset();
        clear();
        throw;
    }
    // A query whose deadline passed before it ended ran past its limit, also
    // when it ended before an interrupt reached it: the same answer either way.
    const bool fired = watchdog && watchdog->fired();
    watchdog.reset();
    clear();
    if (fired) {
        nb::str shown = nb::str(limit);
        raise_filter_error(korvex::filter_limits::kQueryTooSlow, shown.c_str());
    }
    return rows;
}

}  // namespace filter_store
}  // namespace korvex
