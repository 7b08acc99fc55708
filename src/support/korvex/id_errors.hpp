// The errors of writes that name ids a collection does not hold, or already holds,
// with the texts callers match on. `ids` is shown as str() shows it: a list in the
// caller's order with repeats, or a set in its own order.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {
namespace nb = nanobind;

// KeyError "IDs not in index: <ids>"
[[noreturn]] void raise_ids_not_in_index(nb::handle ids);

// ValueError "IDs already in <where>: <ids>. Use update() to replace."  (where: "index" or "filter")
[[noreturn]] void raise_ids_already_in(const char *where, nb::handle ids);

// ValueError "IDs not in filter: <ids>. Add them first.", of a class of the
// calling module that is also a KeyError.
[[noreturn]] void raise_ids_not_in_filter(nb::handle ids);

// That class, created on first use; a module that raises it creates it at
// import, so that its errors unpickle in a process that has raised none yet.
nb::handle ids_not_in_filter_error();

}  // namespace korvex
