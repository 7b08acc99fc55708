/* Python signal handlers run only on the thread the interpreter records as its main
 * one; recording none holds them all back (korvex::HandlersHeld). The record is
 * internal to the interpreter, whose headers do not compile as C++. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

unsigned long korvex_swap_main_thread(unsigned long ident) {
    unsigned long was = _PyRuntime.main_thread;
    _PyRuntime.main_thread = ident;
    return was;
}
