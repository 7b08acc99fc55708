#include "korvex/pyobj.hpp"
#include "korvex/shutdown.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/threads.hpp"

namespace korvex {

namespace {

// How long the exit hook waits for the calls under way to park. A call that runs
// Python code for longer (an inner index of the caller's own, a large fit) is then
// stopped: SystemExit is raised in its thread, which leaves the call the way an
// interrupt would (writes are all-or-nothing), and the hook waits as long again.
// Left to run, such a thread would go on running Python code while the
// interpreter is finalised, and crash the exit.
constexpr auto kExitWait = std::chrono::seconds(10);

// The calls of one thread, across every module.
struct ThreadCalls {
    long depth = 0;           // nested calls of ours under way
    bool quiet = false;       // parked, or blocked in a wait region
    unsigned long ident = 0;  // the thread's Python ident, while depth > 0
};

// One per process, never destroyed (parked threads outlive static destruction).
struct ExitState {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> shutting{false};
    std::atomic<unsigned long> exiting_ident{0};  // the thread running the exit
    unsigned long main_ident = 0;
    long busy = 0;  // threads inside our calls that are neither parked nor waiting
    std::unordered_set<ThreadCalls *> in_calls;  // threads with depth > 0
    pthread_key_t key{};
};

ExitState *g_state = nullptr;  // this module's pointer to the shared state

ThreadCalls &mine() {
    void *p = pthread_getspecific(g_state->key);
    if (!p) {
        p = new ThreadCalls();
        pthread_setspecific(g_state->key, p);
    }
    return *static_cast<ThreadCalls *>(p);
}

bool should_park() {
    if (!g_state)
        return false;
    const unsigned long me = PyThread_get_thread_ident();
    if (g_state->shutting.load())
        return me != g_state->exiting_ident.load();
    return _Py_IsFinalizing() && me != g_state->main_ident;
}

// Sleeps until the process ends. Called without the interpreter lock.
[[noreturn]] void park() {
    {
        std::lock_guard<std::mutex> g(g_state->m);
        ThreadCalls &t = mine();
        if (t.depth > 0 && !t.quiet)
            --g_state->busy;
        t.quiet = true;
        g_state->cv.notify_all();
    }
    for (;;)
        pause();
}

// Runs `call`, a call into CPython that retakes the interpreter lock, or parks
// for good when CPython ends the thread there instead (pthread_exit's forced
// unwind): the handler never returns, so the unwind neither goes on to a noexcept
// frame nor must be rethrown. The unwind is the only exception that crosses these
// C calls. It is caught with `...`: it carries no C++ object, and binding
// `abi::__forced_unwind &` to it binds a reference to null.
template <class Call>
auto or_park(Call &&call) noexcept -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        park();
    }
}

// Retakes the interpreter lock, or parks for good.
void retake(PyThreadState *state) noexcept {
    or_park([state] { PyEval_RestoreThread(state); });
}

// How often the exit hook raises SystemExit again into a call still running
// Python code once the first wait is over: far more often than a swallowed one
// leaves it running, far less than a call's own clean-up after one takes.
constexpr auto kStopEvery = std::chrono::milliseconds(200);

// The threads inside our calls that are neither parked nor waiting, but the
// exiting one. Call with s.m held.
std::vector<unsigned long> running_calls(ExitState &s, const ThreadCalls &own) {
    std::vector<unsigned long> running;
    for (ThreadCalls *other : s.in_calls)
        if (other != &own && !other->quiet)
            running.push_back(other->ident);
    return running;
}

// Runs as the first exit step that may still run Python code: marks the shutdown
// and waits for the calls under way to end or park.
void wait_for_calls() {
    ExitState &s = *g_state;
    ThreadCalls &t = mine();
    {
        std::lock_guard<std::mutex> g(s.m);
        s.exiting_ident.store(PyThread_get_thread_ident());
        s.shutting.store(true);
    }
    const long own = t.depth > 0 && !t.quiet ? 1 : 0;
    std::vector<unsigned long> running;
    PyThreadState *state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> g(s.m);
        if (!s.cv.wait_for(g, kExitWait, [&] { return s.busy <= own; }))
            running = running_calls(s, t);
    }
    PyEval_RestoreThread(state);
    // SystemExit is raised again and again until the calls are over: one may land
    // where it is swallowed (a ctypes callback, as during a numba compile, or an
    // `except BaseException`) and leave the call running. A call still running
    // Python code once finalisation begins is ended by CPython's forced unwind,
    // which runs our frames' clean-up without the interpreter lock, beside the
    // finalisation's own work (a crash at exit).
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (!running.empty()) {
        for (unsigned long ident : running)
            PyThreadState_SetAsyncExc(ident, PyExc_SystemExit);
        state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> g(s.m);
            const auto now = std::chrono::steady_clock::now();
            const auto round = std::min<std::chrono::steady_clock::duration>(kStopEvery, until - now);
            if (now >= until || s.cv.wait_for(g, round, [&] { return s.busy <= own; }))
                running.clear();
            else
                running = running_calls(s, t);
        }
        PyEval_RestoreThread(state);
    }
}

