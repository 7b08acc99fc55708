/*
 * Binds a Python call's positional and keyword arguments to a fixed list of parameter names. It
 * writes one handle per parameter into out, leaving an invalid handle for any parameter not given.
 * Errors follow CPython's TypeError wording for a wrong count, a duplicate value or an unknown
 * keyword.
 */
#include "korvex/callargs.hpp"

#include <cstring>

#include "korvex/args.hpp"

namespace korvex {

namespace {

// The wording depends on where found falls: below n_min reports the minimum, otherwise the
// maximum, and equal bounds say "exactly". For example, (1, 3, 0) gives "takes at least 1
// positional argument (0 given)".
[[noreturn]] void raise_count(const char *fname, size_t n_min, size_t n_max, size_t found) {
    size_t expected;
    const char *qualifier;
    if (found < n_min) {
        expected = n_min;
        qualifier = "at least";
    } else {
        expected = n_max;
        qualifier = "at most";
    }
    if (n_min == n_max)
        qualifier = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, qualifier,
                 static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(found));
}

}  // namespace

void bind_call(const char *fname, std::initializer_list<const char *> names, size_t n_required, const nb::args &args,
               const nb::kwargs &kwargs, nb::handle *out) {
    const size_t n_params = names.size();
    const size_t n_pos = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
    if (n_pos > n_params)
        raise_count(fname, n_required, n_params, n_pos);
    for (size_t i = 0; i < n_params; ++i)
        out[i] = i < n_pos ? nb::handle(PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i))) : nb::handle();

    PyObject *kw = kwargs.ptr();
    const Py_ssize_t n_kw = kw ? PyDict_GET_SIZE(kw) : 0;
    // With no keywords, only the number of positionals needs checking.
    if (n_kw == 0) {
        if (n_pos < n_required)
            raise_count(fname, n_required, n_params, n_pos);
        return;
    }
    // Required parameters are looked up by name first, so a missing one is reported
    // before any stray keyword.
    Py_ssize_t used = 0;
    const char *const *name = names.begin();
    // Keyword lookups start after the positionals. A required parameter missing here is reported
    // with i as the count given.
    for (size_t i = n_pos; i < n_params; ++i) {
        PyObject *v = PyDict_GetItemString(kw, name[i]);
        if (v) {
            out[i] = v;
            ++used;
        } else if (i < n_required) {
            raise_count(fname, n_required, n_params, i);
        }
    }
    // When every keyword matched a parameter, none can be stray, so the scan below is skipped.
    if (used == n_kw)
        return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise_format(PyExc_TypeError, "%s() keywords must be strings", fname);
        const char *k = PyUnicode_AsUTF8(key);
        if (!k)
            raise_current();
        for (size_t i = 0; i < n_params; ++i) {
            if (std::strcmp(k, name[i]) == 0) {
                // The keyword names a parameter that was already filled positionally.
                if (i < n_pos)
                    raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
                goto next;
            }
        }
        raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    next:;
    }
}

}  // namespace korvex
