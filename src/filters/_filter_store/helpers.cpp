// Small helpers of the filter store shared by its other sources.
#include <cstdint>

#include "internal.hpp"
#include "korvex/buffer.hpp"
#include "korvex/error_types.hpp"
#include "korvex/sql_keywords.hpp"

using namespace nb::literals;

namespace korvex {
namespace filter_store {

korvex::ModuleGlobals G;

// ---------------------------------------------------------------------------
// Small helpers

// Exact type tests where None is not allowed either.
void require_list(nb::handle obj, const char *name) { require_exact(obj, &PyList_Type, name); }
void require_str(nb::handle obj, const char *name) { require_exact(obj, &PyUnicode_Type, name); }

// An id or role: exactly a str, or None.
void check_str_or_none(nb::handle item) {
    if (!item.is_none() && Py_TYPE(item.ptr()) != &PyUnicode_Type)
        korvex::check_str_item(item);
}

nb::object conn_of(nb::handle self) { return self.attr("_conn"); }

namespace {

// Borrowed: the sqlite3 module holds its classes for the life of the interpreter.
nb::handle sqlite_error(const char *name) {
    nb::object cls = G("sqlite3").attr(name);
    return cls;
}

}  // namespace

nb::handle repeated_ids_error() {
    return korvex::error_type("_RepeatedIdsError", {PyExc_ValueError, sqlite_error("IntegrityError")},
                              "An id is given twice in one add.");
}

nb::handle damaged_file_error() {
    return korvex::error_type("_DamagedFileError", {PyExc_ValueError, sqlite_error("DatabaseError")},
                              "A saved filter.db is not a database this store wrote.");
}

nb::handle unbindable_error() {
    return korvex::error_type("_UnbindableValueError", {PyExc_TypeError, sqlite_error("ProgrammingError")},
                              "A metadata value of a type SQLite cannot store.");
}

nb::handle integer_range_error() {
    return korvex::error_type("_IntegerRangeError", {PyExc_ValueError, PyExc_OverflowError},
                              "A metadata integer outside SQLite's signed 64-bit range.");
}

nb::handle not_a_mapping_error() {
    return korvex::error_type("_NotAMappingError", {PyExc_TypeError, PyExc_AttributeError},
                              "A metadata entry that is not a mapping (it has no items()).");
}

// str(obj) as UTF-8 (text read back from a database may be anything).
std::string text_of(nb::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s)
        korvex::raise_current();
    nb::str text = nb::steal<nb::str>(s);
    return std::string(text.c_str());
}

// A column named like an SQLite keyword is quoted in the statement that creates
// it; every other name is written bare, exactly as stores have always written
// their columns, so their saved files stay as they were.
std::string column_ddl(const std::string &name) {
    return korvex::is_sql_keyword(name) ? "\"" + name + "\"" : name;
}

nb::object build(nb::handle builder) { return builder.attr("build")(); }

nb::object fetchall(nb::handle cur, nb::handle sql, nb::handle params) {
    return cur.attr("execute")(sql, params).attr("fetchall")();
}

nb::object fetchall(nb::handle cur, const char *sql) { return cur.attr("execute")(sql).attr("fetchall")(); }

nb::object first_item(nb::handle row) {
    if (PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) > 0)
        return nb::borrow(PyTuple_GET_ITEM(row.ptr(), 0));
    return row[0];
}

nb::object call_with_kwargs(nb::handle fn, nb::handle kwargs) {
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject *r = PyObject_Call(fn.ptr(), empty.ptr(), kwargs.ptr());
    if (!r)
        korvex::raise_current();
    return nb::steal(r);
}

// The first field of every row as a sorted, duplicate-free int64 array. The
// queries order their rows by position, so the array is normally built strictly
// increasing and returned as it is; NumPy's unique (a full sort) runs only when not.
nb::object unique_positions(nb::handle rows) {
    const Py_ssize_t n = PyList_Check(rows.ptr()) ? PyList_GET_SIZE(rows.ptr()) : nb::len(rows);
    nb::object arr = G("np").attr("empty")(n, "dtype"_a = G("np").attr("int64"));
    bool increasing = true;
    {
        korvex::Buffer buf = korvex::Buffer::of<int64_t>(arr, "int64_t", 1, true);
        int64_t *out = buf.data<int64_t>();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object row = PyList_Check(rows.ptr()) ? nb::borrow(PyList_GET_ITEM(rows.ptr(), i)) : rows[i];
            nb::object v = first_item(row);
            long long x = PyLong_AsLongLong(v.ptr());
            if (x == -1 && PyErr_Occurred())
                korvex::raise_current();
            out[i] = static_cast<int64_t>(x);
            if (i > 0 && out[i] <= out[i - 1])
                increasing = false;
        }
    }
    return increasing ? arr : G("np").attr("unique")(arr);
}

}  // namespace filter_store
}  // namespace korvex
