// Imported by the package's root module, so that it runs first in every import of the
// package: from then on a fork waits up to a minute for the imports of the package's
// own modules under way on other live threads. The child would inherit their locks, and
// those of the libraries they import, held for good (a worker forked beside a service's
// first load hung in its own load). The program's own imports, and locks whose owner
// the process does not have, are never waited for: they may wait for the fork.
#include <chrono>
#include <cstring>

#include "korvex/pyobj.hpp"
#include "korvex/shared_lock.hpp"

namespace {

namespace nb = nanobind;
using korvex::quiet_pause;

// Whether a live thread other than this one imports a module of the package (a lock
// copied from a parent whose importing thread this process lacks never ends); if so,
// sleeps `seconds` without the GIL. No Python code runs here (a handler would run
// inside a fork hook).
bool package_import_goes_on(double seconds) {
    nb::error_scope keep;
    PyObject *boot = PyDict_GetItemString(PyImport_GetModuleDict(), "_frozen_importlib");  // borrowed
    nb::object locks = nb::steal(boot ? PyObject_GetAttrString(boot, "_module_locks") : nullptr), live;
    const unsigned long me = PyThread_get_thread_ident();
    bool elsewhere = false;
    PyObject *name, *ref;
    for (Py_ssize_t pos = 0; locks.is_valid() && PyDict_Check(locks.ptr()) && PyDict_Next(locks.ptr(), &pos, &name, &ref);) {
        nb::object owner = nb::steal(PyWeakref_Check(ref) ? PyObject_GetAttrString(PyWeakref_GetObject(ref), "owner") : nullptr);
        const unsigned long id = owner.is_valid() && PyLong_Check(owner.ptr()) ? PyLong_AsUnsignedLong(owner.ptr()) : 0;
        if (id == me)
            return false;  // a fork inside an import: the others may wait for this one
        const char *text = id != 0 && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (text && (!std::strcmp(text, "korvex_engine") || !std::strncmp(text, "korvex_engine.", 14))) {
            if (!live.is_valid())
                live = nb::steal(_PyThread_CurrentFrames());
            elsewhere = elsewhere || (live.is_valid() && PyDict_Contains(live.ptr(), owner.ptr()) == 1);
        }
        PyErr_Clear();
    }
    if (elsewhere)
        quiet_pause(seconds);
    return elsewhere;
}

// logging first: its fork hook (which takes the lock its loggers are made under, as an
// import under way may) then runs after this wait.
void register_import_wait() {
    korvex::import_module("logging");
    korvex::import_module("os").attr("register_at_fork")(nb::arg("before") = nb::cpp_function(
        [] {  // the cap covers an import stuck on something the forking thread holds
            const bool futures = PyDict_GetItemString(PyImport_GetModuleDict(), "concurrent.futures.thread");
            const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!korvex::exiting() && std::chrono::steady_clock::now() < cap && package_import_goes_on(0.01)) {
            }
            if (!futures)
                korvex::take_shutdown_lock_if_skipped();
        },
        nb::name("_wait_for_package_imports")));
}

}  // namespace

NB_MODULE(_fork_wait, m) {
    korvex::init_module(m);
    register_import_wait();
}