// Across a fork: the child has one thread, and the mutex may have been held by
// another when the process was copied.
void state_before_fork() { g_state->m.lock(); }
void state_after_fork_parent() { g_state->m.unlock(); }
void state_after_fork_child() {
    new (&g_state->m) std::mutex();
    new (&g_state->cv) std::condition_variable();
    // The forking thread is the child's main thread. The child is a process of
    // its own: a fork during the parent's exit, from a thread other than the one
    // running it, gives a child whose exit has not begun (its calls would park
    // for good). A fork from the exiting thread (exit code) goes on exiting there.
    const unsigned long me = PyThread_get_thread_ident();
    if (g_state->exiting_ident.load() != me) {
        g_state->shutting.store(false);
        g_state->exiting_ident.store(0);
    }
    g_state->main_ident = me;
    ThreadCalls &t = mine();
    g_state->busy = t.depth > 0 && !t.quiet ? 1 : 0;
    g_state->in_calls.clear();
    if (t.depth > 0)
        g_state->in_calls.insert(&t);
}

// Counts a call for the exit hook; a call entered during the shutdown parks.
class CallScope {
public:
    CallScope() {
        ThreadCalls &t = mine();
        if (t.depth == 0) {
            std::unique_lock<std::mutex> g(g_state->m);
            if (should_park()) {
                g.unlock();
                PyEval_SaveThread();
                park();
            }
            ++g_state->busy;
            t.ident = PyThread_get_thread_ident();
            g_state->in_calls.insert(&t);
        } else if (should_park()) {
            PyEval_SaveThread();
            park();
        }
        ++t.depth;
    }
    ~CallScope() {
        ThreadCalls &t = mine();
        if (--t.depth == 0) {
            std::lock_guard<std::mutex> g(g_state->m);
            g_state->in_calls.erase(&t);
            --g_state->busy;
            g_state->cv.notify_all();
        }
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

// The original vectorcall entry of each accounted function of this module.
std::unordered_map<PyObject *, vectorcallfunc> &originals() {
    static auto *m = new std::unordered_map<PyObject *, vectorcallfunc>();
    return *m;
}

PyObject *accounted_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const vectorcallfunc original = originals().at(self);
    CallScope scope;
    PyObject *result = original(self, args, nargsf, kwnames);
    // A handler that raised in a signal check of C code (numba's, numpy's) leaves the
    // signals that came with it unseen until the next such check, perhaps never: they
    // run here, each exception with the earlier as its context.
    if (result)
        return result;  // (the common path touches no error state)
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type && PyErr_CheckSignals() < 0)
        _PyErr_ChainExceptions(type, value, traceback);
    else
        PyErr_Restore(type, value, traceback);
    return result;
}

// Routes calls of `fn` through accounted_call. Functions of a module live as long
// as the module; the references kept here make that so.
void account(PyObject *fn, PyTypeObject *func_type, PyTypeObject *method_type) {
    if (Py_TYPE(fn) != func_type && Py_TYPE(fn) != method_type)
        return;
    const Py_ssize_t offset = Py_TYPE(fn)->tp_vectorcall_offset;
    if (offset <= 0)
        return;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(fn) + offset);
    if (*slot == nullptr || *slot == accounted_call)
        return;
    originals()[fn] = *slot;
    *slot = accounted_call;
    Py_INCREF(fn);
}

// The functions held by a class attribute or module entry: the object itself,
// a property's accessors, a static or class method's function.
void account_entry(nb::handle v, PyTypeObject *func_type, PyTypeObject *method_type) {
    account(v.ptr(), func_type, method_type);
    if (PyObject_TypeCheck(v.ptr(), &PyProperty_Type)) {
        for (const char *name : {"fget", "fset", "fdel"})
            account(v.attr(name).ptr(), func_type, method_type);
    } else if (PyObject_TypeCheck(v.ptr(), &PyStaticMethod_Type) ||
               PyObject_TypeCheck(v.ptr(), &PyClassMethod_Type)) {
        nb::object fn = v.attr("__func__");
        account(fn.ptr(), func_type, method_type);
        // A Python wrapper around one of ours (the guarded load).
        nb::object wrapped = nb::getattr(fn, "__wrapped__", nb::none());
        account(wrapped.ptr(), func_type, method_type);
    }
}

}  // namespace

GilRelease::GilRelease(bool waiting) : state_(PyEval_SaveThread()), waiting_(false) {
    if (!g_state)
        return;
    if (waiting) {
        std::lock_guard<std::mutex> g(g_state->m);
        ThreadCalls &t = mine();
        if (t.depth > 0 && !t.quiet) {
            --g_state->busy;
            t.quiet = true;
            waiting_ = true;
            g_state->cv.notify_all();
        }
    }
    if (should_park())
        park();
}

