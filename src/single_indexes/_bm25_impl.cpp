// BM25 relevance index (index kind "relevance").
//
// Scoring, tokenising and the model files belong to the bm25s package; this
// module adds what the index protocol needs around it: caller ids by position,
// a private copy of the raw texts (every write rebuilds the model from them),
// stop words and a stemmer by language name, candidate restriction through the
// package's weight mask, chunked batch search and a saved directory.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pyobj.hpp"
#include "relevance_kernels.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_current;
using korvex::raise_format;

namespace {

// Set once in the module's init, right after init_module and before any lookup. Every mod_attr
// call reads through it, so no helper here may run before the module body has assigned it.
nb::handle g_module;  // lives as long as the interpreter

// Module globals are looked up at each use, so rebinding one (in a test, or a
// patched helper) takes effect on the next call.
nb::object mod_attr(const char *name) { return g_module.attr(name); }

// A NUL, the 22 characters __korvex_empty_query__ and a NUL: the tokeniser's
// pattern never yields a NUL, so no indexed text holds this term.
constexpr char kEmptyQuery[] = "\0__korvex_empty_query__\0";
// sizeof counts the terminating NUL that the literal adds, so 25 bytes less one gives 24
// characters: 1 + 22 + 1. strlen would stop at the leading NUL and give 0, which is why the length
// is carried separately.
constexpr Py_ssize_t kEmptyQueryLen = sizeof(kEmptyQuery) - 1;
static_assert(kEmptyQueryLen == 24, "placeholder is 24 characters");

// One string serves three places: the config dict built in init_impl, the config.json marker
// written by save, and the index_type property.
const char *const kIndexType = "relevance";

// Held inside the nanobind instance and constructed in place by init_impl. relevance_traverse and
// relevance_clear visit every object field. The writes keep ids and corpus the same length and
// aligned by position, and each rebuild reads the texts from corpus.
struct RelevanceCore {
    nb::object model;
    nb::object stemmer;
    nb::object stopwords;
    nb::object ids;     // list: caller id per position
    nb::object corpus;  // list: raw text per position, our own list
    nb::object config;  // dict: the settings written to relevance_meta.json
    nb::object logger;
    // Copies of the values handed to the BM25 constructor and written into config; the model holds
    // its own.
    double k1 = 1.5;
    double b = 0.75;
    nb::object method;  // str or None
};

// Candidate restriction of one call: the array handed to the package, of the
// model's score type (float32 or float64), 1 for a candidate and 0 elsewhere.
struct WeightMask {
    // A numpy array of the model's length (the number of ids at the time of the call). It stays
    // referenced here while the search runs, so raw pointers into it stay valid.
    nb::object array;
    // Decided from the array's dtype code: 'd' sets it, 'f' leaves it false, and any other code is
    // refused in build_weight_mask.
    bool wide = false;  // float64 rather than float32
};

// ---------------------------------------------------------------- helpers

Py_ssize_t list_size(nb::handle list) {
    // Any field that is not a list (None, for instance) raises RuntimeError here instead of being
    // read as a list with the unchecked size macro.
    if (!PyList_Check(list.ptr()))
        raise_format(PyExc_RuntimeError, "_RelevanceCore is not initialised");
    return PyList_GET_SIZE(list.ptr());
}

// PyObject_Length returns -1 with an exception set on failure; that exception is rethrown as is.
Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        raise_current();
    return n;
}

// Gives the same message that iterating None would give, for ids or texts passed as None.
[[noreturn]] void raise_not_iterable_none() {
    raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
}

// Built with an explicit length so the embedded NULs survive; a conversion from a C string would
// stop at the first byte and give an empty string.
nb::object empty_query_token() {
    PyObject *s = PyUnicode_FromStringAndSize(kEmptyQuery, kEmptyQueryLen);
    if (!s)
        raise_current();
    return nb::steal(s);
}

// Exact floats are read directly. Anything else goes through PyFloat_AsDouble, where -1.0 is also
// a legal value, so only a pending exception marks a failure.
double as_double(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr()))
        return PyFloat_AS_DOUBLE(obj.ptr());
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        raise_current();
    return v;
}

bool is_true(nb::handle obj) { return korvex::truthy(obj); }

