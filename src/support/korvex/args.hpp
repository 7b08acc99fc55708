// Argument checks and conversions shared by every module, with the exact
// messages that callers match on.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace korvex {
namespace nb = nanobind;

// Throws the Python exception that is currently set (an API call failed).
[[noreturn]] void raise_current();

// Formats a message and throws it as the given Python exception class.
[[noreturn]] void raise_format(PyObject *exc_type, const char *fmt, ...);

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)"
// unless `obj` is None or exactly of `type` (subclasses are refused).
void check_exact_type(nb::handle obj, PyTypeObject *type, const char *name);
inline void check_list_arg(nb::handle obj, const char *name) { check_exact_type(obj, &PyList_Type, name); }
inline void check_str_arg(nb::handle obj, const char *name) { check_exact_type(obj, &PyUnicode_Type, name); }
inline void check_dict_arg(nb::handle obj, const char *name) { check_exact_type(obj, &PyDict_Type, name); }

// TypeError "Expected str, got <type>" for a list element that must be exactly str.
void check_str_item(nb::handle item);

// A 32-bit integer argument: ints unchanged, other objects through their
// integer conversion (a float truncates toward zero). TypeError "an integer is
// required" without one; OverflowError "value too large to convert to int".
int32_t to_int32(nb::handle obj);

// A 64-bit count through the index protocol (floats refused with TypeError,
// OverflowError outside the signed 64-bit range).
int64_t to_index(nb::handle obj);

// The object's truth value; an exception raised by __bool__ propagates.
bool truthy(nb::handle obj);

// repr(obj) as UTF-8.
std::string repr_of(nb::handle obj);

// Name of an object's type, as the interpreter prints it (tp_name).
inline const char *tp_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace korvex
