// Search: candidate masks, the package's retrieve, chunked batches and the
// SearchResult records.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/buffer.hpp"
#include "korvex/frozen.hpp"
#include "korvex/records.hpp"
#include "relevance_kernels.hpp"

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {

// ---------------------------------------------------------------- weight mask

bool dtype_is(nb::handle dtype, const char *name) {
    nb::object ch = dtype.attr("char");
    return PyUnicode_Check(ch.ptr()) && PyUnicode_CompareWithASCIIString(ch.ptr(), name) == 0;
}

namespace {

WeightMask build_weight_mask(nb::handle candidates, Py_ssize_t n, nb::handle dtype) {
    nb::object np = G("np");
    WeightMask mask;
    mask.array = np.attr("zeros")(n, "dtype"_a = dtype);
    nb::object mask_dtype = mask.array.attr("dtype");
    if (dtype_is(mask_dtype, "d"))
        mask.wide = true;
    else if (!dtype_is(mask_dtype, "f"))
        raise_format(PyExc_ValueError, "the model's score type must be float32 or float64");
    korvex::Buffer out = mask.wide ? korvex::Buffer::result_of<double>(mask.array, "double", {n})
                                   : korvex::Buffer::result_of<float>(mask.array, "float", {n});

    nb::object arr = np.attr("asarray")(candidates);
    const int64_t ndim = korvex::to_index(arr.attr("ndim"));
    if (ndim == 0)
        raise_format(PyExc_TypeError, "candidates must be a one-dimensional array of positions, got a scalar");
    nb::object kind = arr.attr("dtype").attr("kind");
    const bool integer = PyUnicode_Check(kind.ptr()) &&
                         (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
                          PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0);
    if (ndim == 1 && integer) {
        // Integer arrays: one native pass. A uint64 beyond the int64 range
        // turns negative and is skipped, as any out-of-range position is.
        nb::object as64 = arr.attr("astype")(np.attr("int64"), "order"_a = "C", "copy"_a = false);
        korvex::Buffer buf = korvex::Buffer::of<int64_t>(as64, "int64_t", 1);
        // A filter's answer is shared: another thread may point the array at other
        // memory meanwhile (`__setstate__`); its frozen block stays held till the end.
        nb::object block;
        korvex::is_frozen_positions(as64, nullptr, &block);
        const int64_t *values = buf.data<int64_t>();
        const int64_t count = buf.size();
        korvex::GilRelease unlocked;
        if (mask.wide)
            korvex::relevance::mark_positions(values, count, out.data<double>(), n);
        else
            korvex::relevance::mark_positions(values, count, out.data<float>(), n);
    } else {
        // Anything else goes element by element through the integer-index
        // conversion: floats, bools and nested rows raise TypeError there.
        const Py_ssize_t len = length_of(arr);
        for (Py_ssize_t i = 0; i < len; ++i) {
            nb::object item = nb::steal(PySequence_GetItem(arr.ptr(), i));
            if (!item.is_valid())
                raise_current();
            nb::object index = nb::steal(PyNumber_Index(item.ptr()));
            if (!index.is_valid())
                raise_current();
            int overflow = 0;
            long long c = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (c == -1 && PyErr_Occurred())
                raise_current();
            if (overflow == 0 && c >= 0 && c < n) {
                if (mask.wide)
                    out.data<double>()[c] = 1.0;
                else
                    out.data<float>()[c] = 1.0f;
            }
        }
    }
    return mask;
}

// Whether every one of the n weights is 1.
template <class T> bool every_weight_set(const T *w, Py_ssize_t n) {
    return std::find(w, w + n, T(0)) == w + n;
}

}  // namespace

// The weight mask of `candidates`, kept for a frozen array (a filter's answer)
// while that array lives, so repeated filters build it once. A kept mask is
// used again only for the same score type as the model's now.
std::shared_ptr<const WeightMask> weight_mask(RelevanceCore &self, nb::handle candidates) {
    const Py_ssize_t n = list_size(self.ids);
    nb::object dtype = self.model.attr("dtype");
    korvex::FrozenSpan span;
    const bool frozen = korvex::is_frozen_positions(candidates, &span);
    if (frozen) {
        std::shared_ptr<const WeightMask> hit = self.weight_masks.find(candidates, span, n);
        if (hit) {
            const int same = PyObject_RichCompareBool(hit->dtype.ptr(), dtype.ptr(), Py_EQ);
            if (same < 0)
                raise_current();
            if (same)
                return hit;
        }
    }
    auto made = std::make_shared<WeightMask>(build_weight_mask(candidates, n, dtype));
    if (frozen) {
        made->dtype = dtype;
        korvex::Buffer w = made->wide ? korvex::Buffer::of<double>(made->array, "double", 1)
                                      : korvex::Buffer::of<float>(made->array, "float", 1);
        made->all = made->wide ? every_weight_set(w.data<double>(), n) : every_weight_set(w.data<float>(), n);
        self.weight_masks.keep(candidates, span, n, made);
    }
    return made;
}

// ---------------------------------------------------------------- search

namespace {

// The queries as token lists for the package. Every query reaches the package
// with at least one token: an empty one gets the placeholder, which matches
// nothing and scores 0 everywhere.
nb::list prepare_queries(RelevanceCore &self, nb::handle queries) {
    nb::object tokens = G("bm25s").attr("tokenize")(queries, "stopwords"_a = self.stopwords,
                                                          "stemmer"_a = self.stemmer, "show_progress"_a = false,
                                                          "return_ids"_a = false);

    const bool drop_empty = empty_token_past_postings(self.model);
    nb::object placeholder;
    nb::list prepared;
    nb::object it = nb::steal(PyObject_GetIter(tokens.ptr()));
    if (!it.is_valid())
        raise_current();
    while (true) {
        nb::object toks = nb::steal(PyIter_Next(it.ptr()));
        if (!toks.is_valid()) {
            if (PyErr_Occurred())
                raise_current();
            break;
        }
        if (drop_empty && PyList_Check(toks.ptr())) {
            nb::object empty = nb::str("");
            int has = PySequence_Contains(toks.ptr(), empty.ptr());
            if (has < 0)
                raise_current();
            if (has) {
                nb::list kept;
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(toks.ptr()); ++j) {
                    nb::handle t = PyList_GET_ITEM(toks.ptr(), j);
                    if (!(PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) == 0))
                        kept.append(t);
                }
                toks = std::move(kept);
            }
        }
        if (length_of(toks) == 0) {
            if (!placeholder.is_valid())
                placeholder = G("_EMPTY_QUERY_TOKEN");
            nb::list only;
            only.append(placeholder);
            toks = std::move(only);
        }
        prepared.append(toks);
    }
    return prepared;
}