// getattr(obj, name, None)
nb::object getattr_or_none(nb::handle obj, const char *name) {
    // Only AttributeError becomes None; any other exception raised by a property propagates.
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            raise_current();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

// The package leaves `scores` unset or None until it has indexed, so its presence is the only sign
// of training used here.
bool model_is_trained(nb::handle model) { return !getattr_or_none(model, "scores").is_none(); }

// The package's thread pool for `parallel`: -1 hands the batch to all CPUs.
// numba refuses a pool larger than its own limit (NUMBA_NUM_THREADS, or the
// CPU affinity of the process), which -1 would ask for on a restricted
// machine, so the limit is passed instead whenever it is the smaller.
nb::object package_threads(bool parallel) {
    // Without parallel the package gets 0 threads. Examples: 16 CPUs with a limit of 8 gives 8; 4
    // CPUs with a limit of 8 gives -1. When cpu_count returns None it counts as 1, and since the
    // limit is at least 1 the result is -1.
    if (!parallel)
        return nb::int_(0);
    nb::object cpus = mod_attr("os").attr("cpu_count")();
    int64_t n_cpu = cpus.is_none() ? 1 : korvex::to_index(cpus);
    int64_t limit = korvex::to_index(nb::module_::import_("numba").attr("config").attr("NUMBA_NUM_THREADS"));
    if (limit < 1)
        limit = 1;
    if (n_cpu <= limit)
        return nb::int_(-1);
    return nb::int_(limit);
}

// The model's vocabulary gives the empty string an id one past its postings
// (a token the package adds for its own use). A query must never carry it to
// the scorer, which would read past the end of the postings pointers.
bool empty_token_past_postings(nb::handle model) {
    // True when the empty string's id is not below the number of terms with postings (len(indptr)
    // - 1), or whenever that cannot be decided: indptr missing, of no length, a non-integer id or
    // an overflowing id. False when the vocabulary or scores are not dicts or hold no empty
    // string. Example: indptr of length 5 gives terms 0..3, so an id of 4 gives true and an id of
    // 2 gives false.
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
    // A non-int id leaves v at -1, so it takes the v < 0 branch. The error clear only affects an
    // error from the conversion itself.
    long long v = PyLong_Check(id) ? PyLong_AsLongLongAndOverflow(id, &overflow) : -1;
    if (v == -1 && PyErr_Occurred())
        PyErr_Clear();
    return overflow != 0 || v < 0 || v >= static_cast<long long>(n_ptr) - 1;
}

// ---------------------------------------------------------------- weight mask

bool dtype_is(nb::handle dtype, const char *name) {
    // Compares numpy's one-character dtype code, such as 'd' for float64 or 'f' for float32,
    // without any conversion error on a non-str code.
    nb::object ch = dtype.attr("char");
    return PyUnicode_Check(ch.ptr()) && PyUnicode_CompareWithASCIIString(ch.ptr(), name) == 0;
}

// Builds a zero array with one slot per stored id, in the model's dtype, and writes 1 at each
// candidate position. Positions that are negative, too large or overflowing are skipped rather
// than refused. Example: with 3 ids, candidates [0, 5, -1, 2] give [1, 0, 1].
WeightMask build_weight_mask(RelevanceCore &self, nb::handle candidates) {
    const Py_ssize_t n = list_size(self.ids);
    nb::object np = mod_attr("np");
    WeightMask mask;
    // The mask's dtype follows the model's, because the package multiplies scores by it. It is
    // checked again below, so only float32 or float64 gets through.
    mask.array = np.attr("zeros")(n, "dtype"_a = self.model.attr("dtype"));
    nb::object mask_dtype = mask.array.attr("dtype");
    if (dtype_is(mask_dtype, "d"))
        mask.wide = true;
    else if (!dtype_is(mask_dtype, "f"))
        raise_format(PyExc_ValueError, "the model's score type must be float32 or float64");
    korvex::Buffer out = mask.wide ? korvex::Buffer::of<double>(mask.array, "double", 1, true)
                                   : korvex::Buffer::of<float>(mask.array, "float", 1, true);

    // asarray turns lists and other sequences into an array. A plain scalar becomes a 0-d array,
    // which is refused before any element access.
    nb::object arr = np.attr("asarray")(candidates);
    const int64_t ndim = korvex::to_index(arr.attr("ndim"));
    if (ndim == 0)
        raise_format(PyExc_TypeError, "candidates must be a one-dimensional array of positions, got a scalar");
    nb::object kind = arr.attr("dtype").attr("kind");
    const bool integer = PyUnicode_Check(kind.ptr()) &&
                         (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
                          PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0);
    // The fast path covers 1-D integer arrays only. astype with copy=False reuses the array when
    // it is already C-ordered int64, and converts it otherwise.
    if (ndim == 1 && integer) {
        // Integer arrays: one native pass. A uint64 beyond the int64 range
        // turns negative and is skipped, as any out-of-range position is.
        nb::object as64 = arr.attr("astype")(np.attr("int64"), "order"_a = "C", "copy"_a = false);
        korvex::Buffer buf = korvex::Buffer::of<int64_t>(as64, "int64_t", 1);
        const int64_t *values = buf.data<int64_t>();
        const int64_t count = buf.size();
        // The interpreter lock is dropped only around the marking, which receives raw pointers and
        // counts and no Python objects.
        nb::gil_scoped_release unlocked;
        if (mask.wide)
            korvex::relevance::mark_positions(values, count, out.data<double>(), n);
        else
            korvex::relevance::mark_positions(values, count, out.data<float>(), n);
    } else {
        // Anything else goes element by element through the integer-index
        // conversion: floats, bools and nested rows raise TypeError there.
        const Py_ssize_t len = length_of(arr);
        // The length and the elements are read through the sequence protocol, so multi-dimensional
        // and non-integer arrays take this path. PyNumber_Index decides what counts as a position.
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
            // The same range rule as the fast path: an overflowing, negative or too-large value
            // leaves the mask untouched.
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

// ---------------------------------------------------------------- search

nb::tuple search_raw_impl(RelevanceCore &self, nb::handle queries, int32_t k, bool parallel,
                          const WeightMask *mask) {
    // n_docs is the number of stored ids. Checking k against it before tokenising means a
    // too-large k costs no tokenisation.
    const Py_ssize_t n_docs = list_size(self.ids);
    if (k > n_docs)
        raise_format(PyExc_ValueError, "k (%d) exceeds the number of indexed documents (%zd)", (int)k, n_docs);

    // With return_ids false the package yields token strings per query, which is what the
    // empty-string filter below inspects.
    nb::object tokens = mod_attr("bm25s").attr("tokenize")(queries, "stopwords"_a = self.stopwords,
                                                          "stemmer"_a = self.stemmer, "show_progress"_a = false,
                                                          "return_ids"_a = false);

    // Every query reaches the package with at least one token: an empty one
    // gets the placeholder, which matches nothing and scores 0 everywhere.
    const bool drop_empty = empty_token_past_postings(self.model);
    // Fetched lazily, at most once per call, through the module attribute, so rebinding
    // _EMPTY_QUERY_TOKEN affects the next search.
    nb::object placeholder;
    nb::list prepared;
    // The token result is iterated generically, so any iterable the package returns is accepted;
    // each item becomes one query.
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
        // Only list items are filtered, and only when the model places the empty string past its
        // postings. Other token sequences pass through unchanged.
        if (drop_empty && PyList_Check(toks.ptr())) {
            nb::object empty = nb::str("");
            int has = PySequence_Contains(toks.ptr(), empty.ptr());
            if (has < 0)
                raise_current();
            if (has) {
                nb::list kept;
                // Example: ["", "cat", ""] becomes ["cat"]. [""] becomes [] and then gets the
                // placeholder below.
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(toks.ptr()); ++j) {
                    nb::handle t = PyList_GET_ITEM(toks.ptr(), j);
                    if (!(PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) == 0))
                        kept.append(t);
                }
                toks = std::move(kept);
            }
        }
        // Covers queries that were empty from the start and those emptied by the filter. Each gets
        // its own one-element list.
        if (length_of(toks) == 0) {
            if (!placeholder.is_valid())
                placeholder = mod_attr("_EMPTY_QUERY_TOKEN");
            nb::list only;
            only.append(placeholder);
            toks = std::move(only);
        }
        prepared.append(toks);
    }

    // A pool for a single query only adds its start-up cost (about a hundred
    // times the scoring of one query); the results are the same either way.
    const bool pooled = parallel && PyList_GET_SIZE(prepared.ptr()) >= 2;
    // prepared always holds one non-empty token list per query. weight_mask is None unless
    // candidates were given, so unrestricted searches go through the package's own unmasked path.
    nb::object result = self.model.attr("retrieve")(prepared, "k"_a = k, "show_progress"_a = false,
                                                    "n_threads"_a = package_threads(pooled),
                                                    "weight_mask"_a = mask ? mask->array : nb::none());
    // Any sequence of exactly two items is accepted, the positions and then the scores.
    nb::object pair = nb::steal(PySequence_Tuple(result.ptr()));
    if (!pair.is_valid())
        raise_current();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_format(PyExc_ValueError, "expected the package's retrieve to give 2 arrays, got %zd",
                     PyTuple_GET_SIZE(pair.ptr()));

    nb::object np = mod_attr("np");
    // np.array copies into int64 and float64, so the Buffers below can demand fixed element types.
    // The in-place masking never touches the package's own arrays.
    nb::object positions = np.attr("array")(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("array")(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)), "dtype"_a = np.attr("float64"));

    // Under a mask, the kernel rewrites each row of positions and scores in place against the
    // weights. It uses one row's width of scratch per array, allocated here while the lock is
    // still held.
    if (mask) {
        korvex::Buffer pos = korvex::Buffer::of<int64_t>(positions, "int64_t", 2, true);
        korvex::Buffer sc = korvex::Buffer::of<double>(scores, "double", 2, true);
        // The kernel takes a single rows/cols pair for both arrays, so arrays of different shapes
        // are refused first.
        if (pos.shape(0) != sc.shape(0) || pos.shape(1) != sc.shape(1))
            raise_format(PyExc_ValueError, "the package's positions and scores differ in shape");
        const int64_t rows = pos.shape(0), cols = pos.shape(1);
        std::vector<int64_t> scratch_pos(static_cast<size_t>(cols));
        std::vector<double> scratch_score(static_cast<size_t>(cols));
        korvex::Buffer weights = mask->wide ? korvex::Buffer::of<double>(mask->array, "double", 1)
                                            : korvex::Buffer::of<float>(mask->array, "float", 1);
        const int64_t n_mask = weights.size();
        int64_t *p = pos.data<int64_t>();
        double *s = sc.data<double>();
        // Released only after every Python object that the raw pointers refer to is held by a
        // local (positions, scores) or by the mask, so the memory outlives the kernel call.
        nb::gil_scoped_release unlocked;
        if (mask->wide)
            korvex::relevance::blank_outside(p, s, rows, cols, weights.data<double>(), n_mask, scratch_pos.data(),
                                             scratch_score.data());
        else
            korvex::relevance::blank_outside(p, s, rows, cols, weights.data<float>(), n_mask, scratch_pos.data(),
                                             scratch_score.data());
    }
    return nb::make_tuple(positions, scores);
}