GilRelease::~GilRelease() {
    if (g_state) {
        if (waiting_) {
            std::unique_lock<std::mutex> g(g_state->m);
            if (!should_park()) {
                mine().quiet = false;
                ++g_state->busy;
            }
        }
        if (should_park())
            park();
    }
    retake(state_);
}

QuietWait::QuietWait() : marked_(false) {
    if (!g_state)
        return;
    std::lock_guard<std::mutex> g(g_state->m);
    ThreadCalls &t = mine();
    if (t.depth > 0 && !t.quiet) {
        --g_state->busy;
        t.quiet = true;
        marked_ = true;
        g_state->cv.notify_all();
    }
}

QuietWait::~QuietWait() {
    if (!g_state)
        return;
    bool park_now;
    {
        std::lock_guard<std::mutex> g(g_state->m);
        park_now = should_park();
        if (marked_ && !park_now) {
            mine().quiet = false;
            ++g_state->busy;
        }
    }
    if (park_now) {
        // Not held when CPython ends the thread inside the wait (its forced
        // unwind runs this destructor): saving would take another thread's state.
        if (PyGILState_Check())
            PyEval_SaveThread();
        park();
    }
}

void acquire_quietly(nb::handle lock, const char *held_at_exit) {
    nb::object acquire = lock.attr("acquire");
    PyObject *got = PyObject_CallOneArg(acquire.ptr(), Py_False);
    if (!got)
        raise_current();
    const int free = PyObject_IsTrue(got);
    Py_DECREF(got);
    if (free < 0)
        raise_current();
    if (free)
        return;
    // Past the exit hook every other thread's call is parked for good, and keeps
    // what it holds (one whose wait for this lock ended after the hook took it,
    // then parked): waiting would hang the exit.
    if (exiting())
        raise_format(PyExc_RuntimeError, "%s", held_at_exit);
    QuietWait quiet;
    // CPython may end the thread as the acquire retakes the interpreter lock
    // during finalisation: it then holds no interpreter lock, and parks.
    got = or_park([&acquire] { return PyObject_CallNoArgs(acquire.ptr()); });
    if (!got)
        raise_current();
    Py_DECREF(got);
}

void quiet_pause(double seconds) {
    // One round is short: at most a second (NaN and negatives sleep not at all).
    const double round = seconds > 0 ? (seconds < 1 ? seconds : 1.0) : 0.0;
    GilRelease release(true);
    if (round > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(round));
}

bool inside_call() { return g_state && mine().depth > 0; }

bool exiting() { return g_state && (g_state->shutting.load() || _Py_IsFinalizing()); }

void account_calls(nb::module_ &m) {
    if (!g_state)
        return;
    nb::object sample_func = nb::cpp_function([] {});
    nb::object sample_method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    PyTypeObject *func_type = Py_TYPE(sample_func.ptr());
    PyTypeObject *method_type = Py_TYPE(sample_method.ptr());
    nb::object name = m.attr("__name__");
    nb::dict entries = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    for (auto item : entries) {
        nb::handle value = item.second;
        account_entry(value, func_type, method_type);
        // Classes defined here (not the ones imported from other modules).
        if (PyType_Check(value.ptr()) && nb::getattr(value, "__module__", nb::none()).equal(name)) {
            nb::dict members = nb::borrow<nb::dict>(reinterpret_cast<PyTypeObject *>(value.ptr())->tp_dict);
            for (auto member : members)
                account_entry(member.second, func_type, method_type);
        }
    }
}

void *package_state(const char *name, void *(*make)()) {
    nb::module_ package = korvex::import_module("korvex_engine");
    const char *attr = std::strrchr(name, '.') + 1;
    nb::object capsule = nb::getattr(package, attr, nb::none());
    if (!capsule.is_none()) {
        void *found = PyCapsule_GetPointer(capsule.ptr(), name);
        if (!found)
            raise_current();
        return found;
    }
    void *state = make();
    capsule = nb::steal(PyCapsule_New(state, name, nullptr));
    if (!capsule.is_valid() || PyObject_SetAttrString(package.ptr(), attr, capsule.ptr()) != 0)
        raise_current();
    return state;
}

void init_exit_state() {
    if (g_state)
        return;
    g_state = static_cast<ExitState *>(package_state("korvex_engine._exit_state", []() -> void * {
        auto *state = new ExitState();
        if (pthread_key_create(&state->key, [](void *p) { delete static_cast<ThreadCalls *>(p); }) != 0)
            raise_format(PyExc_RuntimeError, "cannot create a thread-local key");
        state->main_ident = nb::cast<unsigned long>(
            korvex::import_module("threading").attr("main_thread")().attr("ident"));
        pthread_atfork(state_before_fork, state_after_fork_parent, state_after_fork_child);
        pthread_atfork(release_openmp_threads, nullptr, nullptr);
        korvex::import_module("atexit").attr("register")(
            nb::cpp_function([] { wait_for_calls(); }, nb::name("_wait_for_calls")));
        return state;
    }));
}

}  // namespace korvex