// Every slot of the result that holds no candidate becomes (-1, 0) at the end
// of its row, in place.
void blank_non_candidates(nb::handle positions, nb::handle scores, const WeightMask &mask) {
    korvex::Buffer pos = korvex::Buffer::of<int64_t>(positions, "int64_t", 2, true);
    korvex::Buffer sc = korvex::Buffer::of<double>(scores, "double", 2, true);
    if (pos.shape(0) != sc.shape(0) || pos.shape(1) != sc.shape(1))
        raise_format(PyExc_ValueError, "the package's positions and scores differ in shape");
    const int64_t rows = pos.shape(0), cols = pos.shape(1);
    std::vector<int64_t> scratch_pos(static_cast<size_t>(cols));
    std::vector<double> scratch_score(static_cast<size_t>(cols));
    korvex::Buffer weights = mask.wide ? korvex::Buffer::of<double>(mask.array, "double", 1)
                                       : korvex::Buffer::of<float>(mask.array, "float", 1);
    const int64_t n_mask = weights.size();
    int64_t *p = pos.data<int64_t>();
    double *s = sc.data<double>();
    korvex::GilRelease unlocked;
    if (mask.wide)
        korvex::relevance::blank_outside(p, s, rows, cols, weights.data<double>(), n_mask, scratch_pos.data(),
                                         scratch_score.data());
    else
        korvex::relevance::blank_outside(p, s, rows, cols, weights.data<float>(), n_mask, scratch_pos.data(),
                                         scratch_score.data());
}

