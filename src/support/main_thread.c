/* The interpreter runs Python signal handlers only on the thread it records as its
 * main one (the signal module's checks, the eval loop's, numpy's and a sleep's all
 * ask). Recording none for a while holds every handler back at once, whatever the
 * number installed: the signals that come stay tripped, and their handlers run at
 * the first check once the thread is recorded again. The record is internal to the
 * interpreter, hence C (its headers do not compile as C++). */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

unsigned long korvex_swap_main_thread(unsigned long ident) {
    unsigned long was = _PyRuntime.main_thread;
    _PyRuntime.main_thread = ident;
    return was;
}
