// Small helpers of the relevance index shared by its other sources.
#include <algorithm>

#include "internal.hpp"

namespace korvex {
namespace bm25_impl {

korvex::ModuleGlobals G;

// A NUL, the 22 characters __korvex_empty_query__ and a NUL: the tokeniser's
// pattern never yields a NUL, so no indexed text holds this term.
constexpr char kEmptyQuery[] = "\0__korvex_empty_query__\0";
constexpr Py_ssize_t kEmptyQueryLen = sizeof(kEmptyQuery) - 1;

// ---------------------------------------------------------------- helpers

Py_ssize_t list_size(nb::handle list) {
    if (!PyList_Check(list.ptr()))
        raise_format(PyExc_RuntimeError, "_RelevanceCore is not initialised");
    return PyList_GET_SIZE(list.ptr());
}

Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        raise_current();
    return n;
}

[[noreturn]] void raise_not_iterable_none() {
    raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
}

nb::object empty_query_token() {
    PyObject *s = PyUnicode_FromStringAndSize(kEmptyQuery, kEmptyQueryLen);
    if (!s)
        raise_current();
    return nb::steal(s);
}

double as_double(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr()))
        return PyFloat_AS_DOUBLE(obj.ptr());
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        raise_current();
    return v;
}

bool is_true(nb::handle obj) { return korvex::truthy(obj); }

bool model_is_trained(nb::handle model) { return !getattr_or_none(model, "scores").is_none(); }

// The package's thread pool for `parallel`: -1 hands the batch to all CPUs.
// numba refuses a pool larger than its own limit (NUMBA_NUM_THREADS, or the
// CPU affinity of the process), which -1 would ask for on a restricted
// machine, so the limit is passed instead whenever it is the smaller.
nb::object package_threads(bool parallel) {
    if (!parallel)
        return nb::int_(0);
    nb::object cpus = G("os").attr("cpu_count")();
    int64_t n_cpu = cpus.is_none() ? 1 : korvex::to_index(cpus);
    const int64_t size = pool_size();
    return nb::int_(n_cpu <= size ? int64_t{-1} : size);
}

// The threads a parallel batch gets: all CPUs, within numba's limit.
int64_t pool_size() {
    nb::object cpus = G("os").attr("cpu_count")();
    const int64_t n_cpu = cpus.is_none() ? 1 : korvex::to_index(cpus);
    const int64_t limit = korvex::to_index(korvex::import_module("numba").attr("config").attr("NUMBA_NUM_THREADS"));
    return std::max<int64_t>(1, std::min(n_cpu, limit));
}

// The model's vocabulary gives the empty string an id one past its postings
// (a token the package adds for its own use). A query must never carry it to
// the scorer, which would read past the end of the postings pointers.
bool empty_token_past_postings(nb::handle model) {
    nb::object vocab = getattr_or_none(model, "vocab_dict");
    nb::object scores = getattr_or_none(model, "scores");
    if (!PyDict_Check(vocab.ptr()) || !PyDict_Check(scores.ptr()))
        return false;
    PyObject *id = PyDict_GetItemString(vocab.ptr(), "");
    if (!id)
        return false;
    PyObject *indptr = PyDict_GetItemString(scores.ptr(), "indptr");
    if (!indptr)
        return true;
    Py_ssize_t n_ptr = PyObject_Length(indptr);
    if (n_ptr < 0) {
        PyErr_Clear();
        return true;
    }
    int overflow = 0;
    long long v = PyLong_Check(id) ? PyLong_AsLongLongAndOverflow(id, &overflow) : -1;
    if (v == -1 && PyErr_Occurred())
        PyErr_Clear();
    return overflow != 0 || v < 0 || v >= static_cast<long long>(n_ptr) - 1;
}

}  // namespace bm25_impl
}  // namespace korvex
