// Exception classes that are two kinds of error at once. Where a clearer check
// replaced the error a caller was documented to get (a sqlite3 error, a
// TypeError, an OverflowError), the clearer error is raised as a class deriving
// from both, so code written against either still catches it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace korvex {
namespace nb = nanobind;

// The class `name` of the calling module deriving from `bases` (in that order),
// created on first use as a module attribute (so that its errors pickle) and
// kept for the life of the interpreter. The module is the one passed to
// init_module. `members` (a dict, when given) adds attributes to the class body.
nb::handle error_type(const char *name, std::initializer_list<nb::handle> bases, const char *doc,
                      nb::handle members = nb::handle());

// Records the module that error_type creates its classes in (init_module does).
void set_error_module(nb::handle module);

// Whether `exc` (an exception or its class) is a `base` of one of the
// interpreter's own classes: ValueError or KeyError for base ValueError or
// LookupError, but no class defined in Python or by another extension. Code that
// reads outside input takes such an error for a fault of the input; a class of
// the caller's own (a time-limit error deriving from AssertionError or
// ValueError, raised by a signal handler while that code ran) is passed on as it
// came. A handler raising a plain built-in class cannot be told apart.
bool is_builtin_error(nb::handle exc, nb::handle base);

}  // namespace korvex
