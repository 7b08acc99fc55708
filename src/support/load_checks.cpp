/*
 * Checks a saved index's settings before it loads. Every refusal raises an error naming the file
 * or directory, the key, the offending value and what was wanted. check_saved_kind reads
 * config.json, requires it to hold a JSON object and passes it to require_kind to match
 * index_type. The setting_* functions check single numeric values: integers outside their range
 * raise _SettingRangeError, which is both a ValueError and an OverflowError, and anything else is
 * a plain ValueError. require_sides_agree uses reported_size and holds_nothing to compare the
 * document counts and ids of a text side and a vector side.
 */
#include "korvex/load_checks.hpp"

#include <nanobind/stl/string.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <tuple>

#include "korvex/args.hpp"
#include "korvex/error_types.hpp"
#include "korvex/files.hpp"
#include "korvex/paths.hpp"
#include "korvex/pycall.hpp"

namespace korvex {

namespace {

std::string text(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

// bool is excluded even though it subclasses int, so true or false in a config is refused rather
// than read as 1 or 0.
bool is_number(nb::handle v) {
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr());
}

}  // namespace

namespace {

// The caller picks the exception type: ValueError for a wrong kind of value, the range error for a
// whole number out of bounds.
[[noreturn]] void refuse_setting(PyObject *type, nb::handle value, const char *key, nb::handle file,
                                 const char *want) {
    raise_format(type, "Corrupted index at '%s': the setting \"%s\" holds %s, which is not %s. Refusing to load it.",
                 text(file).c_str(), key, repr_of(value).c_str(), want);
}

// A whole number outside the range a setting takes: also an OverflowError, the
// error its conversion to a native integer gives.
[[noreturn]] void setting_out_of_range(nb::handle value, const char *key, nb::handle file, const char *want) {
    refuse_setting(setting_range_error().ptr(), value, key, file, want);
}

}  // namespace

nb::handle setting_range_error() {
    return error_type("_SettingRangeError", {PyExc_ValueError, PyExc_OverflowError},
                      "A saved integer setting lies outside the range it takes.");
}

void bad_setting(nb::handle value, const char *key, nb::handle file, const char *want) {
    refuse_setting(PyExc_ValueError, value, key, file, want);
}

// Returns None when no config.json entry can be examined. stat_name reports any failure, not just
// absence, as mode 0. A name that cannot be converted raises the conversion's own error.
nb::object check_saved_kind(nb::handle directory, const char *kind, const char *also) {
    nb::object path = korvex::child(directory, "config.json");
    // lexists: a dangling or looping link is an entry, and reading it reports why.
    std::string name;
    if (!fs_name(path, name))
        raise_current();
    if (stat_name(name, false).mode == 0)
        return nb::none();
    nb::object cfg = read_settings_json(path);
    if (!PyDict_Check(cfg.ptr()))
        raise_format(PyExc_ValueError, "'%s' does not hold a JSON object. Refusing to load it as a '%s' index.",
                     text(path).c_str(), kind);
    require_kind(cfg, directory, kind, also);
    return cfg;
}

// A missing index_type is accepted, and `also` may be null to allow a single kind. A string value
// is shown quoted; anything else is shown by its repr.
void require_kind(nb::handle config, nb::handle directory, const char *kind, const char *also) {
    if (!PyDict_Check(config.ptr()))
        return;  // the caller refuses a config that is not an object in its own words
    PyObject *found = PyDict_GetItemString(config.ptr(), "index_type");
    if (!found)
        return;
    const bool str = PyUnicode_Check(found);
    if (str) {
        const std::string name = text(found);
        if (name == kind || (also && name == also))
            return;
    }
    const std::string shown = str ? "'" + text(found) + "'" : repr_of(found);
    raise_format(PyExc_ValueError,
                 "'%s' holds a saved %s index, not a '%s' index: its config.json names that kind. "
                 "Refusing to load it as a '%s' index.",
                 text(directory).c_str(), shown.c_str(), kind, kind);
}

// An int setting (not a float) within [lo, hi], else refused as `want`.
static int64_t int_in_range(nb::handle value, const char *key, nb::handle file, int64_t lo, int64_t hi,
                            const std::string &want) {
    // Values beyond long long set `overflow` without raising, so 2**70 lands in the range error. A
    // -1 together with a pending error means the conversion itself failed.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        raise_current();
    if (overflow || v < lo || v > hi)
        setting_out_of_range(value, key, file, want.c_str());
    return v;
}

// Whole floats are accepted: 3.0 gives 3. 3.5, inf and nan are refused as ValueError, while 1e30
// against hi=100 is a range error.
int64_t setting_int(nb::handle value, const char *key, nb::handle file, int64_t lo, int64_t hi) {
    const std::string want = "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    if (!is_number(value))
        bad_setting(value, key, file, want.c_str());
    if (PyFloat_Check(value.ptr())) {
        const double d = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(d) || d != std::floor(d))
            bad_setting(value, key, file, want.c_str());
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
            setting_out_of_range(value, key, file, want.c_str());
        return static_cast<int64_t>(d);
    }
    return int_in_range(value, key, file, lo, hi, want);
}

