#include "korvex/shared_lock.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "korvex/args.hpp"
#include "korvex/pyobj.hpp"

namespace korvex {

namespace {

// A signal handler's exception from inside a fork's before-hooks, kept until the
// fork is over (a later fork hook would report it as ignored, or drop it).
struct DeferredError {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyObject *frame = nullptr;  // the frame that called os.fork (owned), if any
    const void *caller = nullptr;  // that frame as the interpreter runs it (compared, never read)
    pid_t pid = 0;                 // the process it was raised in
    std::thread::id thread{};
};

void drop(DeferredError *d) {
    Py_XDECREF(d->type);
    Py_XDECREF(d->value);
    Py_XDECREF(d->traceback);
    Py_XDECREF(d->frame);
    delete d;
}

// Keeps the exception set in (type, value, traceback); a later one has the earlier
// as its context, as it would have in a handler run from an except block.
void keep_chained(PyObject *&type, PyObject *&value, PyObject *&traceback) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v)
        PyException_SetTraceback(v, tb);
    if (v && value) {
        PyException_SetContext(v, value);  // steals the earlier one
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    type = t;
    value = v;
    traceback = tb;
}

// Whether the frame running now was called, at some depth, from `frame`: Python
// code of a later after-hook runs so, called from the os.fork of `frame`.
bool called_from(PyObject *frame) {
    PyFrameObject *now = PyEval_GetFrame();  // borrowed
    if (!now || reinterpret_cast<PyObject *>(now) == frame)
        return false;
    for (PyFrameObject *f = PyFrame_GetBack(now); f;) {
        const bool found = reinterpret_cast<PyObject *>(f) == frame;
        PyFrameObject *back = found ? nullptr : PyFrame_GetBack(f);
        Py_DECREF(f);
        if (found)
            return true;
        f = back;
    }
    return false;
}

// One per process: the live locks, and a key to each thread's holds. Each module
// links its own copy of this code; the first to run publishes the state on the
// package and the others use it, so a fork waits on the locks of every module.
struct Shared {
    ForkQueue queue;
    pthread_key_t key{};
    bool first_before_shutdown_hook = false;  // the newest hooks run before concurrent.futures' one
    DeferredError *deferred = nullptr;        // of the main thread's outermost fork under way
    DeferredError *raising = nullptr;         // queued by raise_deferred_later, not yet raised
    bool signals_held_back = false;           // around concurrent.futures' fork hook
    long setups = 0;                          // module set-ups under way that hold signals back
};

Shared *g_shared = nullptr;  // this module's pointer to the shared state

// Whether the child of the fork system call under way on this thread leaves at once.
thread_local bool t_child_leaves = false;

// Around our pending calls that run a caller's code (a handler). A child forked
// inside one runs no pending call until it returns, perhaps never.
pid_t g_pending_pid = 0;  // the process the outermost one began in
struct RunningPending {
    RunningPending() {
        if (shared_lock_thread().running_pending++ == 0)
            g_pending_pid = getpid();
    }
    ~RunningPending() { --shared_lock_thread().running_pending; }
};


// C library fork handlers, run around every fork system call, before any after-fork
// hook. A handler's exception kept from a fork's hooks is raised by the os.fork call
// itself, which so returns no pid: that child leaves at once, with status 1 (a child
// whose code raised), before any code of the caller's runs in it. It is the fork of
// the frame the exception waits for, on the main thread, in the process it came to;
// a fork nested in the hooks (a signal handler's) returns its pid, its child runs on.
void before_fork_call() {
    t_child_leaves = false;
    // The shared state is read with the interpreter lock only: a fork made by C code
    // of a thread without it is left alone.
    if (!g_shared || !PyGILState_Check())
        return;
    const auto *t = static_cast<const SharedLockThread *>(pthread_getspecific(g_shared->key));
    if (t && (!t->forks.empty() || t->import_waited))  // (an os.fork's, whose hooks ran: not C code's)
        take_shutdown_lock_if_skipped();
    // Not inside one of our pending calls (a held-back SIGCHLD handler respawning a
    // worker): Python runs no other pending call there, so os.fork could not raise it.
    if (t && t->running_pending != 0)
        return;
    // Kept, or queued already: the end of a fork nested in this one's hooks may queue
    // it, and it is raised all the same once the code that called os.fork runs again.
    // The frame is compared without making a frame object: no Python code (a
    // collection's) may run in a fork handler.
    for (const DeferredError *d : {g_shared->deferred, g_shared->raising})
        if (d && d->caller && d->thread == std::this_thread::get_id() && d->pid == getpid() &&
            _PyOS_IsMainThread() && d->caller == PyThreadState_Get()->cframe->current_frame)
            t_child_leaves = true;
}

void in_child() {
    if (t_child_leaves)
        _exit(1);
}

Shared &shared() {
    if (!g_shared)
        g_shared = static_cast<Shared *>(package_state("korvex_engine._fork_queue", []() -> void * {
            auto *made = new Shared();
            if (pthread_key_create(&made->key, [](void *p) { delete static_cast<SharedLockThread *>(p); }) != 0)
                raise_format(PyExc_RuntimeError, "cannot create a thread-local key");
            // Once per process (a child keeps them): they read the first module's pointer.
            if (pthread_atfork(&before_fork_call, nullptr, &in_child) != 0)
                raise_format(PyExc_RuntimeError, "cannot register a fork handler");
            return made;
        }));
    return *g_shared;
}

bool may_wait() {
    for (bool (*no_wait)() : fork_queue().no_wait)
        if (no_wait())
            return false;
    return true;
}

// Raised in the process it came to (dropped in a child forked since), once the code
// running is no later after-hook's (where it would only be reported as ignored).
int raise_deferred(void *arg) {
    auto *d = static_cast<DeferredError *>(arg);
    if (shared().raising == d)
        shared().raising = nullptr;
    if (getpid() != d->pid) {
        drop(d);
        return 0;
    }
    if (d->frame && called_from(d->frame) && Py_AddPendingCall(raise_deferred, d) == 0) {
        shared().raising = d;  // queued again
        return 0;
    }
    PyErr_Restore(d->type, d->value, d->traceback);
    d->type = d->value = d->traceback = nullptr;
    drop(d);
    return -1;
}

// An after-hook: the last one of the innermost fork undoes its before-hook's work.
// A hook registered during the before-hooks has no match.
void after_hook(long number, bool child) {
    auto &forks = shared_lock_thread().forks;
    if (!ends_fork(forks, number))
        return;
    if (child)
        SharedLock::after_fork_child();
    else
        SharedLock::after_fork_parent();
    forks.pop_back();
    if (forks.empty())
        raise_deferred_later(child);
}

// numba's global compiler lock (the lock inside its wrapper) and the wrapper, or
// invalid ones when numba is not imported or the lock is not where expected.
struct CompilerLock {
    nb::object outer, lock;
};

CompilerLock compiler_lock() {
    PyObject *module = PyDict_GetItemString(PyImport_GetModuleDict(), "numba.core.compiler_lock");
    if (!module)
        return {};
    CompilerLock found;
    found.outer = nb::steal(PyObject_GetAttrString(module, "global_compiler_lock"));
    if (found.outer.is_valid())
        found.lock = nb::steal(PyObject_GetAttrString(found.outer.ptr(), "_lock"));
    PyErr_Clear();
    return found;
}

constexpr const char *kOrphanedCompile =
    "another thread was compiling with numba when the process forked; numba's compiler may be half-way through "
    "that compile in this copy and cannot be used.";

// Puts a lock that refuses every acquire in the wrapper's place.
void stand_in_for(nb::handle outer) {
    nb::object refuse = nb::cpp_function(
        [](nb::args, nb::kwargs) {
            PyErr_SetString(PyExc_RuntimeError, kOrphanedCompile);
            throw nb::python_error();
        },
        nb::name("acquire"));
    nb::object not_owned = nb::cpp_function([] { return false; }, nb::name("_is_owned"));
    nb::dict kw;
    kw["acquire"] = refuse;
    kw["release"] = refuse;
    kw["_is_owned"] = not_owned;
    nb::object namespace_cls = korvex::import_module("types").attr("SimpleNamespace");
    nb::object stand_in = nb::steal(PyObject_Call(namespace_cls.ptr(), nb::tuple().ptr(), kw.ptr()));
    if (!stand_in.is_valid() || PyObject_SetAttrString(outer.ptr(), "_lock", stand_in.ptr()) != 0)
        raise_current();
}

// concurrent.futures.thread when it is imported (none otherwise). Its fork hook
// takes a lock that is not reentrant and holds it until the fork is over.
nb::object shutdown_module() {
    nb::object mod = nb::steal(PyImport_GetModule(nb::str("concurrent.futures.thread").ptr()));
    if (mod.is_valid())
        return mod;
    if (PyErr_Occurred())
        raise_current();
    return nb::none();
}

bool shutdown_lock_taken() {
    try {
        nb::object mod = shutdown_module();
        if (mod.is_none())
            return false;
        nb::object lock = nb::getattr(mod, "_global_shutdown_lock", nb::none());
        return !lock.is_none() && truthy(lock.attr("locked")());
    } catch (nb::python_error &) {
        return true;  // unknown: leave the handlers where they would run
    }
}

}  // namespace

