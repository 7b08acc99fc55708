// Helpers for extension classes: class-level constructors that skip __init__,
// classmethods, refusal of pickling, and calls routed through Python lookup.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <utility>

#include "korvex/args.hpp"

extern "C" unsigned long korvex_swap_main_thread(unsigned long ident);

namespace korvex {
namespace nb = nanobind;

// Builds an instance of `cls` (the bound class of T or a Python subclass of it)
// without running any __init__: the C++ object is default-constructed in place.
template <class T> nb::object new_instance(nb::handle cls) {
    nb::handle base = nb::type<T>();
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr())))
        raise_format(PyExc_TypeError, "%R is not a subtype of %.200s", cls.ptr(),
                     reinterpret_cast<PyTypeObject *>(base.ptr())->tp_name);
    nb::object inst = nb::inst_alloc(cls);
    new (nb::inst_ptr<T>(inst)) T();
    nb::inst_mark_ready(inst);
    return inst;
}

// The Python object that wraps a bound C++ instance, so that public methods can
// be called through attribute lookup (a Python subclass's override then runs).
template <class T> nb::object self_of(T &self) {
    nb::object o = nb::find(&self);
    if (!o.is_valid())
        raise_format(PyExc_RuntimeError, "object is not bound to Python");
    return o;
}

// Attaches `f` (first parameter: the class, as nb::handle) as a classmethod.
template <class Func, class... Extra> void def_classmethod(nb::handle cls, const char *name, Func &&f,
                                                           const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
    nb::object cm = nb::steal(PyClassMethod_New(fn.ptr()));
    if (!cm.is_valid())
        raise_current();
    nb::setattr(cls, name, cm);
}

// Index classes have no pickled form: save/load are their persistence.
void refuse_pickling(nb::handle cls);

// Common module set-up: quiet nanobind's leak report at interpreter exit, which
// fires for objects kept alive by reference cycles the collector never ran on.
void init_module(nb::module_ &m);

// Holds the main thread's Python signal handlers back while a module of the package
// is set up (from the first line of its NB_MODULE body to the last). A handler's
// exception (a timeout, an interrupt) raised in between would fail the set-up
// half-way, once some of its classes are registered for good, and every later
// import of the module would fail too. The signals that came meanwhile have their
// handlers run, and a handler's exception is raised, in the code right after the
// set-up (the import it is part of). Nested set-ups leave it to the outermost.
// Call with the GIL held.
class SignalsHeldForSetup {
public:
    SignalsHeldForSetup();
    ~SignalsHeldForSetup();
    SignalsHeldForSetup(const SignalsHeldForSetup &) = delete;
    SignalsHeldForSetup &operator=(const SignalsHeldForSetup &) = delete;

private:
    bool counted_ = false;
    bool active_ = false;
};

// Holds every Python signal handler back for the life of the object, whatever the
// number installed: the interpreter records no main thread meanwhile. The signals
// that come stay tripped, C-level checks (numpy's, a sleep's) pass them by, and
// automatic collections wait too (a finalizer there may call signal.signal, which
// would refuse). Nested holds leave it to the outermost.
class HandlersHeld {
public:
    HandlersHeld()
        : main_thread_(_PyOS_IsMainThread() ? korvex_swap_main_thread(0) : 0),
          collecting_(main_thread_ != 0 && PyGC_Disable() == 1) {}
    ~HandlersHeld() {
        if (collecting_)
            PyGC_Enable();
        if (main_thread_ != 0)
            korvex_swap_main_thread(main_thread_);
    }
    HandlersHeld(const HandlersHeld &) = delete;
    HandlersHeld &operator=(const HandlersHeld &) = delete;

private:
    unsigned long main_thread_;
    bool collecting_;
};

// `call()` with the handlers held back as above, for bm25s, numba and numpy calls
// that take a caller's timeout raised inside them for a fault of their own or of the
// file, or (numba's dispatcher) run a second handler with the first's exception set.
// The handlers run right after the call; an exception of one reaches the caller.
template <class F> nb::object call_with_signals_held(F &&call) {
    nb::object result;
    {
        HandlersHeld hold;
        result = call();
    }
    if (PyErr_CheckSignals() < 0)
        raise_current();
    return result;
}

// import_module("a.b") is sys.modules' "a.b", imported first if need be, as
// nb::module_::import_ gives it, but not through the running frame's builtins:
// PyImport_ImportModule looks `__import__` up there, and our code also runs in frames
// whose builtins are empty (a namedtuple's __new__, code exec'd without builtins)
// when a signal, a fork hook, a collection or a pending call comes during them; it
// then failed with KeyError('__import__').
nb::module_ import_module(const char *name);

// Imports numpy's C-level interface for modules that exchange arrays.
void require_numpy();

// np.array_equal(a, b) without its catch-all: it takes any exception raised inside
// it (a signal handler's, a timeout's, which runs right after one of its C calls)
// for arrays that differ. Raises what the comparison raised; arrays of records or raw
// bytes (a void dtype) and arrays of another dtype differ, where numpy raises.
bool arrays_equal(nb::handle a, nb::handle b);

// The live members of a weakref.WeakSet, read from its own set of references with
// no Python code run: a walk of the WeakSet runs its iterator, where a signal
// handler may run (inside a fork hook, say) and its exception be reported as ignored.
nb::list weak_set_members(nb::handle weak_set);

}  // namespace korvex
