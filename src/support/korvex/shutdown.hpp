// Threads at interpreter exit.
//
// CPython 3.11 ends a daemon thread that retakes the interpreter lock once
// finalisation has begun with pthread_exit, which unwinds the thread's stack.
// An unwind that reaches a noexcept frame (nanobind's dispatchers, a destructor
// that retakes the lock) calls std::terminate, and the exit aborts. So no thread
// inside one of our calls may retake the lock after finalisation begins:
//  - an atexit hook (atexit runs before finalisation) marks the shutdown and
//    waits, the lock released, until every thread inside one of our calls is
//    parked or blocked in a wait;
//  - a thread parks (sleeps until the process ends, holding no interpreter
//    lock) where it would otherwise retake the lock: at the end of a GilRelease,
//    on entering one of our calls, on waking from a wait;
//  - a retake that still meets finalisation (the hook gave up waiting, or the
//    interpreter was finalised without it) catches the forced unwind and parks
//    inside the handler, so the unwind never reaches a noexcept frame.
// Newer CPython versions park such threads themselves. The state is shared by
// every extension module of the package (each links its own copy of this code).
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {

namespace nb = nanobind;

// Releases the interpreter lock for the lifetime of the object (replaces
// nb::gil_scoped_release). `waiting` marks a region that blocks until another
// thread acts (a lock wait): the exit hook does not wait for it to end.
class GilRelease {
public:
    explicit GilRelease(bool waiting = false);
    ~GilRelease();
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
    bool waiting_;
};

// Marks a blocking wait that runs with the interpreter lock held by the caller
// and released inside the callee (a Python lock's acquire): the exit hook does
// not wait for it to end, and a thread that comes back from it once the shutdown
// has begun parks there (holding what it acquired). Construct and destroy with
// the interpreter lock held.
class QuietWait {
public:
    QuietWait();
    ~QuietWait();
    QuietWait(const QuietWait &) = delete;
    QuietWait &operator=(const QuietWait &) = delete;

private:
    bool marked_;
};

// Takes a Python lock (`lock.acquire()`, which may raise). When it is not free at
// once, the wait is a QuietWait: the thread holding it may be parked for good by
// the exit, and the exit hook must not wait for this thread either. Past the exit
// hook (exit code on the exiting thread) a lock that is not free is held for good:
// RuntimeError with the message `held_at_exit` instead of waiting for ever.
void acquire_quietly(nb::handle lock,
                     const char *held_at_exit = "the interpreter is exiting and another thread's call holds this lock");

// Sleeps `seconds` with the interpreter lock released, as a lock wait: one round
// of a poll for a lock another thread or process holds (a directory's flock),
// which the exit hook must not wait for. A thread that is in it, or comes back
// from it, once the shutdown has begun parks there, as in any other lock wait
// (the exiting thread itself returns). A round lasts at most a second. Call with
// the interpreter lock held.
void quiet_pause(double seconds);

// Whether the calling thread is inside one of our accounted calls.
bool inside_call();

// Whether the interpreter is exiting (our exit hook ran or finalisation began).
bool exiting();

// Every call of the module's functions and methods (those in `scope`, a module,
// and in the classes defined there) is accounted, so the exit hook can wait for
// it; a call entered during the shutdown parks. Call at the end of module set-up.
void account_calls(nb::module_ &m);

// Sets up the shared exit state on first use (init_module calls it).
void init_exit_state();

// A state every module of the package shares (each links its own copy of this code):
// the one published on the package root under `name`, or make()'s, published there.
void *package_state(const char *name, void *(*make)());

}  // namespace korvex
