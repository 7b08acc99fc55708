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

}  // namespace korvex
