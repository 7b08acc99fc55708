#include "korvex/shared_lock.hpp"

#include <pthread.h>
#include <unistd.h>

#include "korvex/args.hpp"

namespace korvex {

namespace {

// One per process: the live locks, and a key to each thread's holds. Each module
// links its own copy of this code; the first to run publishes the state on the
// package and the others use it, so a fork waits on the locks of every module.
struct Shared {
    ForkQueue queue;
    pthread_key_t key{};
};

Shared *g_shared = nullptr;  // this module's pointer to the shared state

Shared &shared() {
    if (g_shared)
        return *g_shared;
    constexpr const char *kName = "korvex_engine._fork_queue";
    nb::module_ package = nb::module_::import_("korvex_engine");
    nb::object capsule = nb::getattr(package, "_fork_queue", nb::none());
    if (!capsule.is_none()) {
        auto *found = static_cast<Shared *>(PyCapsule_GetPointer(capsule.ptr(), kName));
        if (!found)
            raise_current();
        g_shared = found;
        return *g_shared;
    }
    auto *made = new Shared();
    if (pthread_key_create(&made->key, [](void *p) { delete static_cast<SharedLockThread *>(p); }) != 0)
        raise_format(PyExc_RuntimeError, "cannot create a thread-local key");
    PyObject *cap = PyCapsule_New(made, kName, nullptr);
    if (!cap)
        raise_current();
    nb::setattr(package, "_fork_queue", nb::steal(cap));
    g_shared = made;
    return *g_shared;
}

bool may_wait() {
    for (bool (*no_wait)() : fork_queue().no_wait)
        if (no_wait())
            return false;
    return true;
}

// An after-hook: the last one of the innermost fork undoes its before-hook's work.
// A hook registered during the before-hooks has no match.
void after_hook(long number, bool child) {
    auto &forks = shared_lock_thread().forks;
    if (forks.empty())
        return;
    std::vector<long> &hooks = forks.back().hooks;
    auto it = std::find(hooks.begin(), hooks.end(), number);
    if (it == hooks.end())
        return;
    hooks.erase(it);
    if (!hooks.empty())
        return;
    if (child)
        SharedLock::after_fork_child();
    else
        SharedLock::after_fork_parent();
    forks.pop_back();
}


// A handler's exception kept for the process it was raised in, to be raised where
// the handler would otherwise have run: at the next Python step of that process.
struct DeferredError {
    PyObject *type, *value, *traceback;
    pid_t pid;
};

int raise_deferred(void *arg) {
    auto *d = static_cast<DeferredError *>(arg);
    const bool here = getpid() == d->pid;
    if (here) {
        PyErr_Restore(d->type, d->value, d->traceback);
    } else {  // a child forked since: the handler ran in its parent
        Py_XDECREF(d->type);
        Py_XDECREF(d->value);
        Py_XDECREF(d->traceback);
    }
    delete d;
    return here ? -1 : 0;
}

// Whether concurrent.futures' shutdown lock is taken: its fork hook takes it (a
// lock that is not reentrant) and holds it until the fork is over.
bool shutdown_lock_taken() {
    try {
        nb::object mod = nb::steal(PyImport_GetModule(nb::str("concurrent.futures.thread").ptr()));
        if (!mod.is_valid()) {
            if (PyErr_Occurred())
                raise_current();
            return false;
        }
        nb::object lock = nb::getattr(mod, "_global_shutdown_lock", nb::none());
        return !lock.is_none() && truthy(lock.attr("locked")());
    } catch (nb::python_error &) {
        return true;  // unknown: leave the handlers where they would run
    }
}

// Signals that arrived while the outermost fork waited have their handlers run
// at the next Python step -- inside a later fork hook, when there is one. A
// handler that forks there (a pre-fork server's SIGCHLD handler forking a
// replacement worker) runs the fork hooks again, and one that takes a lock that is
// not reentrant (concurrent.futures') waits for ever on the lock its first run
// took. The handlers run here instead, before that hook, unless it already ran.
// An exception of theirs is raised where it would have been without this.
void run_pending_handlers() {
    if (shutdown_lock_taken())
        return;
    if (PyErr_CheckSignals() == 0)
        return;
    auto *d = new DeferredError{nullptr, nullptr, nullptr, getpid()};
    PyErr_Fetch(&d->type, &d->value, &d->traceback);
    if (Py_AddPendingCall(raise_deferred, d) == 0)
        return;
    PyErr_Restore(d->type, d->value, d->traceback);  // the queue is full: report it from this hook
    delete d;
    raise_current();
}

}  // namespace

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

void SharedLock::register_fork_hooks(bool (*no_wait)()) {
    ForkQueue &q = fork_queue();
    if (no_wait && std::find(q.no_wait.begin(), q.no_wait.end(), no_wait) == q.no_wait.end())
        q.no_wait.push_back(no_wait);
    // Python runs the before-hooks in the reverse order of registration and the
    // after-hooks in that order: the first before-hook of a fork does the work,
    // the last after-hook undoes it. A before-hook numbered no lower than the one
    // that ran last starts a fork nested in the hooks of the fork under way.
    const long number = q.hooks++;
    nb::dict kw;
    kw["before"] = nb::cpp_function(
        [number] {
            SharedLockThread &t = shared_lock_thread();
            if (!t.forks.empty() && number < t.forks.back().last_hook) {
                t.forks.back().last_hook = number;
                t.forks.back().hooks.push_back(number);
                return;
            }
            // Held by a fork this one is nested in, an index may be what the calls
            // under way wait for: the wait is bounded.
            const bool nested = !t.forks.empty();
            t.forks.emplace_back();
            t.forks.back().last_hook = number;
            t.forks.back().hooks.push_back(number);
            before_fork(may_wait(), nested || inside_call() || t.holds != 0);
            if (!nested)
                run_pending_handlers();
        },
        nb::name("_before_fork"));
    kw["after_in_parent"] = nb::cpp_function([number] { after_hook(number, false); }, nb::name("_after_fork"));
    kw["after_in_child"] =
        nb::cpp_function([number] { after_hook(number, true); }, nb::name("_after_fork_in_child"));
    nb::object hooks = nb::steal(
        PyObject_Call(nb::module_::import_("os").attr("register_at_fork").ptr(), nb::tuple().ptr(), kw.ptr()));
    if (!hooks.is_valid())
        raise_current();
}

}  // namespace korvex
