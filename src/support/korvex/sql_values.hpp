// Values as SQLite receives them. The interpreter's sqlite3 module binds a
// value through its adapters, then by the base type (an int, float or str
// subclass binds as the int, float or text it holds; anything with the buffer
// protocol, NumPy scalars included, binds as a BLOB of its raw bytes). Two
// values that compare equal in Python may therefore bind differently (two
// timezone-aware datetimes of one instant), and two that bind alike may not
// compare equal. Stores and caches that key on a value use the form below,
// taken once, and bind exactly that form.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {

namespace nb = nanobind;

// NumPy booleans, integers and floats as the Python bool, int and float they
// stand for; any other value unchanged. No NumPy import: a NumPy scalar can only
// exist once NumPy is loaded.
nb::object numpy_scalar_as_python(nb::handle value);

// The value the store binds for `value`: None, an exact int, float, str or bytes
// (bools become the ints SQLite stores), or, for a type SQLite cannot take, the
// value itself (binding it fails). NumPy numbers are converted first, then the
// sqlite3 module's adapters apply as they would at binding, then int, float,
// str and buffer objects become exact copies of what they hold, so no method of
// a subclass runs after this point.
nb::object sql_bound_value(nb::handle value);

// Like sql_bound_value without adapters, keeping bools: what a filter literal
// holds (None, bool, int, float or str exactly); any other value unchanged.
nb::object plain_literal(nb::handle value);

}  // namespace korvex