// A str is a single query: it is wrapped in a one-element batch and its row is unwrapped at the
// end. Any other value is taken as a batch whose length and slices are used.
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

    // The thread count only feeds the batch-width decision here. The package's own thread count
    // comes from package_threads in search_raw_impl.
    nb::object threads = mod_attr("resolve_num_threads")(nb::bool_(parallel), n);
    const int64_t t = korvex::to_index(threads);
    // The width hint is 32 * k, computed in 64 bits so a large k cannot overflow int32.
    nb::object width = mod_attr("resolve_batch_size")(n, nb::int_(32 * static_cast<int64_t>(k)),
                                                      "batch_size"_a = batch_size, "num_threads"_a = t);
    const int64_t w = korvex::to_index(width);

    nb::object positions, scores;
    // A width of at least n means a single unchunked call. Otherwise the chunks are copied row by
    // row into preallocated n × k arrays.
    if (w >= n) {
        nb::tuple pair = search_raw_impl(self, batch, k, parallel, mask);
        positions = pair[0];
        scores = pair[1];
    } else {
        // np.empty leaves the rows undefined, but the chunks cover [0, n) without gaps. Example: n
        // = 100 and w = 32 give [0,32), [32,64), [64,96) and [96,100).
        nb::object np = mod_attr("np");
        nb::object shape = nb::make_tuple(n, k);
        positions = np.attr("empty")(shape, "dtype"_a = np.attr("int64"));
        scores = np.attr("empty")(shape, "dtype"_a = np.attr("float64"));
        korvex::Buffer all_pos = korvex::Buffer::of<int64_t>(positions, "int64_t", 2, true);
        korvex::Buffer all_sc = korvex::Buffer::of<double>(scores, "double", 2, true);
        // cols is k as allocated here; every chunk must match it exactly.
        const int64_t cols = all_pos.shape(1);
        for (int64_t start = 0; start < n; start += w) {
            const int64_t stop = std::min<int64_t>(start + w, n);
            nb::object chunk = nb::steal(PySequence_GetSlice(batch.ptr(), start, stop));
            if (!chunk.is_valid())
                raise_current();
            nb::tuple pair = search_raw_impl(self, chunk, k, parallel, mask);
            korvex::Buffer cp = korvex::Buffer::of<int64_t>(pair[0], "int64_t", 2);
            korvex::Buffer cs = korvex::Buffer::of<double>(pair[1], "double", 2);
            // Checked before the copy, since memcpy trusts the row count and width of both source
            // and destination.
            if (cp.shape(0) != stop - start || cp.shape(1) != cols || cs.shape(0) != stop - start ||
                cs.shape(1) != cols)
                raise_format(PyExc_ValueError, "a chunk of the search gave results of the wrong shape");
            // Both arrays are C-ordered, so chunk rows are contiguous. Rows start..stop begin at
            // element start * cols and span (stop - start) * cols elements.
            const size_t count = static_cast<size_t>((stop - start) * cols);
            std::memcpy(all_pos.data<int64_t>() + start * cols, cp.data<int64_t>(), count * sizeof(int64_t));
            std::memcpy(all_sc.data<double>() + start * cols, cs.data<double>(), count * sizeof(double));
        }
    }

    // One pass over the final pair, whether it came from one call or from the chunks.
    korvex::Buffer pos = korvex::Buffer::of<int64_t>(positions, "int64_t", 2);
    korvex::Buffer sc = korvex::Buffer::of<double>(scores, "double", 2);
    const int64_t rows = pos.shape(0), cols = pos.shape(1);
    const int64_t *pp = pos.data<int64_t>();
    const double *ss = sc.data<double>();
    nb::object record = mod_attr("SearchResult");
    nb::object ids = self.ids;  // held: making a record runs Python code, which may replace the list
    nb::list out;
    for (int64_t r = 0; r < rows; ++r) {
        nb::list row;
        for (int64_t j = 0; j < cols; ++j) {
            // The first negative position ends the row, so a row can hold fewer than k records,
            // for instance when a mask has blanked its tail.
            const int32_t p = static_cast<int32_t>(pp[r * cols + j]);
            if (p < 0)
                break;
            nb::object id;
            // Re-read at every slot: building a record runs Python code, which may change the
            // length of the list. The local reference keeps the list alive even if self.ids is
            // rebound meanwhile.
            const Py_ssize_t n_ids = list_size(ids);
            // An index with no ids reports decimal positions as ids; otherwise a position past the
            // list raises IndexError.
            if (n_ids == 0) {
                id = nb::str(std::to_string(p).c_str());
            } else {
                if (p >= n_ids)
                    raise_format(PyExc_IndexError, "position %d is outside the index's %zd ids", (int)p, n_ids);
                id = nb::borrow(PyList_GET_ITEM(ids.ptr(), p));
            }
            // The rank is the slot number within the row, counted from 0.
            row.append(record("rank"_a = j, "id"_a = id, "score"_a = ss[r * cols + j]));
        }
        out.append(row);
    }
    // A single query returns its only row rather than a one-row list.
    if (single)
        return out[0];
    return std::move(out);
}

// ---------------------------------------------------------------- fit and writes

