// Run a step and, if it fails, the step that takes its effects back.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {

// Runs `body`; when it throws, runs `undo` and rethrows the body's error. When the
// undo fails as well, its own error wins, with the body's error as its context, as a
// Python `except` block that raised would leave them.
template <class Body, class Undo>
void run_or_undo(Body &&body, Undo &&undo) {
    try {
        body();
    } catch (nanobind::python_error &first) {
        try {
            undo();
        } catch (nanobind::python_error &second) {
            PyException_SetContext(second.value().ptr(), Py_NewRef(first.value().ptr()));
            throw;
        }
        throw;
    } catch (...) {
        undo();
        throw;
    }
}

}  // namespace korvex
