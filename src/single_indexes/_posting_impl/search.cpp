// Queries of the postings index: each query is stemmed and the postings kernel
// scores the batch; `search` turns one row into SearchResult records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/pyobj.hpp"

namespace posting_impl {

using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// A query's stems in text order, repeats kept.
nb::object process_query(nb::handle text, nb::handle stopwords, nb::handle stemmer) {
    if (text.is_none()) {
        // str.lower(None): the interpreter's own TypeError.
        nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("lower")(text);
    }
    if (!PyUnicode_CheckExact(text.ptr()))
        raise_expected("str", text);
    nb::object kept = kept_tokens(text, stopwords);
    nb::object stems = stemmer.attr("stemWords")(kept);
    if (!PyList_CheckExact(stems.ptr()))
        raise_expected("list", stems);
    return stems;
}

nb::object empty_result(int64_t n, int32_t k) {
    nb::object np = G("np");
    nb::object shape = nb::make_tuple(nb::int_(n), nb::int_(k));
    nb::object ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("zeros")(shape, "dtype"_a = np.attr("float64"));
    return nb::make_tuple(ids, scores);
}

nb::object search_raw_impl(TextCore &s, nb::handle queries, int32_t k, bool parallel, nb::handle candidates) {
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call fit() before search().");
    nb::object batch;
    if (PyUnicode_Check(queries.ptr())) {
        batch = nb::steal(PyList_New(1));
        Py_INCREF(queries.ptr());
        PyList_SET_ITEM(batch.ptr(), 0, queries.ptr());
    } else {
        batch = nb::borrow(queries);
    }
    nb::object tokens_flat = nb::steal(PyList_New(0));
    std::vector<int64_t> offsets{0};
    nb::object it = nb::steal(PyObject_GetIter(batch.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object q = nb::steal(item);
        nb::object stems = process_query(q, s.stopwords, s.stemmer);
        const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_Append(tokens_flat.ptr(), PyList_GET_ITEM(stems.ptr(), i)) != 0)
                korvex::raise_current();
        offsets.push_back(offsets.back() + n);
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
    if (n > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    if (offsets.back() == 0)
        return empty_result(n, k);

    nb::object query_offsets = new_int64_array(n + 1);
    {
        Buffer b = Buffer::of<int64_t>(query_offsets, "int64_t", 1, true);
        std::memcpy(b.data<int64_t>(), offsets.data(), offsets.size() * sizeof(int64_t));
    }
    nb::object result = G("batch_hash_search")(tokens_flat, query_offsets, s.vocab, s.indptr, s.indices, s.n_docs,
                                                k, nb::bool_(parallel), candidates);
    if (!PyTuple_CheckExact(result.ptr()))
        raise_expected("tuple", result);
    return result;
}

// Row 0 of a two-dimensional numeric buffer of one element type ('q' int64 or
// 'd' float64), or nothing when the object is not such a buffer.
struct RowView {
    Py_buffer view{};
    bool ok = false;
    Py_ssize_t cols = 0;
    RowView(nb::handle obj, char want) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        const char *f = view.format ? view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<')
            ++f;
        const bool type_ok = want == 'd' ? (f[0] == 'd' && !f[1])
                                         : ((f[0] == 'q' || f[0] == 'l') && !f[1] && view.itemsize == 8);
        if (!type_ok || view.ndim != 2 || view.shape[0] < 1) {
            PyBuffer_Release(&view);
            return;
        }
        ok = true;
        cols = view.shape[1];
    }
    ~RowView() {
        if (ok)
            PyBuffer_Release(&view);
    }
    const char *at(Py_ssize_t i) const { return static_cast<const char *>(view.buf) + i * view.strides[1]; }
};

// SearchResult records appended to `out`, each id read from the held list as the
// record is made.
struct Records {
    const TextCore &s;
    PyObject *held_ids;
    nb::handle make;
    nb::handle out;

    void append(Py_ssize_t rank, int32_t p, double score) {
        nb::object id;
        const Py_ssize_t n_ids = PyList_GET_SIZE(held_ids);
        if (n_ids == 0) {
            id = nb::steal(PyUnicode_FromFormat("%d", p));
        } else if (p < n_ids) {
            id = nb::borrow(PyList_GET_ITEM(held_ids, p));
        } else {
            raise_format(PyExc_RuntimeError,
                         "position %d has no id: the ids list holds %zd entries for %d documents "
                         "(was it changed from outside?)",
                         p, n_ids, s.n_docs);
        }
        nb::object rec = make("rank"_a = nb::int_(rank), "id"_a = id, "score"_a = nb::float_(score));
        if (PyList_Append(out.ptr(), rec.ptr()) != 0)
            korvex::raise_current();
    }
};

// Row 0 of the kernel's own arrays, read directly.
void append_kernel_row(Records &records, const RowView &pos, const RowView &sc) {
    for (Py_ssize_t i = 0; i < pos.cols; ++i) {
        int64_t v;
        std::memcpy(&v, pos.at(i), sizeof v);
        if (v > INT32_MAX || v < INT32_MIN)
            raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        if (v < 0)
            break;
        double score;
        std::memcpy(&score, sc.at(i), sizeof score);
        records.append(i, static_cast<int32_t>(v), score);
    }
}

// Row 0 of whatever an override returned, through ordinary indexing.
void append_generic_row(Records &records, nb::handle positions, nb::handle scores) {
    nb::object pos_row = positions[nb::int_(0)];
    nb::object score_row = scores[nb::int_(0)];
    const Py_ssize_t n_cols = PyObject_Length(pos_row.ptr());
    if (n_cols < 0)
        korvex::raise_current();
    for (Py_ssize_t i = 0; i < n_cols; ++i) {
        const int32_t p = korvex::to_int32(pos_row[nb::int_(i)]);
        if (p < 0)
            break;
        const double score = PyFloat_AsDouble(nb::object(score_row[nb::int_(i)]).ptr());
        if (score == -1.0 && PyErr_Occurred())
            korvex::raise_current();
        records.append(i, p, score);
    }
}

}  // namespace

// ---- queries ----------------------------------------------------------------------

nb::object search_raw(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    korvex::bind_call("search_raw", {"queries", "k", "parallel", "candidates"}, 2, args, kwargs, a);
    const int32_t k = korvex::to_int32(a[1]);
    const bool parallel = a[2].is_valid() ? korvex::truthy(a[2]) : true;
    return search_raw_impl(s, a[0], k, parallel, a[3].is_valid() ? a[3] : nb::none());
}

nb::object search(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    korvex::bind_call("search", {"query", "k", "parallel", "candidates"}, 2, args, kwargs, a);
    // k and parallel are converted as they are bound; the query's type test follows.
    const int32_t k = korvex::to_int32(a[1]);
    const bool parallel = a[2].is_valid() ? korvex::truthy(a[2]) : true;
    korvex::check_str_arg(a[0], "query");
    nb::handle candidates = a[3].is_valid() ? a[3] : nb::none();
    nb::object out = nb::steal(PyList_New(0));
    if (!s.fitted)
        return out;

    nb::object res = korvex::self_of(s).attr("search_raw")(a[0], k, nb::bool_(parallel), candidates);
    if (res.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    if (!PyTuple_CheckExact(res.ptr()))
        raise_expected("tuple", res);
    const Py_ssize_t got = PyTuple_GET_SIZE(res.ptr());
    if (got > 2)
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
    if (got < 2)
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    nb::handle positions = PyTuple_GET_ITEM(res.ptr(), 0), scores = PyTuple_GET_ITEM(res.ptr(), 1);
    // Held strongly: making a record runs Python code, which may replace the list.
    nb::object held_ref = nb::borrow(list_of(s.ids, "ids"));
    nb::object make = G("SearchResult");
    Records records{s, held_ref.ptr(), make, out};

    // The kernel's own arrays are read directly; anything else an override returns
    // goes through ordinary indexing.
    RowView pos(positions, 'q'), sc(scores, 'd');
    if (pos.ok && sc.ok && sc.cols >= pos.cols) {
        append_kernel_row(records, pos, sc);
        return out;
    }
    append_generic_row(records, positions, scores);
    return out;
}

}  // namespace posting_impl