void fit_impl(RelevanceCore &self, nb::handle corpus, nb::handle parallel) {
    // parallel is evaluated only for truthiness, so an object whose __bool__ raises still raises
    // here. None or an empty corpus is refused before tokenising.
    korvex::check_list_arg(corpus, "corpus");
    (void)is_true(parallel);  // indexing is single-threaded; read for compatibility only
    if (corpus.is_none() || PyList_GET_SIZE(corpus.ptr()) == 0)
        raise_format(PyExc_ValueError, "corpus cannot be empty");

    // The default tokenise result carries a vocab. When it has no such attribute, empty_vocab
    // stays false and the package indexes the tokens as they are.
    nb::object tokens = mod_attr("bm25s").attr("tokenize")(corpus, "stopwords"_a = self.stopwords,
                                                          "stemmer"_a = self.stemmer, "show_progress"_a = false);
    // Texts without a single term (empty, stop words only, one-letter words)
    // leave the package an empty vocabulary, on which its indexing fails. A
    // vocabulary holding only the placeholder (no document contains it)
    // indexes them as documents that every query scores 0.
    nb::object vocab = getattr_or_none(tokens, "vocab");
    bool empty_vocab = false;
    if (!vocab.is_none()) {
        const Py_ssize_t n_vocab = length_of(vocab);
        empty_vocab = n_vocab == 0;
    }
    if (empty_vocab) {
        nb::dict only;
        // The placeholder becomes the only vocabulary entry, with id 0. _replace gives a new
        // tuple, so the object the package returned is left unchanged.
        only[mod_attr("_EMPTY_QUERY_TOKEN")] = 0;
        tokens = tokens.attr("_replace")("vocab"_a = only);
        // The package's length normalisation divides by the mean length (0
        // here) on a path whose result is unused; keep numpy quiet about it.
        nb::object quiet = mod_attr("np").attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
        quiet.attr("__enter__")();
        try {
            self.model.attr("index")(tokens, "show_progress"_a = false);
        } catch (...) {
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } else {
        self.model.attr("index")(tokens, "show_progress"_a = false);
    }

    // The texts are copied only after indexing succeeds, so a failed fit leaves the previous
    // corpus and ids in place. Later changes to the caller's list do not reach the stored copy.
    const Py_ssize_t n = PyList_GET_SIZE(corpus.ptr());
    nb::object copy = nb::steal(PyList_GetSlice(corpus.ptr(), 0, n));
    if (!copy.is_valid())
        raise_current();
    self.corpus = std::move(copy);
    // Ids survive only when their count matches the texts. Example: 3 texts against 2 stored ids
    // give ["0", "1", "2"].
    if (list_size(self.ids) != n) {
        nb::list fresh;
        for (Py_ssize_t i = 0; i < n; ++i)
            fresh.append(nb::str(std::to_string(i).c_str()));
        self.ids = std::move(fresh);
    }
    // The logger formats lazily with %-style and n as its argument.
    self.logger.attr("info")("_RelevanceCore.fit \u2014 %d documents", n);
}

// Runs `fit` on the index through Python, so a subclass's override runs.
void call_fit(RelevanceCore &self, nb::handle parallel) {
    // The call goes through attribute lookup on the Python object, so a subclass's fit runs. An
    // invalid handle for parallel calls fit without that keyword, which is how update and delete
    // rebuild.
    nb::object obj = korvex::self_of(self);
    if (parallel.is_valid())
        obj.attr("fit")(self.corpus, "parallel"_a = parallel);
    else
        obj.attr("fit")(self.corpus);
}

// Appends copies of ids and texts to the stored lists, then rebuilds through fit. Because fit
// copies the corpus on success, self.corpus changes identity only when the rebuild got past
// indexing. That identity is what the rollback tests.
void add_impl(RelevanceCore &self, nb::handle ids, nb::handle texts, nb::handle parallel) {
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    const bool par = is_true(parallel);
    if (ids.is_none() || texts.is_none())
        raise_not_iterable_none();
    // The new ids fix the count; texts of a different length are refused before anything is
    // changed.
    const Py_ssize_t n_new = PyList_GET_SIZE(ids.ptr());
    if (PyList_GET_SIZE(texts.ptr()) != n_new)
        raise_format(PyExc_ValueError, "ids and texts must have the same length (got %zd ids and %zd texts)", n_new,
                     PyList_GET_SIZE(texts.ptr()));

    const Py_ssize_t old_ids = list_size(self.ids);
    nb::object stored_corpus = self.corpus;
    const Py_ssize_t old_texts = list_size(stored_corpus);
    // Copies first: `ids` may be the index's own list.
    nb::object new_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_new));
    // Both slices are taken before either stored list grows, so passing the index's own ids list
    // as `ids` cannot make the append read its own new entries.
    nb::object new_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, n_new));
    if (!new_ids.is_valid() || !new_texts.is_valid())
        raise_current();
    nb::object stored_ids = self.ids;
    // A slice assignment at [old, old) appends at the end. If the text append then fails, the ids
    // are cut back to their old length, keeping the two lists aligned.
    if (PyList_SetSlice(stored_ids.ptr(), old_ids, old_ids, new_ids.ptr()) != 0)
        raise_current();
    if (PyList_SetSlice(stored_corpus.ptr(), old_texts, old_texts, new_texts.ptr()) != 0) {
        // The result of the rollback is ignored; the exception from the text append is the one
        // rethrown.
        PyList_SetSlice(stored_ids.ptr(), old_ids, PY_SSIZE_T_MAX, nullptr);
        raise_current();
    }
    try {
        call_fit(self, nb::bool_(par));
    } catch (...) {
        // The rebuild failed before it took the texts: drop what was appended.
        if (self.corpus.ptr() == stored_corpus.ptr()) {
            // Keeps the pending exception aside while the list calls run, so the rethrow carries
            // the original error.
            nb::error_scope keep;
            PyList_SetSlice(stored_corpus.ptr(), old_texts, PY_SSIZE_T_MAX, nullptr);
            if (self.ids.ptr() == stored_ids.ptr())
                PyList_SetSlice(stored_ids.ptr(), old_ids, PY_SSIZE_T_MAX, nullptr);
        }
        throw;
    }
}

// Replaces texts pairwise by id and rebuilds. Extra ids or texts beyond the shorter list are
// ignored. Example: ids ["a", "b"] with texts ["x"] update only "a".
void update_impl(RelevanceCore &self, nb::handle ids, nb::handle texts) {
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (ids.is_none() || texts.is_none())
        raise_not_iterable_none();

    // A later position overwrites an earlier one in this dict, so an id held at several positions
    // has only its last text replaced.
    nb::dict where;  // id -> last position holding it
    for (Py_ssize_t i = 0; i < list_size(self.ids); ++i)
        where[nb::handle(PyList_GET_ITEM(self.ids.ptr(), i))] = i;

    // Every id is checked before any text changes.
    const Py_ssize_t pairs = std::min(PyList_GET_SIZE(ids.ptr()), PyList_GET_SIZE(texts.ptr()));
    std::vector<Py_ssize_t> targets;
    targets.reserve(static_cast<size_t>(pairs));
    for (Py_ssize_t j = 0; j < pairs && j < PyList_GET_SIZE(ids.ptr()); ++j) {
        nb::object id = nb::borrow(PyList_GET_ITEM(ids.ptr(), j));
        // GetItemWithError separates an unhashable id (error set) from an absent one (ValueError
        // here).
        PyObject *pos = PyDict_GetItemWithError(where.ptr(), id.ptr());
        if (!pos) {
            if (PyErr_Occurred())
                raise_current();
            raise_format(PyExc_ValueError, "ID %R not found in index; use add() to insert new documents.", id.ptr());
        }
        targets.push_back(PyLong_AsSsize_t(pos));
    }

    // Works on a copy and installs it only once every target is written. The lengths are checked
    // again in the loop, because hashing and comparing ids above ran Python code that may have
    // changed `texts` or the corpus.
    nb::object old = self.corpus;
    const Py_ssize_t n = list_size(old);
    nb::object updated = nb::steal(PyList_GetSlice(old.ptr(), 0, n));
    if (!updated.is_valid())
        raise_current();
    for (size_t j = 0; j < targets.size(); ++j) {
        if (j >= static_cast<size_t>(PyList_GET_SIZE(texts.ptr())) || targets[j] >= n)
            raise_format(PyExc_RuntimeError, "update arguments changed while in use");
        nb::object text = nb::borrow(PyList_GET_ITEM(texts.ptr(), j));
        // PyList_SetItem takes ownership of the reference it is given, hence release() on a
        // borrowed-then-owned object.
        if (PyList_SetItem(updated.ptr(), targets[j], text.release().ptr()) != 0)
            raise_current();
    }
    // Installed before the rebuild because fit reads self.corpus. The old list is restored only if
    // fit failed before replacing the corpus with its own copy.
    self.corpus = updated;
    try {
        call_fit(self, nb::handle());
    } catch (...) {
        if (self.corpus.ptr() == updated.ptr())
            self.corpus = old;
        throw;
    }
}

