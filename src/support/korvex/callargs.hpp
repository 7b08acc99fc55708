// Binding of a call's positional and keyword arguments to a fixed parameter
// list, with the interpreter's usual TypeError texts for a bad call. Functions
// that must word their binding errors exactly take (nb::args, nb::kwargs) and
// bind them here.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace korvex {
namespace nb = nanobind;

// Binds `args` and `kwargs` to the parameters `names` (the first `n_required`
// are required, the rest optional). out[i] receives a borrowed handle of the
// argument bound to names[i], or an invalid handle when an optional one was not
// given. Errors, checked in this order:
//   more positionals than parameters, or a required parameter left unbound
//       -> "<f>() takes exactly|at least|at most <n> positional argument(s) (<m> given)"
//          (for a missing one, <m> is the index of the first missing parameter)
//   a keyword that repeats a positional -> "<f>() got multiple values for keyword argument '<kw>'"
//   an unknown keyword                  -> "<f>() got an unexpected keyword argument '<kw>'"
void bind_call(const char *fname, std::initializer_list<const char *> names, size_t n_required, const nb::args &args,
               const nb::kwargs &kwargs, nb::handle *out);

}  // namespace korvex
