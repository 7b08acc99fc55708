// numba's thread pool, which the package runs a parallel batch on: which
// threading layer, and whether a call may use the pool at all.
//
// Unless the process chose a layer, the index picks numba's OpenMP layer: it
// serves launches from several threads at once (the workqueue layer aborts the
// process on those) and forks from any thread (TBB is left in an undefined state
// in a child forked from a thread other than the one that started it). GNU
// OpenMP's workers do not survive a fork, and numba sends SIGTERM to a direct
// child of the process that started its OpenMP pool at the child's first
// parallel launch; such a child runs the package's serial kernel instead (the
// same loop, so the same answers) on threads of its own, a slice of the batch
// each (search.cpp). A process's own pool, one started by a grandparent (numba
// lets those run; the support library lets the forking thread's workers go
// before every fork) and TBB's run in parallel. On the workqueue layer, when a
// process chose it, a launch while another is under way searches serially.
#include <atomic>

#include <pthread.h>
#include <unistd.h>

#include "internal.hpp"

namespace korvex {
namespace bm25_impl {
namespace {

enum Layer : int { kUnknown, kOmp, kWorkqueue, kOther };

// numba's layer once it has started (numba's choice is inherited by a fork, and
// so is this); kUnknown before.
std::atomic<int> g_layer{kUnknown};
// The process that started numba's OpenMP pool; 0 while none has been seen.
std::atomic<long> g_pool_pid{0};
// The thread inside a launch that must be the only one (workqueue, or the first
// launch while the layer is unknown); 0 for none.
std::atomic<unsigned long> g_sole_launch{0};

unsigned long this_thread() { return static_cast<unsigned long>(pthread_self()); }

int started_layer() {
    const int known = g_layer.load();
    if (known != kUnknown)
        return known;
    nb::object name = nb::steal(PyObject_CallMethod(G("numba").ptr(), "threading_layer", nullptr));
    if (!name.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))  // "not initialized"
            raise_current();
        PyErr_Clear();
        return kUnknown;
    }
    int layer = kOther;
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "omp") == 0)
        layer = kOmp;
    else if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "workqueue") == 0)
        layer = kWorkqueue;
    g_layer.store(layer);
    return layer;
}

// An OpenMP pool already running when the process forks was started here (a
// pool inherited from a parent was recorded by the parent's own fork), also
// when code other than the index started it.
void note_pool_before_fork() {
    if (g_pool_pid.load() != 0)
        return;
    try {
        if (started_layer() == kOmp)
            g_pool_pid.store(static_cast<long>(getpid()));
    } catch (...) {
        PyErr_Clear();  // a fork hook must not fail the fork; the next search asks again
    }
}

// The child has only the forking thread: a sole launch of another thread is not
// under way there.
void forget_other_launches() {
    const unsigned long me = this_thread();
    unsigned long owner = g_sole_launch.load();
    if (owner != 0 && owner != me)
        g_sole_launch.compare_exchange_strong(owner, 0);
}

}  // namespace

PoolTurn::PoolTurn(bool wanted) {
    if (!wanted)
        return;
    const long pid = static_cast<long>(getpid());
    switch (started_layer()) {
    case kOmp: {
        long owner = 0;
        if (g_pool_pid.compare_exchange_strong(owner, pid))
            owner = pid;  // started here before any fork we saw
        // Exactly the child numba refuses; its check compares the parent's pid.
        refused_ = owner == static_cast<long>(getppid());
        use_ = !refused_;
        return;
    }
    case kUnknown:
        // The pool starts in this call, in this process; until then the layer
        // may still turn out to be the workqueue.
        g_pool_pid.store(pid);
        [[fallthrough]];
    case kWorkqueue: {
        unsigned long free = 0;
        held_ = g_sole_launch.compare_exchange_strong(free, this_thread());
        use_ = held_;
        return;
    }
    default:
        use_ = true;
    }
}

PoolTurn::~PoolTurn() {
    if (held_)
        g_sole_launch.store(0);
}

// Before the package (and numba) is imported: the OpenMP layer unless the
// process chose a layer or an order already (environment or numba's config),
// or numba has started one, or this numba has no OpenMP layer.
void choose_threading_layer(nb::handle os) {
    nb::object environ = os.attr("environ");
    for (const char *name : {"NUMBA_THREADING_LAYER", "NUMBA_THREADING_LAYER_PRIORITY"}) {
        const int has = PySequence_Contains(environ.ptr(), nb::str(name).ptr());
        if (has < 0)
            raise_current();
        if (has)
            return;
    }
    nb::object config = korvex::import_module("numba.core.config");
    nb::object layer = config.attr("THREADING_LAYER");
    if (!PyUnicode_Check(layer.ptr()) || PyUnicode_CompareWithASCIIString(layer.ptr(), "default") != 0)
        return;
    nb::object order = nb::steal(PySequence_List(config.attr("THREADING_LAYER_PRIORITY").ptr()));
    if (!order.is_valid())
        raise_current();
    nb::list usual;
    for (const char *name : {"tbb", "omp", "workqueue"})
        usual.append(nb::str(name));
    const int same = PyObject_RichCompareBool(order.ptr(), usual.ptr(), Py_EQ);
    if (same < 0)
        raise_current();
    if (!same || started_layer() != kUnknown)
        return;
    try {
        korvex::import_module("numba.np.ufunc.omppool");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return;
    }
    config.attr("THREADING_LAYER") = nb::str("omp");
}

void register_pool_fork_hooks(nb::handle os) {
    nb::dict kw;
    kw["before"] = nb::cpp_function([] { note_pool_before_fork(); }, nb::name("_note_numba_pool"));
    nb::object hooks = nb::steal(PyObject_Call(os.attr("register_at_fork").ptr(), nb::tuple().ptr(), kw.ptr()));
    if (!hooks.is_valid())
        raise_current();
    pthread_atfork(nullptr, nullptr, forget_other_launches);
}

}  // namespace bm25_impl
}  // namespace korvex