// Removes every position whose id is listed, then rebuilds. Duplicates in either list are handled
// by set membership. Example: stored ["a", "b", "a"] minus ["a"] leaves ["b"].
void delete_impl(RelevanceCore &self, nb::handle ids) {
    korvex::check_list_arg(ids, "ids");
    if (ids.is_none())
        raise_not_iterable_none();

    // Building the sets raises on an unhashable id. The difference lists every requested id that
    // is absent, and none of them is removed.
    nb::object gone = nb::steal(PySet_New(ids.ptr()));
    if (!gone.is_valid())
        raise_current();
    nb::object held = nb::steal(PySet_New(self.ids.ptr()));
    if (!held.is_valid())
        raise_current();
    nb::object missing = nb::steal(PyNumber_Subtract(gone.ptr(), held.ptr()));
    if (!missing.is_valid())
        raise_current();
    if (PySet_GET_SIZE(missing.ptr()) > 0)
        raise_format(PyExc_ValueError, "IDs not found in index: %R", missing.ptr());

    nb::object old_ids = self.ids, old_corpus = self.corpus;
    const Py_ssize_t n = list_size(old_ids);
    // A length mismatch between ids and texts is refused rather than pairing them up wrongly.
    if (list_size(old_corpus) != n)
        raise_format(PyExc_RuntimeError, "the index's ids and texts differ in number");
    nb::list kept_ids, kept_texts;
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(old_ids.ptr()) && i < PyList_GET_SIZE(old_corpus.ptr());
         ++i) {
        nb::handle id = PyList_GET_ITEM(old_ids.ptr(), i);
        int in = PySet_Contains(gone.ptr(), id.ptr());
        if (in < 0)
            raise_current();
        if (!in) {
            kept_ids.append(id);
            kept_texts.append(nb::handle(PyList_GET_ITEM(old_corpus.ptr(), i)));
        }
    }
    // Refused up front, since fit would reject an empty corpus anyway.
    if (PyList_GET_SIZE(kept_ids.ptr()) == 0)
        raise_format(PyExc_ValueError, "Cannot delete all documents from the index.");

    // Both new lists are installed before the rebuild, since fit reads the corpus. The ids count
    // matches, so fit keeps them. Both old lists come back only if fit failed before replacing the
    // corpus.
    self.ids = kept_ids;
    self.corpus = kept_texts;
    try {
        call_fit(self, nb::handle());
    } catch (...) {
        if (self.corpus.ptr() == kept_texts.ptr()) {
            self.ids = old_ids;
            self.corpus = old_corpus;
        }
        throw;
    }
}

// ---------------------------------------------------------------- persistence

void check_directory_arg(nb::handle directory) { korvex::check_str_arg(directory, "directory"); }

// Uses the / operator, so `path` must support it, as the result of resolve_directory does.
nb::object join(nb::handle path, const char *name) { return path.attr("__truediv__")(name); }

// The argument is passed to exists() and its result is read for truthiness.
bool path_exists(nb::handle path) { return is_true(path.attr("exists")()); }

// Removes a file or a directory tree; nothing if it is already gone.
void remove_path(nb::handle path) {
    // isdir follows links, so a link to a directory is unlinked rather than having its target's
    // tree removed. lexists also catches dangling links. rmtree ignores errors, while unlink can
    // raise.
    nb::object os_path = mod_attr("os").attr("path");
    if (is_true(os_path.attr("isdir")(path)) && !is_true(os_path.attr("islink")(path)))
        nb::module_::import_("shutil").attr("rmtree")(path, "ignore_errors"_a = true);
    else if (is_true(os_path.attr("lexists")(path)))
        mod_attr("os").attr("unlink")(path);
}