void take_shutdown_lock_if_skipped() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *mod = PyDict_GetItemString(PyImport_GetModuleDict(), "concurrent.futures.thread");  // borrowed
    PyObject *lock = mod ? PyObject_GetAttrString(mod, "_global_shutdown_lock") : nullptr;
    PyObject *locked = lock ? PyObject_CallMethod(lock, "locked", nullptr) : nullptr;
    if (locked == Py_False)
        Py_XDECREF(PyObject_CallMethod(lock, "acquire", "O", Py_False));
    Py_XDECREF(locked);
    Py_XDECREF(lock);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

int call_signal_handler(int signum) {
    try {
        nb::object handler = import_module("_signal").attr("getsignal")(signum);
        if (PyCallable_Check(handler.ptr())) {  // (not if the caller set SIG_IGN or SIG_DFL meanwhile)
            PyObject *frame = reinterpret_cast<PyObject *>(PyEval_GetFrame());
            handler(signum, nb::handle(frame ? frame : Py_None));
        }
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
    return 0;
}

void raise_deferred_later(bool child) {
    DeferredError *d = shared().deferred;
    if (!d || d->thread != std::this_thread::get_id())
        return;
    shared().deferred = nullptr;
    if (!child && Py_AddPendingCall(raise_deferred, d) == 0) {
        shared().raising = d;
        return;
    }
    if (!child) {
        PyErr_Restore(d->type, d->value, d->traceback);  // the queue is full: report it from this hook
        d->type = d->value = d->traceback = nullptr;
    }
    drop(d);
    if (!child)
        raise_current();
}

void run_pending_handlers() {
    if (shutdown_lock_taken())
        return;
    // Every handler due runs here: PyErr_CheckSignals stops at the first one that
    // raises, and those after it would run inside a later hook.
    for (int round = 0; round < 64; ++round) {
        if (PyErr_CheckSignals() == 0)
            return;
        defer_handler_error();
    }
}

void defer_handler_error() {
    DeferredError *d = shared().deferred;
    if (d && d->thread != std::this_thread::get_id())
        raise_current();  // another thread's is kept: this one is reported from this hook
    if (d) {
        d->pid = getpid();  // a handler's fork returned in its child, which raised this one
    } else {
        d = new DeferredError();
        d->pid = getpid();
        d->thread = std::this_thread::get_id();
        // It is raised by the outermost fork's os.fork, not by one nested in its
        // hooks (a handler's, whose pid is returned and whose child runs on).
        const std::vector<ForkLevel> &forks = shared_lock_thread().forks;
        if (!forks.empty() && forks.front().frame) {
            d->frame = forks.front().frame;
            d->caller = forks.front().caller;
        } else {
            d->frame = reinterpret_cast<PyObject *>(PyEval_GetFrame());
            if (d->frame)
                d->caller = PyThreadState_Get()->cframe->current_frame;
        }
        Py_XINCREF(d->frame);
        shared().deferred = d;
    }
    keep_chained(d->type, d->value, d->traceback);
}

bool shutdown_hook_registered() { return !shutdown_module().is_none(); }

bool compile_goes_on(double seconds) {
    nb::error_scope keep;
    CompilerLock c = compiler_lock();
    if (!c.lock.is_valid())
        return false;
    // Waiting in line on the lock sees its release: a poll with the GIL seldom
    // does when the thread compiles back to back. Signals stay for this thread's
    // fork hooks to handle: a handler run inside the acquire would run mid-wait.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    nb::object got = nb::steal(PyObject_CallMethod(c.lock.ptr(), "acquire", "Od", Py_True, seconds));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    const int taken = got.is_valid() ? PyObject_IsTrue(got.ptr()) : -1;
    if (taken > 0)
        nb::steal(PyObject_CallMethod(c.lock.ptr(), "release", nullptr));
    PyErr_Clear();
    return taken == 0;
}

void refuse_orphaned_compiles() {
    nb::error_scope keep;
    // The child has this thread alone: another holder is one it does not have.
    if (!compile_goes_on(0))
        return;
    try {
        stand_in_for(compiler_lock().outer);
    } catch (nb::python_error &) {
        // The lock stays as it is.
    }
}

ForkQueue &fork_queue() { return shared().queue; }

SharedLockThread &shared_lock_thread() {
    const pthread_key_t key = shared().key;
    void *p = pthread_getspecific(key);
    if (!p) {
        p = new SharedLockThread();
        pthread_setspecific(key, p);
    }
    return *static_cast<SharedLockThread *>(p);
}

namespace {

// Python signal handlers of the main thread are held back, stand-ins recording their
// signals: during a fork, from the before-hook just ahead of concurrent.futures' one
// until the code that called os.fork is past that call, or the child's next step (a
// handler that forks in between waits for ever on that module's lock, which its own
// thread holds, and one that raises at the end of os.fork loses the pid of a child that
// runs on); during a module's set-up, until its import is over (importlib's code after
// it would lose the module: a later import sets it up again, and its classes are registered).
// One entry per fork under way on this thread, innermost last: the handlers its
// before-hook held back, (signal, the stand-in put in the caller's handler's place).
using Held = std::vector<std::pair<int, PyObject *>>;
thread_local std::vector<Held> t_held_back;
// Signals that came while held back (main thread only), and the process each came to.
std::vector<std::pair<int, pid_t>> g_signals_due;

// What a hold leaves to the code after it (end_hold): the handlers to put back,
// and a handler's exception kept meanwhile, raised in the process it came to.
struct HoldEnd {
    Held held;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    pid_t pid = 0;
};
long g_holds_ending = 0;  // queued and not yet run: until then the stand-ins record
// Whether no pending call of ours runs until the one under way returns, in a child
// forked inside it perhaps never: holds then end at once.
bool pending_calls_stopped() { return shared_lock_thread().running_pending != 0 && g_pending_pid != getpid(); }
// The code the newest hold's end waits to be past: the frame that called os.fork at
// that call (instruction `g_end_call`), or a set-up's import (-1), and what it calls.
PyObject *g_end_frame = nullptr;  // owned
int g_end_call = -1;

bool before_hold_ends() {
    PyObject *f = g_end_frame;
    return f && (g_end_call < 0 || PyFrame_GetLasti(reinterpret_cast<PyFrameObject *>(f)) == g_end_call) &&
           (reinterpret_cast<PyObject *>(PyEval_GetFrame()) == f || called_from(f));
}

bool setup_holding();

// A hold puts functools.partial(stand-in, handler) in a handler's place: read meanwhile
// and called (or put back) once no hold is under way, it runs the handler it stood in for.
nb::object &stand_in_handler() {
    static nb::object *h = new nb::object(nb::cpp_function(
        [](nb::handle handler, int signum, nb::handle frame) {
            // Once past the place it waits for, a hold's end lets a new signal's
            // handler run at once (one that interrupts a wait for the child).
            if (t_held_back.empty() && !setup_holding() && !(g_holds_ending != 0 && before_hold_ends())) {
                handler(signum, frame);
                return;
            }
            const std::pair<int, pid_t> due{signum, getpid()};
            if (std::find(g_signals_due.begin(), g_signals_due.end(), due) == g_signals_due.end())
                g_signals_due.push_back(due);
        },
        nb::name("_signal_during_fork")));
    return *h;
}

nb::handle partial() {
    static nb::object *p = new nb::object(korvex::import_module("functools").attr("partial"));
    return *p;
}
bool is_stand_in(nb::handle handler) {  // (no code of the caller's runs in the check)
    return handler.type().is(partial()) && handler.attr("func").is(stand_in_handler());
}

// A signal that came while held back, run at the next check of the process it came to
// (raised again, it would write to the wakeup fd, which asyncio reads, a second time).
using DueSignal = std::pair<int, pid_t>;

int run_due_handler(void *arg) {
    std::unique_ptr<DueSignal> due(static_cast<DueSignal *>(arg));
    if (due->second != getpid())
        return 0;  // (came to the parent)
    RunningPending running;
    return call_signal_handler(due->first);
}

}  // namespace

void run_handler_later(int signum) {
    // Raised again where no pending call of ours runs (a worker forked inside one).
    auto *due = new DueSignal(signum, getpid());
    if (pending_calls_stopped() || Py_AddPendingCall(run_due_handler, due) != 0) {
        delete due;
        PyErr_SetInterruptEx(signum);
    }
}

namespace {

// signal.signal(signum, handler). It runs the handlers due first, and one may
// raise: that exception is kept (`keep_error`), and the call made again.
// Only the Python handler changes: signal.signal also installs the interpreter's C
// handler with default flags, which would drop siginterrupt's setting and a C
// handler put over the Python one (faulthandler.register's) for good.
void set_handler(nb::handle signal, int signum, nb::handle handler, void (*keep_error)() = defer_handler_error) {
    struct sigaction action {};
    const bool kept = sigaction(signum, nullptr, &action) == 0;
    for (int round = 0; round < 64; ++round) {
        nb::object done = nb::steal(PyObject_CallFunction(signal.attr("signal").ptr(), "iO", signum, handler.ptr()));
        if (done.is_valid())
            break;
        keep_error();
    }
    if (kept)
        sigaction(signum, &action, nullptr);
}

// Swaps the main thread's Python handlers for the stand-in, recording each in
// `held` (those held back already are left as they are). The signal module's own
// functions (_signal): the wrappers in `signal` turn each number and handler into
// an enum member, through a ValueError (and the repr of a handler) for every one
// that is not, which cost a few hundred microseconds a fork. No Python code runs
// here before the stand-ins are set (it could run a handler).
void hold_handlers(Held &held, void (*keep_error)()) {
    nb::module_ signal = korvex::import_module("_signal");
    nb::object getsignal = signal.attr("getsignal");
    for (nb::handle sig : signal.attr("valid_signals")()) {
        const int signum = nb::cast<int>(sig);
        nb::object handler = getsignal(signum);
        if (!PyCallable_Check(handler.ptr()) || is_stand_in(handler))
            continue;
        nb::object stand_in = partial()(stand_in_handler(), handler);
        held.emplace_back(signum, stand_in.inc_ref().ptr());
        set_handler(signal, signum, stand_in, keep_error);
    }
}

void hold_back_signals() {
    t_held_back.emplace_back();
    if (!_PyOS_IsMainThread())
        return;  // handlers run on the main thread only, outside this fork's hooks
    try {
        hold_handlers(t_held_back.back(), defer_handler_error);
    } catch (nb::python_error &e) {
        e.restore();
        defer_handler_error();  // raised after the fork; the stand-ins set stay until then
    }
}

// Puts the held handlers back (those a hook or handler did not replace meanwhile).
void put_back(Held &held, void (*keep_error)()) {
    try {
        nb::module_ signal = korvex::import_module("_signal");
        for (auto &entry : held) {
            nb::object stand_in = nb::steal(entry.second);
            entry.second = nullptr;
            if (signal.attr("getsignal")(entry.first).is(stand_in))
                set_handler(signal, entry.first, stand_in.attr("args")[0], keep_error);
        }
    } catch (nb::python_error &e) {
        e.restore();
        keep_error();
    }
    for (auto &entry : held)
        Py_XDECREF(entry.second);
    held.clear();
}

HoldEnd *g_ending = nullptr;  // the one end_hold runs
void keep_end_error() { keep_chained(g_ending->type, g_ending->value, g_ending->traceback); }

// The end of a hold, once the code after it runs: the held handlers go back (in a
// child too), then those of the signals that came to this process run, as the
// interpreter would run them, each later one after the earlier returned.
int end_hold(void *arg) {
    auto *e = static_cast<HoldEnd *>(arg);
    if (!pending_calls_stopped() && (!t_held_back.empty() || before_hold_ends()) &&
        Py_AddPendingCall(end_hold, e) == 0)
        return 0;
    RunningPending running;
    if (e->pid != getpid()) {  // (came to the parent)
        Py_CLEAR(e->type);
        Py_CLEAR(e->value);
        Py_CLEAR(e->traceback);
    }
    g_ending = e;
    put_back(e->held, keep_end_error);
    g_ending = nullptr;
    if (--g_holds_ending == 0 && t_held_back.empty() && !setup_holding()) {
        std::vector<std::pair<int, pid_t>> due;
        due.swap(g_signals_due);
        for (const auto &[signum, pid] : due) {
            if (pid != getpid())
                continue;
            if (e->type)
                run_handler_later(signum);  // after the exception's way out has begun
            else if (call_signal_handler(signum) < 0)
                PyErr_Fetch(&e->type, &e->value, &e->traceback);
        }
    }
    PyObject *type = e->type, *value = e->value, *traceback = e->traceback;
    delete e;
    if (!type)
        return 0;
    PyErr_Restore(type, value, traceback);
    return -1;
}

// Queues the end of a hold for the code past `frame` (owned; at instruction `call`,
// or anywhere in it when -1); when the queue is full, it ends at once, and a
// handler's exception is printed.
void end_later(HoldEnd *e, PyObject *frame, int call) {
    Py_XSETREF(g_end_frame, frame);
    g_end_call = call;
    ++g_holds_ending;
    if (pending_calls_stopped() || Py_AddPendingCall(end_hold, e) != 0) {
        Py_CLEAR(g_end_frame);
        if (end_hold(e) < 0)
            PyErr_WriteUnraisable(nullptr);
    }
}

// Ends a fork's hold: in the parent once the code that called os.fork is past that call;
// in the child (also holds it inherited) at its next step, wherever that is (a later
// after-fork hook, preexec_fn), so its own code runs with its own handlers.
void let_signals_through(bool child) {
    if (child)
        Py_CLEAR(g_end_frame);
    if (t_held_back.empty())
        return;  // (a hook registered during the before-hooks has no match)
    auto *e = new HoldEnd{std::move(t_held_back.back()), nullptr, nullptr, nullptr, getpid()};
    t_held_back.pop_back();
    PyFrameObject *frame = child ? nullptr : PyEval_GetFrame();
    Py_XINCREF(frame);
    const int call = frame ? PyFrame_GetLasti(frame) : -1;
    if (!e->held.empty() || child) {
        end_later(e, reinterpret_cast<PyObject *>(frame), call);
        return;
    }
    delete e;  // nothing held: an outer hold's, another thread's, or stand-ins an earlier
    if (g_holds_ending != 0 && frame && _PyOS_IsMainThread()) {  // fork's end still waits for,
        Py_XSETREF(g_end_frame, reinterpret_cast<PyObject *>(frame));  // now past this call too
        g_end_call = call;
    } else {
        Py_XDECREF(frame);
    }
}

// A module set-up's hold (the outermost one under way on the main thread, made by
// this module's copy of this code): (signal, the caller's handler), the thread
// that holds them, and a handler's exception raised meanwhile.
struct SetupHold {
    Held held;
    std::thread::id thread{};
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    bool active = false;
};
SetupHold g_setup;
bool setup_holding() { return g_setup.active; }
bool g_setup_fork_hook = false;

// Keeps the exception set (a handler's) for the end of the set-up.
void keep_setup_error() { keep_chained(g_setup.type, g_setup.value, g_setup.traceback); }

bool in_importlib(PyFrameObject *f) {
    PyCodeObject *code = PyFrame_GetCode(f);
    const char *file = PyUnicode_Check(code->co_filename) ? PyUnicode_AsUTF8(code->co_filename) : nullptr;
    Py_DECREF(code);
    if (!file)
        PyErr_Clear();
    return file && std::strncmp(file, "<frozen importlib.", 18) == 0;
}

// The outermost frame of the importlib calls the running code is nested in (the
// import of the module being set up), as a new reference; null when there is none.
PyObject *import_frame() {
    PyFrameObject *f = PyEval_GetFrame();  // borrowed
    if (!f)
        return nullptr;
    Py_INCREF(f);
    PyFrameObject *found = nullptr;
    while (f && in_importlib(f)) {
        Py_XDECREF(found);
        found = f;
        Py_INCREF(found);
        PyFrameObject *back = PyFrame_GetBack(f);
        Py_DECREF(f);
        f = back;
    }
    Py_XDECREF(f);
    return reinterpret_cast<PyObject *>(found);
}

// Ends the set-up's hold: the handlers go back now, and what they raised and the
// signals that came meanwhile wait for the import it is part of (`frame`, owned).
void end_setup_hold(PyObject *frame) {
    put_back(g_setup.held, keep_setup_error);
    auto *e = new HoldEnd{{}, g_setup.type, g_setup.value, g_setup.traceback, getpid()};
    g_setup.type = g_setup.value = g_setup.traceback = nullptr;
    g_setup.active = false;
    const bool due = std::any_of(g_signals_due.begin(), g_signals_due.end(),
                                 [&](const std::pair<int, pid_t> &d) { return d.second == e->pid; });
    if (e->type || due) {
        end_later(e, frame, -1);
        return;
    }
    delete e;
    Py_XDECREF(frame);
}

// The child of a fork made by another thread during a set-up on the main thread:
// that set-up never ends here, and would leave the stand-ins in place for good.
void setup_after_fork_in_child() {
    if (!g_setup.active || g_setup.thread == std::this_thread::get_id())
        return;
    put_back(g_setup.held, keep_setup_error);
    Py_CLEAR(g_setup.type);
    Py_CLEAR(g_setup.value);
    Py_CLEAR(g_setup.traceback);
    g_setup.active = false;
    shared().setups = 0;
}

}  // namespace

SignalsHeldForSetup::SignalsHeldForSetup() {
    if (!_PyOS_IsMainThread())
        return;  // handlers run on the main thread only
    try {
        if (shared().setups++ > 0) {
            counted_ = true;  // an outer set-up holds them
            return;
        }
        counted_ = true;
        if (g_setup.active)
            return;
        g_setup.active = true;
        active_ = true;
        g_setup.thread = std::this_thread::get_id();
        hold_handlers(g_setup.held, keep_setup_error);
        if (!g_setup_fork_hook) {
            korvex::import_module("os").attr("register_at_fork")(nb::arg("after_in_child") = nb::cpp_function(
                [] { setup_after_fork_in_child(); }, nb::name("_restore_handlers_in_child")));
            g_setup_fork_hook = true;
        }
    } catch (nb::python_error &e) {
        e.restore();
        keep_setup_error();  // raised after the set-up, as a handler's would be
    }
}

SignalsHeldForSetup::~SignalsHeldForSetup() {
    if (!counted_)
        return;
    // An exception on its way out of the set-up stays as it is.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    --shared().setups;
    if (active_ && g_setup.active)
        end_setup_hold(import_frame());
    PyErr_Restore(type, value, traceback);
}

void hold_back_signals_around_shutdown_hook() {
    if (shared().signals_held_back)
        return;
    if (shutdown_module().is_none())
        return;
    korvex::import_module("os").attr("register_at_fork")(
        nb::arg("before") = nb::cpp_function([] { hold_back_signals(); }, nb::name("_hold_back_signals")),
        nb::arg("after_in_parent") = nb::cpp_function([] { let_signals_through(false); }, nb::name("_let_signals_through")),
        nb::arg("after_in_child") = nb::cpp_function([] { let_signals_through(true); }, nb::name("_let_signals_through")));
    shared().signals_held_back = true;
}

void keep_fork_hooks_first() {
    if (shared().first_before_shutdown_hook)
        return;
    try {
        if (!shutdown_module().is_none())
            SharedLock::register_fork_hooks();
    } catch (nb::python_error &) {
        // The order stays as it was; the next lock made or fork tries again.
    }
}

void SharedLock::register_fork_hooks(bool (*no_wait)()) {
    hold_back_signals_around_shutdown_hook();  // first: these hooks run before it
    ForkQueue &q = fork_queue();
    if (no_wait && std::find(q.no_wait.begin(), q.no_wait.end(), no_wait) == q.no_wait.end())
        q.no_wait.push_back(no_wait);
    const long number = q.hooks++;
    nb::dict kw;
    kw["before"] = nb::cpp_function(
        [number] {
            SharedLockThread &t = shared_lock_thread();
            if (joins_fork(t.forks, number))
                return;
            // Held by a fork this one is nested in, an index may be what the calls
            // under way wait for: the wait is bounded.
            const bool nested = !t.forks.empty();
            if (!nested)
                keep_fork_hooks_first();  // for the next forks: this one's hooks are under way
            ForkLevel &level = start_fork(t.forks, number);
            if (!nested) {
                level.frame = reinterpret_cast<PyObject *>(PyEval_GetFrame());
                level.caller = level.frame ? PyThreadState_Get()->cframe->current_frame : nullptr;
            }
            before_fork(may_wait(), nested || inside_call() || under_way());
            if (!nested)
                run_pending_handlers();
        },
        nb::name("_before_fork"));
    kw["after_in_parent"] = nb::cpp_function([number] { after_hook(number, false); }, nb::name("_after_fork"));
    kw["after_in_child"] = nb::cpp_function([number] { after_hook(number, true); }, nb::name("_after_fork_in_child"));
    korvex::import_module("os").attr("register_at_fork")(**kw);
    if (!shutdown_module().is_none())
        shared().first_before_shutdown_hook = true;
}

}  // namespace korvex
