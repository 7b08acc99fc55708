// A fork waits for the imports of the package's own modules under way on other live
// threads: the child would inherit their module locks, and those of the libraries they
// import, held for good (a worker forked beside a service's first load hung in its own
// load). The program's own imports are never waited for, nor a lock whose owner the
// process does not have, nor an import that waits for the forking thread: each may
// never end before the fork does.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "korvex/pyobj.hpp"
#include "korvex/shared_lock.hpp"

namespace korvex {

namespace {

// Whether the import of thread `id` waits, through importlib's chain of module locks,
// for one the calling thread holds.
bool waits_for_me(nb::handle blocking_on, PyObject *id, unsigned long me) {
    nb::object tid = nb::borrow(id);
    for (int step = 0; step < 16 && blocking_on.is_valid() && PyDict_Check(blocking_on.ptr()); ++step) {
        PyObject *lock = PyDict_GetItemWithError(blocking_on.ptr(), tid.ptr());  // borrowed
        tid = nb::steal(lock ? PyObject_GetAttrString(lock, "owner") : nullptr);
        if (!tid.is_valid() || !PyLong_Check(tid.ptr()))
            break;
        if (PyLong_AsUnsignedLong(tid.ptr()) == me)
            return true;
    }
    PyErr_Clear();
    return false;
}

// Where a live thread that imports a module of the package, not waiting for the
// calling thread, stands: its current frame's address and instruction; {0, 0} when
// there is none. No Python code runs here (a handler would run inside a fork hook),
// and no frame is kept: the last reference to a finished one frees the module locks
// it held, whose callbacks are Python code.
std::pair<uintptr_t, int> package_import_place() {
    nb::error_scope keep;
    PyObject *boot = PyDict_GetItemString(PyImport_GetModuleDict(), "_frozen_importlib");  // borrowed
    nb::object locks = nb::steal(boot ? PyObject_GetAttrString(boot, "_module_locks") : nullptr), live;
    nb::object blocking_on = nb::steal(boot ? PyObject_GetAttrString(boot, "_blocking_on") : nullptr);
    const unsigned long me = PyThread_get_thread_ident();
    PyObject *name, *ref;
    for (Py_ssize_t pos = 0; locks.is_valid() && PyDict_Check(locks.ptr()) && PyDict_Next(locks.ptr(), &pos, &name, &ref);) {
        nb::object owner = nb::steal(PyWeakref_Check(ref) ? PyObject_GetAttrString(PyWeakref_GetObject(ref), "owner") : nullptr);
        const unsigned long id = owner.is_valid() && PyLong_Check(owner.ptr()) ? PyLong_AsUnsignedLong(owner.ptr()) : 0;
        const char *text = id != 0 && id != me && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        PyErr_Clear();
        if (!text || (std::strcmp(text, "korvex_engine") && std::strncmp(text, "korvex_engine.", 14)))
            continue;
        if (!live.is_valid())
            live = nb::steal(_PyThread_CurrentFrames());
        PyObject *frame = live.is_valid() ? PyDict_GetItemWithError(live.ptr(), owner.ptr()) : nullptr;
        if (frame && !waits_for_me(blocking_on, owner.ptr(), me))
            return {reinterpret_cast<uintptr_t>(frame), PyFrame_GetLasti(reinterpret_cast<PyFrameObject *>(frame))};
        PyErr_Clear();
    }
    return {0, 0};
}

}  // namespace

void register_import_wait() {
    korvex::import_module("logging");
    // One wait per fork, though every module registers the hook.
    auto done = [](bool child) {
        shared_lock_thread().import_waited = false;
        if (shared_lock_thread().forks.empty())  // (else the index locks' last hook does)
            raise_deferred_later(child);
    };
    korvex::import_module("os").attr("register_at_fork")(
        nb::arg("before") = nb::cpp_function(
            [] {
                SharedLockThread &t = shared_lock_thread();
                if (t.import_waited)
                    return;
                t.import_waited = true;
                // An import that stands still for 2 s waits for something, perhaps this
                // fork (a hook of the caller's that joins the forking thread); the cap
                // covers one that seems to move.
                const auto start = std::chrono::steady_clock::now();
                auto still_since = start;
                std::pair<uintptr_t, int> seen{0, 0}, place;
                bool waited = false;
                while (!exiting() && (place = package_import_place()).first != 0) {
                    const auto now = std::chrono::steady_clock::now();
                    if (place != seen) {
                        seen = place;
                        still_since = now;
                    }
                    if (now - still_since > std::chrono::seconds(2) || now - start > std::chrono::seconds(60))
                        break;
                    quiet_pause(0.01);
                    waited = true;
                }
                // Handlers of signals that came meanwhile run now, ahead of the hooks
                // that take locks (one that forks in concurrent.futures' hook would wait
                // for ever on its lock); an exception of one is raised by os.fork.
                if (waited)
                    run_pending_handlers();
            },
            nb::name("_wait_for_package_imports")),
        nb::arg("after_in_parent") = nb::cpp_function([done] { done(false); }, nb::name("_waited_for_package_imports")),
        nb::arg("after_in_child") = nb::cpp_function([done] { done(true); }, nb::name("_waited_for_package_imports")));
}

}  // namespace korvex