// The model goes to a fresh directory beside the old one and is renamed into
// place, so an interrupted save never leaves a half-written model under the
// final name and no file of an earlier model survives. A never-fitted model
// is saved as an empty directory: the package cannot write one without an
// index.
void save_model(RelevanceCore &self, nb::handle dir) {
    // The temporary directory sits in the target directory, so both renames stay on one
    // filesystem. The sequence is: write into tmp, move any existing model to tmp + ".old", move
    // tmp into place, then delete the old copy.
    nb::object os = mod_attr("os");
    nb::object tmp = nb::module_::import_("tempfile")
                         .attr("mkdtemp")("prefix"_a = ".relevance_model.", "suffix"_a = ".tmp", "dir"_a = nb::str(dir));
    try {
        if (model_is_trained(self.model))
            self.model.attr("save")(tmp);
        nb::object final_path = nb::str(join(dir, "relevance_model"));
        nb::object old = tmp.attr("__add__")(".old");
        bool moved_old = false;
        if (is_true(os.attr("path").attr("lexists")(final_path))) {
            os.attr("rename")(final_path, old);
            moved_old = true;
        }
        try {
            os.attr("rename")(tmp, final_path);
        } catch (...) {
            if (moved_old) {
                // If putting the old model back also fails, that error is dropped and the rename
                // error propagates. The outer catch then removes tmp if it is still there.
                nb::error_scope keep;
                try {
                    os.attr("rename")(old, final_path);
                } catch (nb::python_error &) {
                }
            }
            throw;
        }
        if (moved_old)
            remove_path(old);
    } catch (...) {
        // On any failure, including one while removing the old copy, tmp is removed. After a
        // successful rename tmp no longer exists, so that removal finds nothing.
        nb::error_scope keep;
        try {
            remove_path(tmp);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// Writes the model, relevance_meta.json, config.json and corpus.json in that order, after
// resolving the directory and creating it with its parents.
void save_impl(RelevanceCore &self, nb::handle directory, nb::handle base_dir) {
    check_directory_arg(directory);
    nb::object path = mod_attr("resolve_directory")(directory, base_dir);

    // Everything that can fail on the index's contents is done before the
    // first file is written.
    nb::object corpus_text;
    // json.dumps runs first, so ids or texts that cannot be serialised raise before the directory
    // is touched. An empty index produces no corpus text.
    if (list_size(self.ids) > 0) {
        nb::dict payload;
        payload["ids"] = self.ids;
        payload["texts"] = self.corpus;
        corpus_text = mod_attr("json").attr("dumps")(payload);
    }

    path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    save_model(self, path);
    mod_attr("write_config")(join(path, "relevance_meta.json"), self.config);
    nb::dict marker;
    marker["index_type"] = kIndexType;
    mod_attr("write_config")(join(path, "config.json"), marker);
    nb::object corpus_path = join(path, "corpus.json");
    if (corpus_text.is_valid())
        mod_attr("write_text_atomic")(corpus_path, corpus_text);
    else if (path_exists(corpus_path))
        corpus_path.attr("unlink")();  // an older save's texts would pair with this model on load
}

// The directory is first turned into a str, so %R shows it as a quoted string.
[[noreturn]] void refuse_model(nb::handle dir, const char *what) {
    nb::object shown = nb::str(dir);
    raise_format(PyExc_ValueError, "Invalid relevance model in %R: %s", shown.ptr(), what);
}

// Accepts a one-character kind that appears anywhere in `kinds`. "iu" admits signed and unsigned
// integers, "f" admits floats.
bool kind_is(nb::handle dtype, const char *kinds) {
    nb::object kind = dtype.attr("kind");
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1)
        return false;
    const Py_UCS4 ch = PyUnicode_READ_CHAR(kind.ptr(), 0);
    for (const char *k = kinds; *k; ++k)
        if (ch == static_cast<Py_UCS4>(*k))
            return true;
    return false;
}

// A 1-D ndarray whose dtype kind is one of `kinds`.
nb::object checked_array(nb::handle dir, nb::handle value, const char *kinds, const char *what) {
    // The class is looked up through the module's np attribute, so a subclass of ndarray also
    // passes the isinstance test.
    nb::object ndarray = mod_attr("np").attr("ndarray");
    const int is_array = PyObject_IsInstance(value.ptr(), ndarray.ptr());
    if (is_array < 0)
        raise_current();
    if (!is_array)
        refuse_model(dir, what);
    if (korvex::to_index(value.attr("ndim")) != 1 || !kind_is(value.attr("dtype"), kinds))
        refuse_model(dir, what);
    return nb::borrow(value);
}

// Only exact ints pass; bool and other int subclasses are refused, as are values outside the
// 64-bit range.
int64_t exact_int(nb::handle dir, nb::handle value, const char *what) {
    if (!PyLong_CheckExact(value.ptr()))
        refuse_model(dir, what);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        refuse_model(dir, what);
    }
    return v;
}

// The scorer indexes its arrays without bounds checks, so a loaded model is
// checked to be a well-formed index before any query can reach it. Returns
// the number of documents it holds (0 for a never-fitted model).
int64_t validate_model(nb::handle dir, nb::handle model) {
    // A model with no scores has no postings to check and holds 0 documents, which load then
    // matches against the ids and texts.
    if (!model_is_trained(model))
        return 0;
    nb::object np = mod_attr("np");
    nb::object scores = model.attr("scores");
    if (!PyDict_Check(scores.ptr()))
        refuse_model(dir, "its scores are not a mapping");
    // Any missing key among data, indices, indptr and num_docs refuses the model.
    auto item = [&](const char *key) -> nb::object {
        PyObject *v = PyDict_GetItemString(scores.ptr(), key);
        if (!v)
            refuse_model(dir, "its scores lack an entry");
        return nb::borrow(v);
    };
    nb::object data = checked_array(dir, item("data"), "f", "the score data is not a 1-D float array");
    nb::object indices = checked_array(dir, item("indices"), "iu", "the document indices are not a 1-D integer array");
    nb::object indptr = checked_array(dir, item("indptr"), "iu", "the term pointers are not a 1-D integer array");
    const int64_t num_docs = exact_int(dir, item("num_docs"), "the document count is not an integer");
    if (num_docs < 0)
        refuse_model(dir, "the document count is negative");

    // The CSR checks: data and indices have equal length, indptr is non-empty, starts at 0, ends
    // at len(indices) and never decreases. Example: indptr [0, 2, 2, 5] over 5 indices gives 3
    // terms, the second with no postings.
    const Py_ssize_t n_data = length_of(data), n_indices = length_of(indices), n_ptr = length_of(indptr);
    if (n_data != n_indices)
        refuse_model(dir, "the score data and document indices differ in length");
    if (n_ptr < 1)
        refuse_model(dir, "the term pointers are empty");
    if (korvex::to_index(indptr[nb::int_(0)]) != 0 || korvex::to_index(indptr[nb::int_(n_ptr - 1)]) != n_indices)
        refuse_model(dir, "the term pointers do not span the document indices");
    // The cast to int64 before diff keeps an unsigned indptr from wrapping, so a decrease shows up
    // as a negative difference.
    if (n_ptr > 1 && korvex::to_index(np.attr("diff")(indptr.attr("astype")(np.attr("int64"))).attr("min")()) < 0)
        refuse_model(dir, "the term pointers decrease");
    if (n_indices > 0) {
        // Document indices must lie in [0, num_docs). An empty index array skips the check, since
        // min and max of an empty array raise.
        if (korvex::to_index(indices.attr("min")()) < 0 || korvex::to_index(indices.attr("max")()) >= num_docs)
            refuse_model(dir, "a document index is out of range");
    }

    // A term id must name a postings range in [0, n_vocab). The empty string alone may equal
    // n_vocab, the same case that empty_token_past_postings detects at search time.
    const int64_t n_vocab = n_ptr - 1;
    nb::object vocab = getattr_or_none(model, "vocab_dict");
    if (!PyDict_Check(vocab.ptr()))
        refuse_model(dir, "its vocabulary is not a mapping");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(vocab.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            refuse_model(dir, "a vocabulary term is not a string");
        const int64_t id = exact_int(dir, value, "a vocabulary id is not an integer");
        // The empty string may sit one past the postings (the package's own
        // token); queries never carry it there.
        const int64_t limit = PyUnicode_GET_LENGTH(key) == 0 ? n_vocab + 1 : n_vocab;
        if (id < 0 || id >= limit)
            refuse_model(dir, "a vocabulary id is out of range");
    }

    // Optional: when present it must be a 1-D float array covering every term id.
    nb::object nonocc = getattr_or_none(model, "nonoccurrence_array");
    if (!nonocc.is_none()) {
        checked_array(dir, nonocc, "f", "the non-occurrence scores are not a 1-D float array");
        if (length_of(nonocc) < n_vocab)
            refuse_model(dir, "the non-occurrence scores are shorter than the vocabulary");
    }

    // Both types go through np.dtype, so strings and dtype objects compare alike.
    nb::object dtype = np.attr("dtype")(model.attr("dtype"));
    nb::object int_dtype = np.attr("dtype")(model.attr("int_dtype"));
    if (!(dtype.equal(np.attr("dtype")("float32")) || dtype.equal(np.attr("dtype")("float64"))))
        refuse_model(dir, "its score type is not float32 or float64");
    if (!(int_dtype.equal(np.attr("dtype")("int32")) || int_dtype.equal(np.attr("dtype")("int64"))))
        refuse_model(dir, "its index type is not int32 or int64");
    // Texts come only from corpus.json, which is why load passes load_corpus=False to the package.
    if (!getattr_or_none(model, "corpus").is_none())
        refuse_model(dir, "it carries a corpus of its own");
    return num_docs;
}

// A missing key gives the fallback. PyDict_GetItemString returns a borrowed reference, which is
// borrowed again before it is returned.
nb::object meta_value(nb::handle meta, const char *key, nb::handle fallback) {
    PyObject *v = PyDict_GetItemString(meta.ptr(), key);  // read_config gives a dict
    return v ? nb::borrow(v) : nb::borrow(fallback);
}

// Builds the object through `cls`, so a subclass's constructor runs. It then picks and validates
// the model, reads ids and texts, and requires all three counts to agree before any field is
// replaced.
nb::object load_impl(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    check_directory_arg(directory);
    nb::object path = mod_attr("resolve_directory")(directory, base_dir);
    nb::object meta = mod_attr("read_config")(join(path, "relevance_meta.json"));
    if (!PyDict_Check(meta.ptr()))
        raise_format(PyExc_ValueError, "relevance_meta.json does not hold a JSON object");

    // float() accepts ints and numeric strings. Missing keys fall back to 1.5 and 0.75, and a
    // missing method falls back to "robertson".
    nb::object k1 = nb::steal(PyNumber_Float(meta_value(meta, "k1", nb::float_(1.5)).ptr()));
    if (!k1.is_valid())
        raise_current();
    nb::object b = nb::steal(PyNumber_Float(meta_value(meta, "b", nb::float_(0.75)).ptr()));
    if (!b.is_valid())
        raise_current();
    nb::object obj = cls("method"_a = meta_value(meta, "method", nb::str("robertson")), "k1"_a = k1, "b"_a = b,
                         "stopwords_lang"_a = meta_value(meta, "stopwords", nb::str("english")),
                         "stemmer_lang"_a = meta_value(meta, "stemmer", nb::str("english")));
    // Refuses a class whose construction returned something other than an initialised core, before
    // inst_ptr is used.
    if (!nb::isinstance<RelevanceCore>(obj) || !nb::inst_ready(obj))
        raise_format(PyExc_TypeError, "%R did not build an initialised _RelevanceCore", cls.ptr());
    RelevanceCore &self = *nb::inst_ptr<RelevanceCore>(obj);

    nb::object model_dir = join(path, "relevance_model");
    nb::object model = self.model;  // a never-fitted index keeps the fresh model
    bool fresh = false;
    // An existing but empty model directory is what save_model writes for a never-fitted model, so
    // the fresh model built by the constructor is kept. Any other case goes through BM25.load.
    if (is_true(mod_attr("os").attr("path").attr("isdir")(model_dir))) {
        nb::object entries = mod_attr("os").attr("listdir")(model_dir);
        fresh = length_of(entries) == 0;
    }
    if (!fresh)
        model = mod_attr("BM25").attr("load")(nb::str(model_dir), "load_corpus"_a = false);
    // The model directory, not the index directory, is named in any refusal.
    const int64_t n_docs = validate_model(model_dir, model);

    nb::object ids = nb::list(), texts = nb::list();
    nb::object corpus_path = join(path, "corpus.json");
    if (path_exists(corpus_path)) {
        nb::object parsed = mod_attr("json").attr("loads")(corpus_path.attr("read_text")("encoding"_a = "utf-8"));
        if (!PyDict_Check(parsed.ptr()))
            raise_format(PyExc_ValueError, "corpus.json does not hold a JSON object");
        // Missing keys give empty lists; present values must be lists, or the load is refused.
        ids = meta_value(parsed, "ids", nb::list());
        texts = meta_value(parsed, "texts", nb::list());
        if (!PyList_Check(ids.ptr()) || !PyList_Check(texts.ptr()))
            raise_format(PyExc_ValueError, "corpus.json must hold the arrays \"ids\" and \"texts\"");
    } else if (path_exists(join(path, "corpus.pkl"))) {
        // A legacy pickle is handed to reject_legacy_pickle, corpus.pkl being looked for before
        // ids.pkl. Nothing is read from either file.
        mod_attr("reject_legacy_pickle")(directory, "corpus.pkl");
    } else if (path_exists(join(path, "ids.pkl"))) {
        mod_attr("reject_legacy_pickle")(directory, "ids.pkl");
    }

    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr()), n_texts = PyList_GET_SIZE(texts.ptr());
    // Example: a never-fitted save without corpus.json gives 0 ids, 0 texts and 0 documents and
    // passes. A fitted model with no texts does not.
    if (n_ids != n_texts || n_ids != n_docs) {
        nb::object shown = nb::str(path);
        raise_format(PyExc_ValueError,
                     "Saved relevance index in %R does not agree with itself: %zd ids, %zd texts and %lld "
                     "documents in the model",
                     shown.ptr(), n_ids, n_texts, (long long)n_docs);
    }

    // The fields change only here, after every check, so a failed load never leaves this object
    // holding a mixed model and corpus.
    self.model = model;
    self.ids = ids;
    self.corpus = texts;
    return obj;
}

