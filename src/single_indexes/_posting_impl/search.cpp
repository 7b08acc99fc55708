// Queries of the postings index: each query is stemmed and the postings kernel
// scores the batch; `search` turns its one row into SearchResult records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/records.hpp"

namespace posting_impl {

using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// A query's stems in text order, repeats kept.
nb::object process_query(nb::handle text, nb::handle stopwords, nb::handle stemmer) {
    // Calling str.lower on None makes the interpreter raise its own TypeError for a None query.
    if (text.is_none()) {
        // str.lower(None): the interpreter's own TypeError.
        nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("lower")(text);
    }
    // Only an exact str is accepted. Subclasses and other types get raise_expected.
    if (!PyUnicode_CheckExact(text.ptr()))
        raise_expected("str", text);
    nb::object kept = kept_tokens(text, stopwords);
    nb::object stems = stemmer.attr("stemWords")(kept);
    // The result must be an exact list, because search_raw_impl reads it with PyList_GET_SIZE and
    // PyList_GET_ITEM.
    if (!PyList_CheckExact(stems.ptr()))
        raise_expected("list", stems);
    return stems;
}

// Returns a shape (n, k) pair with ids all -1 and scores all 0.0. For example, n=2 and k=3 gives
// two rows of [-1,-1,-1].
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
    // A bare string becomes a batch of one. PyList_SET_ITEM steals a reference, so one is added
    // first.
    if (PyUnicode_Check(queries.ptr())) {
        batch = nb::steal(PyList_New(1));
        Py_INCREF(queries.ptr());
        PyList_SET_ITEM(batch.ptr(), 0, queries.ptr());
    } else {
        batch = nb::borrow(queries);
    }
    nb::object tokens_flat = nb::steal(PyList_New(0));
    // Query i's stems are tokens_flat[offsets[i]..offsets[i+1]). For example, stem counts 2, 0 and
    // 1 give [0,2,2,3].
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
    // PyIter_Next returns null both at the end and on error, so a set error must be raised here.
    if (PyErr_Occurred())
        korvex::raise_current();
    const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
    if (n > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    // When no query has any stem, including an empty batch where n=0, the kernel is not called.
    if (offsets.back() == 0)
        return empty_result(n, k);

    nb::object query_offsets = new_int64_array(n + 1);
    {
        Buffer b = Buffer::result_of<int64_t>(query_offsets, "int64_t", {n + 1});
        std::memcpy(b.data<int64_t>(), offsets.data(), offsets.size() * sizeof(int64_t));
    }
    // The flat stems, the offsets and the index arrays go to the kernel in one call for the whole
    // batch.
    nb::object result = G("batch_hash_search")(tokens_flat, query_offsets, s.vocab, s.indptr, s.indices, s.n_docs,
                                                k, nb::bool_(parallel), candidates);
    if (!PyTuple_CheckExact(result.ptr()))
        raise_expected("tuple", result);
    return result;
}

}  // namespace

// ---- queries ----------------------------------------------------------------------

nb::object search_raw(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    korvex::bind_call("search_raw", {"queries", "k", "parallel", "candidates"}, 2, args, kwargs, a);
    const int32_t k = korvex::to_int32(a[1]);
    // parallel defaults to true when it is not given.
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
    // Unlike search_raw, an unfitted index returns an empty list instead of raising.
    if (!s.fitted)
        return out;

    // The call goes through the instance's search_raw attribute, so an override of search_raw is
    // used.
    nb::object res = korvex::self_of(s).attr("search_raw")(a[0], k, nb::bool_(parallel), candidates);
    // A None result raises the same TypeError that unpacking None would.
    if (res.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    if (!PyTuple_CheckExact(res.ptr()))
        raise_expected("tuple", res);
    auto pair = korvex::unpack(res, 2, korvex::ShortUnpack::NeedMore);
    // The callback raises when a returned position has no entry in the ids list.
    korvex::RecordMaker records(G("SearchResult"), nb::borrow(list_of(s.ids, "ids")), [&](int32_t p, Py_ssize_t n) {
        raise_format(PyExc_RuntimeError,
                     "position %d has no id: the ids list holds %zd entries for %d documents "
                     "(was it changed from outside?)",
                     p, n, s.n_docs);
    });
    // Row 0 of the pair; the kernel's own arrays are read in place.
    nb::object pos_row = korvex::item(pair[0], 0), score_row = korvex::item(pair[1], 0);
    // The row's length sets how many records are made.
    return records.row(pos_row, score_row, korvex::length_of(pos_row));
}

}  // namespace posting_impl