int64_t setting_truncated(nb::handle value, const char *key, nb::handle file, int64_t lo, int64_t hi) {
    const std::string want = "a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    const bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());  // bool is an int
    const double d = number && PyFloat_Check(value.ptr()) ? std::trunc(PyFloat_AS_DOUBLE(value.ptr())) : 0.0;
    if (!number || (PyFloat_Check(value.ptr()) && !std::isfinite(d)))
        bad_setting(value, key, file, want.c_str());
    if (PyFloat_Check(value.ptr())) {
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
            setting_out_of_range(value, key, file, want.c_str());
        return static_cast<int64_t>(d);
    }
    return int_in_range(value, key, file, lo, hi, want);
}

// JSON null yields no value; any other value must pass setting_int.
std::optional<int64_t> setting_int_or_null(nb::handle value, const char *key, nb::handle file, int64_t lo,
                                           int64_t hi) {
    if (value.is_none())
        return std::nullopt;
    return setting_int(value, key, file, lo, hi);
}

// The wanted range appears in the message only when a bound is narrower than the full double
// range. With `normal`, zero passes but a subnormal such as 1e-310 is refused.
double setting_float(nb::handle value, const char *key, nb::handle file, double lo, double hi, bool normal) {
    std::string want = normal ? "a normal finite number" : "a finite number";
    if (lo > -DBL_MAX || hi < DBL_MAX)
        want += " from " + repr_of(nb::float_(lo)) + " to " + repr_of(nb::float_(hi));
    if (!is_number(value))
        bad_setting(value, key, file, want.c_str());
    // An int too large for a double, such as 10**400, makes PyLong_AsDouble fail with -1.0; that
    // error is cleared and replaced by the refusal.
    const double d = PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr()) : PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond any double
        bad_setting(value, key, file, want.c_str());
    }
    if (!std::isfinite(d) || d < lo || d > hi || (normal && d != 0.0 && !std::isnormal(d)))
        bad_setting(value, key, file, want.c_str());
    return d;
}

// `detail` follows the colon and should be a full sentence, so the fixed ending reads on from it.
void refuse_mismatch(nb::handle directory, const std::string &detail) {
    raise_format(PyExc_ValueError, "Corrupted index at '%s': %s Refusing to load a mismatched index.",
                 text(directory).c_str(), detail.c_str());
}

// Only an is_trained that is exactly False counts. A missing or non-bool attribute arrives as None
// and yields false, so the side is not treated as empty.
bool holds_nothing(nb::handle index) {
    nb::object trained = getattr_or_none(index, "is_trained");
    return PyBool_Check(trained.ptr()) && trained.ptr() == Py_False && reported_size(index) == 0;
}

// -1 means the size is unknown (missing or not an int); comparisons below skip such a side.
int64_t reported_size(nb::handle index) {
    nb::object size = getattr_or_none(index, "size");
    if (size.is_none() || !PyLong_Check(size.ptr()))
        return -1;
    return to_index(size);
}

// `where` is prepended to every detail. Each side is checked as the empty one against the other,
// one after the other.
void require_sides_agree(nb::handle text, nb::handle vector, nb::handle directory, const std::string &where) {
    const int64_t n_text = reported_size(text), n_vector = reported_size(vector);
    // A side never trained truly holds nothing, whatever the other side counts.
    for (auto [side, n, other, name] : {std::tuple{text, n_text, n_vector, "text"},
                                        std::tuple{vector, n_vector, n_text, "vector"}})
        if (n == 0 && other > 0 && holds_nothing(side))
            refuse_mismatch(directory, where + "the " + name + " side holds no documents but the other side holds " +
                                           std::to_string(other) + ".");
    // Counts are compared only when both are known and non-zero; the zero cases were settled
    // above.
    if (n_text > 0 && n_vector > 0 && n_text != n_vector)
        refuse_mismatch(directory, where + "the text side holds " + std::to_string(n_text) +
                                       " documents but the vector side holds " + std::to_string(n_vector) + ".");
    nb::object text_ids = getattr_or_none(text, "ids"), vector_ids = getattr_or_none(vector, "ids");
    if (text_ids.is_none() || vector_ids.is_none())
        return;  // a side that keeps no ids at all (a hybrid, a class of the caller's)
    // The ids collections are compared by truth value first, so an empty list and a non-empty one
    // are told apart before they are compared element by element.
    const bool text_named = truthy(text_ids), vector_named = truthy(vector_ids);
    // Both sides of a write get the same ids, so one side's list can be empty while
    // the other's is not only when it counts no documents (or lost its ids file).
    if (text_named != vector_named && (text_named ? n_vector : n_text) > 0)
        refuse_mismatch(directory, where + "the " + (text_named ? "vector" : "text") +
                                       " side holds documents without ids while the other side names them.");
    // Both are turned into lists and compared in order, so the same ids in another order count as
    // different.
    if (text_named && vector_named && !nb::list(text_ids).equal(nb::list(vector_ids)))
        refuse_mismatch(directory, where + "the text side and the vector side hold different ids.");
}

}  // namespace korvex