// ---------------------------------------------------------------- construction

void init_impl(RelevanceCore *self, nb::handle method, nb::handle k1_obj, nb::handle b_obj, nb::handle stopwords_lang,
               nb::handle stemmer_lang) {
    // Everything that can raise (the number conversions, the string checks, the stop words, the
    // stemmer, the model and the logger) runs before the core is constructed, so a failure leaves
    // the instance uninitialised.
    const double k1 = as_double(k1_obj);
    const double b = as_double(b_obj);
    korvex::check_str_arg(method, "method");
    korvex::check_str_arg(stopwords_lang, "stopwords_lang");
    korvex::check_str_arg(stemmer_lang, "stemmer_lang");

    nb::object stopwords = mod_attr("load_stopwords")(stopwords_lang);
    nb::object stemmer = mod_attr("Stemmer").attr("Stemmer")(stemmer_lang);
    nb::dict config;
    config["index_type"] = kIndexType;
    config["method"] = method;
    config["k1"] = nb::float_(k1);
    config["b"] = nb::float_(b);
    config["stopwords"] = stopwords_lang;
    config["stemmer"] = stemmer_lang;
    nb::object model = mod_attr("BM25")("method"_a = method, "k1"_a = nb::float_(k1), "b"_a = nb::float_(b),
                                        "backend"_a = "numba");
    nb::object logger = mod_attr("logging").attr("getLogger")(mod_attr("__name__"));

    // Placement construction into the storage nanobind reserved for the instance; fields are moved
    // in only after it succeeds.
    RelevanceCore *c = new (self) RelevanceCore();
    c->method = nb::borrow(method);
    c->k1 = k1;
    c->b = b;
    c->stopwords = std::move(stopwords);
    c->stemmer = std::move(stemmer);
    c->config = std::move(config);
    c->model = std::move(model);
    c->ids = nb::list();
    c->corpus = nb::list();
    c->logger = std::move(logger);
}

// ---------------------------------------------------------------- cyclic GC

int relevance_traverse(PyObject *self, visitproc visit, void *arg) {
    // The type is visited because it is a heap type. An instance not yet initialised has no fields
    // to visit, and Py_VISIT skips null pointers.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    RelevanceCore *c = nb::inst_ptr<RelevanceCore>(self);
    Py_VISIT(c->model.ptr());
    Py_VISIT(c->stemmer.ptr());
    Py_VISIT(c->stopwords.ptr());
    Py_VISIT(c->ids.ptr());
    Py_VISIT(c->corpus.ptr());
    Py_VISIT(c->config.ptr());
    Py_VISIT(c->logger.ptr());
    Py_VISIT(c->method.ptr());
    return 0;
}

// The two empty lists are made first; if either fails, nothing is cleared and the error is
// dropped, since clear must not fail.
int relevance_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    RelevanceCore *c = nb::inst_ptr<RelevanceCore>(self);
    // Lists stay lists so that a method reached after clearing raises instead
    // of reading a dangling field.
    PyObject *ids = PyList_New(0), *corpus = PyList_New(0);
    if (!ids || !corpus) {
        Py_XDECREF(ids);
        Py_XDECREF(corpus);
        PyErr_Clear();
        return 0;
    }
    // The old references are moved into a local array and released when it goes out of scope,
    // after every field holds its replacement. A finaliser that runs during the release finds
    // consistent fields.
    nb::object old[] = {std::move(c->model), std::move(c->stemmer), std::move(c->stopwords), std::move(c->ids),
                        std::move(c->corpus), std::move(c->config), std::move(c->logger), std::move(c->method)};
    c->model = nb::none();
    c->stemmer = nb::none();
    c->stopwords = nb::none();
    c->ids = nb::steal(ids);
    c->corpus = nb::steal(corpus);
    c->config = nb::none();
    c->logger = nb::none();
    c->method = nb::none();
    (void)old;  // released here, after the fields no longer point at them
    return 0;
}

// Registers the traverse and clear functions above so the cyclic collector can break cycles that
// run through the core's Python fields.
PyType_Slot relevance_slots[] = {{Py_tp_traverse, (void *)relevance_traverse},
                                 {Py_tp_clear, (void *)relevance_clear},
                                 {0, nullptr}};

// The docstring of the search method, passed to cls.def below.
const char *const kSearchDoc =
    "Search the index with one query (a str) or a batch of query texts.\n"
    "\n"
    "Returns a list of SearchResult records (rank, id, score) for a single query, or one\n"
    "such list per query for a batch.\n"
    "\n"
    "``parallel`` hands the batch to the BM25 backend's own thread pool; it has no effect\n"
    "on a single query.\n"
    "\n"
    "``batch_size`` bounds the peak memory of a large batch by chunking the query axis, the\n"
    "same contract as ``_KorvexCore.search``. Each chunk calls ``_search_raw`` on its own\n"
    "slice, so no intermediate result is sized by more than one chunk's queries. The result\n"
    "is identical, row for row, to an unchunked call, and chunking does nothing for a single\n"
    "query.\n"
    "\n"
    "``candidates`` is one flat array of positions applied to every query (the\n"
    "one-dimensional candidates contract of every text index). It works through the\n"
    "package's native ``weight_mask``, a multiplicative mask that zeroes non-candidate\n"
    "scores before the top-k selection. Since scoring accumulates term by term over a dense\n"
    "score array, a restricted search costs no more accumulation than an unrestricted one;\n"
    "only the final ranking differs. Slots that do not hold a candidate are dropped.";

}  // namespace

