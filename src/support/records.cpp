/*
 * Turns result positions and scores into Python lists of records, each made by calling record_type
 * with the keywords rank, id and score. A RecordMaker holds the record type, an id source and an
 * optional past_end callback. id_of maps a position to an id and make builds one record. row and
 * rows walk one or many result rows through row_of, reading raw int64 pointers or Python objects.
 */
#include "korvex/records.hpp"

#include <climits>

#include "korvex/args.hpp"
#include "korvex/pycall.hpp"

namespace korvex {

// For example, 2147483648 raises OverflowError instead of wrapping to a negative position.
int32_t position_from(int64_t value) {
    if (value > INT32_MAX || value < INT32_MIN)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int32_t>(value);
}

RecordMaker::RecordMaker(nb::object record_type, nb::object ids, PastEnd past_end)
    : record_type_(std::move(record_type)), ids_(std::move(ids)), past_end_(std::move(past_end)) {
    // The names tuple is built once and reused by every vectorcall in make. Its order matches the
    // three values passed there.
    PyObject *names = Py_BuildValue("(sss)", "rank", "id", "score");
    if (!names)
        raise_current();
    kwnames_ = nb::steal(names);
}

// An empty list, or falsy ids that are not a list, give the position as a decimal string, e.g. 7
// gives "7". In a list, a position past the end calls past_end_ first, which may raise, and
// otherwise raises IndexError.
nb::object RecordMaker::id_of(int32_t position) const {
    PyObject *ids = ids_.ptr();
    if (PyList_CheckExact(ids)) {
        // The size is read for every record: the list may have changed since the last one.
        const Py_ssize_t n = PyList_GET_SIZE(ids);
        if (n != 0) {
            if (position >= n && past_end_)
                past_end_(position, n);
            if (position >= n)
                raise_format(PyExc_IndexError, "list index out of range");
            // borrow gives the caller its own reference, so a later change to the list cannot free
            // the id.
            return nb::borrow(PyList_GET_ITEM(ids, position));
        }
    } else if (truthy(ids_)) {
        return item(ids_, position);
    }
    PyObject *text = PyUnicode_FromFormat("%d", position);
    if (!text)
        raise_current();
    return nb::steal(text);
}

nb::object RecordMaker::make(Py_ssize_t rank, nb::handle id, double score) const {
    nb::object r = nb::steal(PyLong_FromSsize_t(rank));
    nb::object s = nb::steal(PyFloat_FromDouble(score));
    if (!r.is_valid() || !s.is_valid())
        raise_current();
    // Slot 0 stays free for the callee under PY_VECTORCALL_ARGUMENTS_OFFSET. The positional count
    // is 0, so all three values go by keyword.
    PyObject *args[4] = {nullptr, r.ptr(), id.ptr(), s.ptr()};
    PyObject *out = PyObject_Vectorcall(record_type_.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames_.ptr());
    if (!out)
        raise_current();
    return nb::steal(out);
}

void RecordMaker::append(nb::list &out, nb::handle record) {
    if (PyList_Append(out.ptr(), record.ptr()) != 0)
        raise_current();
}

nb::list RecordMaker::row(const int64_t *positions, const double *scores, int64_t n) const {
    return row_of(n, [&](int64_t i) { return position_from(positions[i]); }, [&](int64_t i) { return scores[i]; });
}

nb::list RecordMaker::row(nb::handle positions, nb::handle scores, Py_ssize_t n) const {
    NumView pv, sv;
    // Each input picks its own path. The buffer path needs a 1-D int64 or float64 view at least n
    // long. Otherwise each element is read with item and converted.
    const bool fast_p = pv.open(positions, NumView::Type::Int64, 1) && pv.shape(0) >= n;
    const bool fast_s = sv.open(scores, NumView::Type::Float64, 1) && sv.shape(0) >= n;
    return row_of(
        n,
        [&](int64_t i) {
            return fast_p ? position_from(pv.at<int64_t>(i)) : to_int32(item(positions, static_cast<Py_ssize_t>(i)));
        },
        [&](int64_t i) { return fast_s ? sv.at<double>(i) : to_double(item(scores, static_cast<Py_ssize_t>(i))); });
}

// Strides count elements, not bytes, because they are added to typed pointers. With pos_stride 10,
// row 2 starts at positions + 20.
nb::list RecordMaker::rows(const int64_t *positions, int64_t pos_stride, const double *scores, int64_t score_stride,
                           int64_t n_rows, int64_t cols) const {
    nb::list out;
    for (int64_t r = 0; r < n_rows; ++r)
        append(out, row(positions + r * pos_stride, scores + r * score_stride, cols));
    return out;
}

}  // namespace korvex
