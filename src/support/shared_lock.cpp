#include "korvex/shared_lock.hpp"

#include <pthread.h>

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
    nb::dict kw;
    kw["before"] = nb::cpp_function(
        [] {
            if (shared_lock_thread().fork_hooks++ == 0)
                before_fork(may_wait(), inside_call() || shared_lock_thread().holds != 0);
        },
        nb::name("_before_fork"));
    kw["after_in_parent"] = nb::cpp_function(
        [] {
            long &n = shared_lock_thread().fork_hooks;
            if (n > 0 && --n == 0)  // a hook registered during the before-hooks has no match
                after_fork_parent();
        },
        nb::name("_after_fork"));
    kw["after_in_child"] = nb::cpp_function(
        [] {
            long &n = shared_lock_thread().fork_hooks;
            if (n > 0 && --n == 0)  // a hook registered during the before-hooks has no match
                after_fork_child();
        },
        nb::name("_after_fork_in_child"));
    nb::object hooks = nb::steal(
        PyObject_Call(nb::module_::import_("os").attr("register_at_fork").ptr(), nb::tuple().ptr(), kw.ptr()));
    if (!hooks.is_valid())
        raise_current();
}

}  // namespace korvex