// init_module runs first and g_module is set before any module attribute is read, so every
// helper's lookups resolve to the attributes stored below.
NB_MODULE(_bm25_impl, m) {
    korvex::init_module(m);
    g_module = m;
    m.doc() =
        "BM25 relevance index over the bm25s package: caller ids by position, stop words and a\n"
        "Snowball stemmer by language, candidate masks, chunked batch search, rebuild on every\n"
        "write, and the saved \"relevance\" directory.";

    m.attr("json") = nb::module_::import_("json");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    korvex::require_numpy();
    m.attr("np") = nb::module_::import_("numpy");
    nb::object os = nb::module_::import_("os");
    m.attr("os") = os;
    // The package reads this when it is imported: no progress bars unless the
    // caller asked for them.
    {
        // Checked with the container protocol and set only when absent, so a value the caller
        // chose is left alone. It is set before bm25s is imported.
        nb::object environ = os.attr("environ");
        int has = PySequence_Contains(environ.ptr(), nb::str("DISABLE_TQDM").ptr());
        if (has < 0)
            raise_current();
        if (!has)
            environ["DISABLE_TQDM"] = "1";
    }
    nb::object bm25s = nb::module_::import_("bm25s");
    m.attr("BM25") = bm25s.attr("BM25");
    m.attr("bm25s") = bm25s;
    m.attr("Stemmer") = nb::module_::import_("Stemmer");

    m.attr("SearchResult") = nb::module_::import_("korvex_engine._types").attr("SearchResult");
    nb::object persistence = nb::module_::import_("korvex_engine._persistence");
    m.attr("read_config") = persistence.attr("read_config");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("write_text_atomic") = persistence.attr("write_text_atomic");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("reject_legacy_pickle") = persistence.attr("reject_legacy_pickle");
    m.attr("load_stopwords") = nb::module_::import_("korvex_engine._stopwords").attr("load_stopwords");
    nb::object batching = nb::module_::import_("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");

    // Stored as a module attribute so that search and fit fetch it through mod_attr rather than
    // from a C++ global.
    m.attr("_EMPTY_QUERY_TOKEN") = empty_query_token();

    nb::class_<RelevanceCore> cls(m, "_RelevanceCore", nb::type_slots(relevance_slots),
                                  "Text index ranking documents by BM25 relevance through the bm25s package.\n"
                                  "\n"
                                  "Keeps the caller's ids by position and its own copy of the raw texts; every\n"
                                  "write rebuilds the model from all stored texts. Index kind \"relevance\".");

    // .none() lets None reach init_impl, where as_double and check_str_arg decide how to refuse
    // it.
    cls.def("__init__", &init_impl, nb::arg("method").none() = "lucene", nb::arg("k1").none() = 1.5, nb::arg("b").none() = 0.75,
            nb::arg("stopwords_lang").none() = "english", nb::arg("stemmer_lang").none() = "english");

    cls.def_prop_ro(
        "size", [](RelevanceCore &s) { return list_size(s.ids); }, "Number of indexed documents.");
    // Returns the stored list itself, so changes made through it reach the index's ids directly.
    cls.def_prop_ro(
        "ids", [](RelevanceCore &s) { return s.ids; }, "The caller's document ids by position (the index's own list).");
    cls.def_prop_ro(
        "is_trained", [](RelevanceCore &s) { return model_is_trained(s.model); },
        "True once the model has been indexed (by fit, a write or load).");
    cls.def_prop_ro(
        "index_type", [](RelevanceCore &) { return nb::str(kIndexType); }, "The index kind, \"relevance\".");

    cls.def(
        "fit", [](RelevanceCore &s, nb::handle corpus, nb::handle parallel) { fit_impl(s, corpus, parallel); },
        nb::arg("corpus").none(), nb::arg("parallel").none() = false,
        "Index ``corpus`` (a list of texts) from scratch.\n"
        "\n"
        "``parallel`` is accepted for compatibility with the other text indexes; BM25 indexing\n"
        "is single-threaded in this backend. Ids are kept when their number matches the texts,\n"
        "otherwise they become the decimal positions.");
    cls.def(
        "add",
        [](RelevanceCore &s, nb::handle ids, nb::handle texts, nb::handle parallel) {
            add_impl(s, ids, texts, parallel);
        },
        nb::arg("ids").none(), nb::arg("texts").none(), nb::arg("parallel").none() = false,
        "Append documents and rebuild.\n"
        "\n"
        "``parallel`` is accepted for API compatibility and forwarded to fit();\n"
        "BM25 indexing is single-threaded in this backend.");
    cls.def(
        "update", [](RelevanceCore &s, nb::handle ids, nb::handle texts) { update_impl(s, ids, texts); },
        nb::arg("ids").none(), nb::arg("texts").none(),
        "Replace the texts of held ids (pairwise) and rebuild; positions and ids stay.\n"
        "Every id is checked before any text changes.");
    cls.def(
        "delete", [](RelevanceCore &s, nb::handle ids) { delete_impl(s, ids); }, nb::arg("ids").none(),
        "Remove every position holding one of ``ids`` and rebuild; survivors close up.");
    cls.def(
        "search",
        [](RelevanceCore &s, nb::handle query, nb::handle k, nb::handle parallel, nb::handle batch_size,
           nb::handle candidates) {
            // k goes through to_int32 and parallel is read for truthiness. The mask is built per
            // call and lives on the stack until the search returns.
            const int32_t kk = korvex::to_int32(k);
            const bool par = is_true(parallel);
            if (candidates.is_none())
                return search_impl(s, query, kk, par, batch_size, nullptr);
            WeightMask mask = build_weight_mask(s, candidates);
            return search_impl(s, query, kk, par, batch_size, &mask);
        },
        nb::arg("query").none(), nb::arg("k").none(), nb::arg("parallel").none() = false, nb::arg("batch_size").none() = nb::none(),
        nb::arg("candidates").none() = nb::none(), kSearchDoc);
    cls.def(
        "search_raw",
        [](RelevanceCore &s, nb::handle queries, nb::handle k, nb::handle parallel, nb::handle candidates) {
            // The same argument handling as search, without the chunking or the record building.
            const int32_t kk = korvex::to_int32(k);
            const bool par = is_true(parallel);
            if (candidates.is_none())
                return search_raw_impl(s, queries, kk, par, nullptr);
            WeightMask mask = build_weight_mask(s, candidates);
            return search_raw_impl(s, queries, kk, par, &mask);
        },
        nb::arg("queries").none(), nb::arg("k").none(), nb::arg("parallel").none() = false, nb::arg("candidates").none() = nb::none(),
        "Raw result pair (positions int64, scores float64), one row of k per query.\n"
        "\n"
        "See `search`'s docstring for what `candidates` does.");
    cls.def(
        "save",
        [](RelevanceCore &s, nb::handle directory, nb::handle base_dir) { save_impl(s, directory, base_dir); },
        nb::arg("directory").none(), nb::arg("base_dir").none() = nb::none(),
        "Write the index as a \"relevance\" directory (config.json, relevance_meta.json,\n"
        "relevance_model/ and, when it holds documents, corpus.json).");
    // Registered as a classmethod, so the calling class reaches load_impl and builds the instance.
    korvex::def_classmethod(
        cls, "load", [](nb::handle klass, nb::handle directory, nb::handle base_dir) {
            return load_impl(klass, directory, base_dir);
        },
        nb::arg("cls"), nb::arg("directory").none(), nb::arg("base_dir").none() = nb::none(),
        "Build an index of this class from a directory written by ``save``.");
    // Pickling is refused; the saved directory written by save is the persistence path.
    korvex::refuse_pickling(cls);
}