// The batch searched `w` queries at a time into one pair of (n, k) arrays.
nb::tuple search_in_chunks(RelevanceCore &self, nb::handle batch, Py_ssize_t n, int64_t w, int32_t k, bool parallel,
                           const WeightMask *mask) {
    nb::object np = G("np");
    nb::object shape = nb::make_tuple(n, k);
    nb::object positions = np.attr("empty")(shape, "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("empty")(shape, "dtype"_a = np.attr("float64"));
    korvex::Buffer all_pos = korvex::Buffer::result_of<int64_t>(positions, "int64_t", {n, k});
    korvex::Buffer all_sc = korvex::Buffer::result_of<double>(scores, "double", {n, k});
    const int64_t cols = all_pos.shape(1);
    for (int64_t start = 0; start < n; start += w) {
        const int64_t stop = std::min<int64_t>(start + w, n);
        nb::object chunk = nb::steal(PySequence_GetSlice(batch.ptr(), start, stop));
        if (!chunk.is_valid())
            raise_current();
        nb::tuple pair = search_raw_impl(self, chunk, k, parallel, mask);
        korvex::Buffer cp = korvex::Buffer::of<int64_t>(pair[0], "int64_t", 2);
        korvex::Buffer cs = korvex::Buffer::of<double>(pair[1], "double", 2);
        if (cp.shape(0) != stop - start || cp.shape(1) != cols || cs.shape(0) != stop - start ||
            cs.shape(1) != cols)
            raise_format(PyExc_ValueError, "a chunk of the search gave results of the wrong shape");
        const size_t count = static_cast<size_t>((stop - start) * cols);
        std::memcpy(all_pos.data<int64_t>() + start * cols, cp.data<int64_t>(), count * sizeof(int64_t));
        std::memcpy(all_sc.data<double>() + start * cols, cs.data<double>(), count * sizeof(double));
    }
    return nb::make_tuple(positions, scores);
}

// The package's answer as a tuple of its two arrays (positions, scores).
nb::object retrieved_pair(nb::handle result) {
    // A tuple (the package's named tuple) is copied as it stands: PySequence_Tuple
    // would ask its Python __len__ for a size hint, where the interpreter drops a
    // TypeError (a caller's time limit deriving from it, raised by a signal handler).
    nb::object pair = nb::steal(PyTuple_Check(result.ptr()) ? PyTuple_GetSlice(result.ptr(), 0, PY_SSIZE_T_MAX)
                                                             : PySequence_Tuple(result.ptr()));
    if (!pair.is_valid())
        raise_current();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_format(PyExc_ValueError, "expected the package's retrieve to give 2 arrays, got %zd",
                     PyTuple_GET_SIZE(pair.ptr()));
    return pair;
}

// The batch on threads of our own, a slice each, through the package's serial
// kernel (which lets go of the interpreter lock), for a process that may not use
// numba's pool (pool.cpp). Rows do not depend on each other, so the slices put
// together are the answer of one call. No thread outlives the call: the threads
// are started and waited for natively, where no signal handler runs (a handler's
// exception inside a thread pool's start or wait used to leave threads scoring
// past the call); pending handlers run once every slice is done, as they do
// after numba's pool.
namespace {

struct Slices {
    std::mutex mutex;
    std::condition_variable done;
    int64_t running = 0;
    // Written by each thread with the interpreter lock held.
    std::vector<nb::object> results;
    std::vector<std::optional<nb::python_error>> errors;
};

}  // namespace

nb::object retrieve_on_threads(RelevanceCore &self, nb::handle prepared, int32_t k, nb::handle weights) {
    const Py_ssize_t n = PyList_GET_SIZE(prepared.ptr());
    const int64_t threads = std::min<int64_t>(pool_size(), n);
    nb::object retrieve = self.model.attr("retrieve");
    nb::object start_thread = korvex::import_module("_thread").attr("start_new_thread");
    auto state = std::make_shared<Slices>();
    state->results.resize(static_cast<size_t>(threads));
    state->errors.resize(static_cast<size_t>(threads));
    std::optional<nb::python_error> failed;
    for (int64_t t = 0; t < threads && !failed; ++t) {
        try {
            nb::object slice = nb::steal(PyList_GetSlice(prepared.ptr(), n * t / threads, n * (t + 1) / threads));
            if (!slice.is_valid())
                raise_current();
            nb::object run = nb::cpp_function([state, t, retrieve, slice, k, weights = nb::borrow(weights)] {
                struct Leave {
                    Slices &s;
                    ~Leave() {
                        std::lock_guard<std::mutex> hold(s.mutex);
                        --s.running;
                        s.done.notify_all();
                    }
                } leave{*state};
                try {
                    state->results[t] = retrieve(slice, "k"_a = k, "show_progress"_a = false, "n_threads"_a = 0,
                                                 "weight_mask"_a = weights);
                } catch (nb::python_error &e) {
                    state->errors[t].emplace(std::move(e));
                } catch (...) {
                    PyErr_SetString(PyExc_RuntimeError, "a slice of a parallel BM25 search failed");
                    state->errors[t].emplace();
                }
            });
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                ++state->running;
            }
            try {
                start_thread(run, nb::tuple());
            } catch (...) {
                std::lock_guard<std::mutex> hold(state->mutex);
                --state->running;
                throw;
            }
        } catch (nb::python_error &e) {
            failed.emplace(std::move(e));
        }
    }
    {
        nb::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> hold(state->mutex);
        state->done.wait(hold, [&] { return state->running == 0; });
    }
    if (failed)
        throw std::move(*failed);
    for (auto &error : state->errors)
        if (error)
            throw std::move(*error);
    if (PyErr_CheckSignals() < 0)
        raise_current();
    nb::list positions, scores;
    for (nb::handle result : state->results) {
        nb::object pair = retrieved_pair(result);
        positions.append(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
        scores.append(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    nb::object np = G("np");
    return nb::make_tuple(np.attr("concatenate")(positions), np.attr("concatenate")(scores));
}

// Whether `exc` is the interpreter's SystemError for a function that returned a
// result with an exception set.
bool result_with_exception_set(PyObject *exc) {
    if (!PyErr_GivenExceptionMatches(exc, PyExc_SystemError))
        return false;
    nb::object text = nb::steal(PyObject_Str(exc));
    if (!text.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::str needle("returned a result with an exception set");
    const int found = PySequence_Contains(text.ptr(), needle.ptr());
    if (found < 0)
        PyErr_Clear();
    return found == 1;
}

// Runs the package's retrieve. A signal handler's exception (Ctrl-C, a timer's
// TimeoutError) that lands while numba's dispatcher is returning comes out of
// the interpreter as a SystemError "... returned a result with an exception
// set" whose cause is that exception (wrapped again by each dispatcher it
// passes): the caller gets the exception itself, as anywhere else in a search.
template <typename F> nb::object retrieve_unwrapped(F &&retrieve) {
    try {
        return retrieve();
    } catch (nb::python_error &e) {
        nb::object cur = nb::borrow(e.value());
        while (result_with_exception_set(cur.ptr())) {
            nb::object cause = nb::steal(PyException_GetCause(cur.ptr()));
            if (!cause.is_valid())
                break;
            cur = cause;
        }
        if (cur.ptr() == e.value().ptr())
            e.restore();
        else
            PyErr_Restore(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(cur.ptr()))).inc_ref().ptr(),
                          cur.inc_ref().ptr(), PyException_GetTraceback(cur.ptr()));
        throw nb::python_error();
    }
}

// The caller's signal handlers are held back across every retrieve on the calling
// thread, and run right after it (threads of our own that run the kernel need no
// hold: handlers run on the main thread only). No handler runs inside numba's kernel
// loops, most of a search, so they waited for it already; the hold costs a few stores.
// A handler's exception raised in the Python code around the kernel was taken for a
// fault of bm25s or numba:
// - at a first search of each kind numba compiles the kernel (or loads it from its
//   cache), and an exception there left its typing registries half-read: every later
//   compile in the process failed ("generator raised StopIteration") or it crashed;
// - the first parallel search starts numba's pool, importing modules on the way (a
//   handler's exception left multiprocessing half-imported, or was taken for a
//   failure to make numba's lock and never reached the caller);
// - numba's dispatcher runs the handlers of signals that come together inside its
//   own call: with a raising handler's exception still set, a second handler that
//   calls C code (a clock, a log line, an Event) crashed the process or left a lock
//   held, and a handler that forks beside one that raises crashed it inside numba.

// One list of SearchResult records per row; a row ends at its first empty slot.
nb::list to_records(RelevanceCore &self, nb::handle positions, nb::handle scores) {
    korvex::Buffer pos = korvex::Buffer::of<int64_t>(positions, "int64_t", 2);
    korvex::Buffer sc = korvex::Buffer::of<double>(scores, "double", 2);
    const int64_t rows = pos.shape(0), cols = pos.shape(1);
    korvex::RecordMaker records(G("SearchResult"), self.ids);
    return records.rows(pos.data<int64_t>(), cols, sc.data<double>(), cols, rows, cols);
}

}  // namespace

nb::tuple search_raw_impl(RelevanceCore &self, nb::handle queries, int32_t k, bool parallel,
                          const WeightMask *mask) {
    const Py_ssize_t n_docs = list_size(self.ids);
    if (k > n_docs)
        raise_format(PyExc_ValueError, "k (%d) exceeds the number of indexed documents (%zd)", (int)k, n_docs);

    nb::list prepared = prepare_queries(self, queries);

    // A pool for a single query only adds its start-up cost (about a hundred
    // times the scoring of one query); the results are the same either way.
    PoolTurn pool(parallel && PyList_GET_SIZE(prepared.ptr()) >= 2);
    nb::object weights = mask ? mask->array : nb::none();
    nb::object result = retrieve_unwrapped([&] {
        if (pool.refused())
            return retrieve_on_threads(self, prepared, k, weights);
        return korvex::call_with_signals_held([&] {
            return self.model.attr("retrieve")(prepared, "k"_a = k, "show_progress"_a = false,
                                               "n_threads"_a = package_threads(pool.use()), "weight_mask"_a = weights);
        });
    });
    nb::object pair = retrieved_pair(result);

    nb::object np = G("np");
    nb::object positions = np.attr("array")(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("array")(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)), "dtype"_a = np.attr("float64"));

    if (mask)
        blank_non_candidates(positions, scores, *mask);
    return nb::make_tuple(positions, scores);
}

nb::object search_impl(RelevanceCore &self, nb::handle query, int32_t k, bool parallel, nb::handle batch_size,
                       const WeightMask *mask) {
    const bool single = PyUnicode_Check(query.ptr());
    nb::object batch;
    if (single) {
        nb::list one;
        one.append(query);
        batch = std::move(one);
    } else {
        batch = nb::borrow(query);
    }
    const Py_ssize_t n = length_of(batch);

    nb::object threads = G("resolve_num_threads")(nb::bool_(parallel), n);
    const int64_t t = korvex::to_index(threads);
    nb::object width = G("resolve_batch_size")(n, nb::int_(32 * static_cast<int64_t>(k)),
                                                      "batch_size"_a = batch_size, "num_threads"_a = t);
    const int64_t w = korvex::to_index(width);

    nb::tuple pair = w >= n ? search_raw_impl(self, batch, k, parallel, mask)
                            : search_in_chunks(self, batch, n, w, k, parallel, mask);
    nb::list out = to_records(self, pair[0], pair[1]);
    if (single)
        return out[0];
    return std::move(out);
}

}  // namespace bm25_impl
}  // namespace korvex
