// Term-presence scoring over CSR postings with a counting-sort top-k.
//
// Token strings are resolved to term ids with the interpreter lock held; the
// scatter into per-document counters and the bucket ranking run without it.
// Every offset, term id and position the kernel will follow is checked first
// (or, for positions, as they are read) so inconsistent arrays raise ValueError
// instead of reading or writing outside an array.
#include <nanobind/nanobind.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

nb::handle g_module;

enum BadInput : int { OK = 0, POSITION_OUT_OF_RANGE = 1, REPEATED_POSITION = 2 };

void check_ndarray_arg(nb::handle obj, nb::handle ndarray, const char *name) {
    if (obj.is_none())
        return;
    const int r = PyObject_IsInstance(obj.ptr(), ndarray.ptr());
    if (r < 0)
        korvex::raise_current();
    if (!r)
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                     "numpy.ndarray", Py_TYPE(obj.ptr())->tp_name);
}

int64_t index_of(PyObject *item) {
    nb::object idx = nb::steal(PyNumber_Index(item));
    if (!idx.is_valid())
        korvex::raise_current();
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred())
        korvex::raise_current();
    return static_cast<int64_t>(v);
}

// A one-dimensional strided integer buffer, read without conversion, or nothing
// when the object exports no such buffer (the caller then walks it generically).
struct IntView {
    Py_buffer view{};
    bool held = false;
    char fmt = 0;
    bool is_signed = true;

    explicit IntView(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        held = true;
        const char *f = view.format ? view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<')
            ++f;
        if (view.ndim != 1 || !f[0] || f[1] || !std::strchr("bBhHiIlLqQ", f[0])) {
            PyBuffer_Release(&view);
            held = false;
            return;
        }
        fmt = f[0];
        is_signed = (fmt >= 'a' && fmt <= 'z');
    }
    ~IntView() {
        if (held)
            PyBuffer_Release(&view);
    }
    int64_t size() const { return static_cast<int64_t>(view.shape[0]); }
    // False when the value does not fit a signed 64-bit integer.
    bool get(int64_t i, int64_t &out) const {
        const char *p = static_cast<const char *>(view.buf) + i * view.strides[0];
        if (is_signed) {
            switch (view.itemsize) {
            case 1: { int8_t v; std::memcpy(&v, p, 1); out = v; return true; }
            case 2: { int16_t v; std::memcpy(&v, p, 2); out = v; return true; }
            case 4: { int32_t v; std::memcpy(&v, p, 4); out = v; return true; }
            default: { int64_t v; std::memcpy(&v, p, 8); out = v; return true; }
            }
        }
        switch (view.itemsize) {
        case 1: { uint8_t v; std::memcpy(&v, p, 1); out = v; return true; }
        case 2: { uint16_t v; std::memcpy(&v, p, 2); out = v; return true; }
        case 4: { uint32_t v; std::memcpy(&v, p, 4); out = v; return true; }
        default: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            out = static_cast<int64_t>(v);
            return v <= static_cast<uint64_t>(INT64_MAX);
        }
        }
    }
};

[[noreturn]] void raise_int64_overflow() {
    raise_format(PyExc_OverflowError, "Python int too large to convert to C long");
}

// query_offsets as int64, through the integer-index protocol element by element.
std::vector<int64_t> read_offsets(nb::handle obj, int64_t n) {
    std::vector<int64_t> out(static_cast<size_t>(n));
    IntView fast(obj);
    if (fast.held && fast.size() == n) {
        for (int64_t i = 0; i < n; ++i)
            if (!fast.get(i, out[static_cast<size_t>(i)]))
                raise_int64_overflow();
        return out;
    }
    for (int64_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), static_cast<Py_ssize_t>(i)));
        if (!item.is_valid())
            korvex::raise_current();
        out[static_cast<size_t>(i)] = index_of(item.ptr());
    }
    return out;
}

// One byte per position, 1 where the position may be returned.
std::vector<uint8_t> build_mask(nb::handle candidates, int32_t n_docs) {
    std::vector<uint8_t> mask(static_cast<size_t>(n_docs), 0);
    nb::object arr = g_module.attr("np").attr("asarray")(candidates);
    const int nd = nb::cast<int>(arr.attr("ndim"));
    if (nd == 0)
        raise_format(PyExc_TypeError, "candidates must be a one-dimensional array of positions, not a scalar");
    IntView fast(arr);
    if (fast.held) {
        const int64_t n = fast.size();
        for (int64_t i = 0; i < n; ++i) {
            int64_t p;
            if (!fast.get(i, p))
                raise_int64_overflow();
            if (p >= 0 && p < n_docs)
                mask[static_cast<size_t>(p)] = 1;
        }
        return mask;
    }
    const Py_ssize_t n = PyObject_Length(arr.ptr());
    if (n < 0)
        korvex::raise_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(arr.ptr(), i));
        if (!item.is_valid())
            korvex::raise_current();
        const int64_t p = index_of(item.ptr());
        if (p >= 0 && p < n_docs)
            mask[static_cast<size_t>(p)] = 1;
    }
    return mask;
}

struct Problem {
    const int32_t *term_ids;
    const int64_t *new_offsets;
    const int64_t *indptr;
    const int64_t *indices;
    int32_t n_docs;
    int32_t k;
    const uint8_t *mask;  // null: no restriction
    int64_t *out_ids;
    double *out_scores;
};

// Per-query working memory, reused across the queries of one thread (or of the
// serial loop).
struct Scratch {
    int32_t *counts = nullptr;       // n_docs counters, valid where `seen` is set
    int32_t *next_arr = nullptr;     // n_docs links of the score lists
    int32_t *touched = nullptr;      // positions whose counter left zero, in order reached
    uint64_t *seen = nullptr;        // one bit per position counted so far, all zero between queries
    uint64_t *selected = nullptr;    // one bit per position, all zero between queries
    int32_t *bucket_head = nullptr;  // longest query + 1 entries
    int32_t *histogram = nullptr;    // documents per score, longest query + 1 entries
    size_t docs = 0, words = 0;

    Scratch(size_t n_docs, size_t heads) : docs(n_docs), words((n_docs + 63) / 64) {
        // The counters are never zeroed as a whole: a position's counter starts when
        // its `seen` bit is first set, so a call pays for the positions it reaches only.
        counts = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        seen = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        next_arr = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        touched = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        selected = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        bucket_head = static_cast<int32_t *>(std::malloc(heads * sizeof(int32_t)));
        histogram = static_cast<int32_t *>(std::malloc(heads * sizeof(int32_t)));
    }
    ~Scratch() {
        std::free(counts);
        std::free(seen);
        std::free(next_arr);
        std::free(touched);
        std::free(selected);
        std::free(bucket_head);
        std::free(histogram);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool ok() const { return counts && seen && next_arr && touched && selected && bucket_head && histogram; }
    // After an aborted query the bitmaps may be left dirty.
    void wipe() {
        std::memset(seen, 0, words * sizeof(uint64_t));
        std::memset(selected, 0, words * sizeof(uint64_t));
    }
};

// Scores query q and writes its row: a counter per document, then a counting
// sort, score descending and position ascending. Only documents that can still
// reach the row are ranked: a histogram of the scores gives the lowest score T
// that the k-th slot can hold, and the documents scoring at least T are picked out
// of a position bitmap walked downward, so each score's list comes out ascending
// without any comparison sort. Documents outside the candidate mask are never
// counted. Returns a BadInput code.
int score_and_rank(const Problem &P, int64_t q, Scratch &S) {
    const int64_t t0 = P.new_offsets[q], t1 = P.new_offsets[q + 1];
    const int64_t q_len = t1 - t0;
    const uint32_t n_docs = static_cast<uint32_t>(P.n_docs);
    int32_t *counts = S.counts, *touched = S.touched, *hist = S.histogram;
    uint64_t *seen = S.seen;
    int64_t n_touched = 0;
    int32_t top = 0;
    for (int64_t s = 0; s <= q_len; ++s)
        hist[s] = 0;
    int code = OK;
    for (int64_t t = t0; t < t1 && code == OK; ++t) {
        const int32_t tid = P.term_ids[t];
        const int64_t j1 = P.indptr[tid + 1];
        for (int64_t j = P.indptr[tid]; j < j1; ++j) {
            const int64_t d = P.indices[j];
            if (static_cast<uint64_t>(d) >= n_docs) {
                code = POSITION_OUT_OF_RANGE;
                break;
            }
            if (P.mask && !P.mask[d])
                continue;
            uint64_t &word = seen[d >> 6];
            const uint64_t bit = uint64_t(1) << (d & 63);
            int32_t c;
            if (!(word & bit)) {
                word |= bit;
                counts[d] = c = 1;
                touched[n_touched++] = static_cast<int32_t>(d);
            } else {
                c = ++counts[d];
                if (c > q_len) {
                    code = REPEATED_POSITION;  // the histogram and buckets hold q_len + 1 scores
                    break;
                }
                --hist[c - 1];
            }
            ++hist[c];
            if (c > top)
                top = c;
        }
    }
    if (code != OK) {
        for (int64_t i = 0; i < n_touched; ++i)
            seen[touched[i] >> 6] = 0;
        return code;
    }
    int64_t *oi = P.out_ids + q * P.k;
    double *os = P.out_scores + q * P.k;
    for (int32_t i = 0; i < P.k; ++i) {
        oi[i] = -1;
        os[i] = 0.0;
    }
    if (top == 0)
        return OK;

    int32_t threshold = 1;
    int64_t reached = 0;
    for (int32_t s = top; s >= 1; --s) {
        reached += hist[s];
        if (reached >= P.k) {
            threshold = s;
            break;
        }
    }
    uint64_t *selected = S.selected;
    int64_t lo_word = static_cast<int64_t>(S.words), hi_word = -1;
    for (int64_t i = 0; i < n_touched; ++i) {
        const int32_t d = touched[i];
        if (counts[d] >= threshold) {
            const int64_t w = d >> 6;
            selected[w] |= uint64_t(1) << (d & 63);
            lo_word = std::min(lo_word, w);
            hi_word = std::max(hi_word, w);
        }
    }
    int32_t *bucket_head = S.bucket_head, *next_arr = S.next_arr;
    for (int32_t s = 0; s <= top; ++s)
        bucket_head[s] = -1;
    // Downward over the positions, each put in front of its score's list.
    for (int64_t w = hi_word; w >= lo_word; --w) {
        uint64_t bits = selected[w];
        if (!bits)
            continue;
        selected[w] = 0;
        while (bits) {
            const int b = 63 - __builtin_clzll(bits);
            bits &= ~(uint64_t(1) << b);
            const int32_t d = static_cast<int32_t>(w * 64 + b);
            const int32_t c = counts[d];
            next_arr[d] = bucket_head[c];
            bucket_head[c] = d;
        }
    }
    for (int64_t i = 0; i < n_touched; ++i)
        seen[touched[i] >> 6] = 0;
    int32_t filled = 0;
    for (int32_t s = top; s >= threshold && filled < P.k; --s) {
        for (int32_t d = bucket_head[s]; d != -1 && filled < P.k; d = next_arr[d]) {
            oi[filled] = d;
            os[filled] = static_cast<double>(s);
            ++filled;
        }
    }
    return OK;
}

[[noreturn]] void raise_bad(int code, int32_t n_docs) {
    if (code == POSITION_OUT_OF_RANGE)
        raise_format(PyExc_ValueError, "indices holds a position outside 0..n_docs - 1 (n_docs = %d)", n_docs);
    raise_format(PyExc_ValueError, "indices lists a position twice within one term's postings");
}

nb::object batch_hash_search(nb::args args, nb::kwargs kwargs) {
    nb::handle a[9];
    korvex::bind_call("batch_hash_search",
                      {"tokens_flat", "query_offsets", "hash_table", "indptr", "indices", "n_docs", "k", "parallel",
                       "candidates"},
                      7, args, kwargs, a);
    const int32_t n_docs = korvex::to_int32(a[5]);
    const int32_t k = korvex::to_int32(a[6]);
    const bool parallel = a[7].is_valid() ? korvex::truthy(a[7]) : false;
    nb::handle tokens_flat = a[0], query_offsets = a[1], hash_table = a[2], indptr_obj = a[3], indices_obj = a[4];
    nb::handle candidates = a[8].is_valid() ? a[8] : nb::none();

    nb::object np = g_module.attr("np");
    nb::object ndarray = np.attr("ndarray");
    korvex::check_list_arg(tokens_flat, "tokens_flat");
    check_ndarray_arg(query_offsets, ndarray, "query_offsets");
    korvex::check_dict_arg(hash_table, "hash_table");
    check_ndarray_arg(indptr_obj, ndarray, "indptr");
    check_ndarray_arg(indices_obj, ndarray, "indices");

    const Py_ssize_t n_offsets = PyObject_Length(query_offsets.ptr());
    if (n_offsets < 0)
        korvex::raise_current();
    const int64_t n_queries = static_cast<int64_t>(n_offsets) - 1;
    nb::object shape = nb::make_tuple(nb::int_(n_queries), nb::int_(k));
    nb::object out_ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object out_scores = np.attr("zeros")(shape, "dtype"_a = np.attr("float64"));
    nb::object result = nb::make_tuple(out_ids, out_scores);

    if (n_docs <= 0 || k <= 0 || n_queries <= 0 || tokens_flat.is_none() || PyList_GET_SIZE(tokens_flat.ptr()) == 0)
        return result;

    // Resolve tokens to term ids, query by query.
    const std::vector<int64_t> offsets = read_offsets(query_offsets, n_offsets);
    std::vector<int64_t> new_offsets(static_cast<size_t>(n_offsets), 0);
    nb::list resolved;
    int64_t n_resolved = 0;
    PyObject *table = hash_table.ptr();
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t t0 = offsets[static_cast<size_t>(q)], t1 = offsets[static_cast<size_t>(q) + 1];
        if (t0 < t1 && (t0 < 0 || t1 > PyList_GET_SIZE(tokens_flat.ptr())))
            raise_format(PyExc_ValueError,
                         "query_offsets gives query %lld the tokens %lld..%lld, outside tokens_flat (length %zd)",
                         static_cast<long long>(q), static_cast<long long>(t0), static_cast<long long>(t1),
                         PyList_GET_SIZE(tokens_flat.ptr()));
        for (int64_t t = t0; t < t1; ++t) {
            // The lookup may run Python code (__hash__/__eq__) that shrinks the list.
            if (t >= PyList_GET_SIZE(tokens_flat.ptr()))
                raise_format(PyExc_ValueError, "tokens_flat changed size during the call");
            nb::object token = nb::borrow(PyList_GET_ITEM(tokens_flat.ptr(), static_cast<Py_ssize_t>(t)));
            nb::object value;
            if (table == Py_None) {
                value = nb::handle(Py_None).attr("get")(token);  // raises AttributeError
            } else {
                PyObject *v = PyDict_GetItemWithError(table, token.ptr());
                if (!v && PyErr_Occurred())
                    korvex::raise_current();
                value = nb::borrow(v ? v : Py_None);
            }
            if (!value.is_none()) {
                resolved.append(value);
                ++n_resolved;
            }
        }
        new_offsets[static_cast<size_t>(q) + 1] = n_resolved;
    }
    if (n_resolved == 0)
        return result;

    nb::object term_ids_arr = np.attr("asarray")(resolved, "dtype"_a = np.attr("int32"));
    Buffer term_ids = Buffer::of<int32_t>(term_ids_arr, "int32_t", 1);
    if (indptr_obj.is_none() || indices_obj.is_none())
        raise_format(PyExc_TypeError, "%s must be an int64 numpy.ndarray once a query token resolves, not None",
                     indptr_obj.is_none() ? "indptr" : "indices");
    Buffer indptr = Buffer::of<int64_t>(indptr_obj, "const int64_t", 1);
    Buffer indices = Buffer::of<int64_t>(indices_obj, "const int64_t", 1);
    Buffer ids_buf = Buffer::of<int64_t>(out_ids, "int64_t", 2, true);
    Buffer scores_buf = Buffer::of<double>(out_scores, "double", 2, true);

    // Every range the scatter will follow must lie inside the arrays.
    const int32_t *tids = term_ids.data<int32_t>();
    const int64_t *ip = indptr.data<int64_t>();
    const int64_t n_terms = indptr.size() - 1;
    const int64_t n_indices = indices.size();
    for (int64_t t = 0; t < n_resolved; ++t) {
        const int64_t tid = tids[t];
        if (tid < 0 || tid >= n_terms)
            raise_format(PyExc_ValueError, "hash_table maps a token to term id %lld, outside 0..%lld (len(indptr) - 2)",
                         static_cast<long long>(tid), static_cast<long long>(n_terms - 1));
        const int64_t lo = ip[tid], hi = ip[tid + 1];
        if (lo < 0 || lo > hi || hi > n_indices)
            raise_format(PyExc_ValueError,
                         "indptr[%lld:%lld + 2] = [%lld, %lld] is not a range of indices (length %lld)",
                         static_cast<long long>(tid), static_cast<long long>(tid), static_cast<long long>(lo),
                         static_cast<long long>(hi), static_cast<long long>(n_indices));
    }
    int64_t max_q_len = 1;
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t len = new_offsets[static_cast<size_t>(q) + 1] - new_offsets[static_cast<size_t>(q)];
        if (len > max_q_len)
            max_q_len = len;
    }

    std::vector<uint8_t> mask;
    if (!candidates.is_none())
        mask = build_mask(candidates, n_docs);

    Problem P{tids,
              new_offsets.data(),
              ip,
              indices.data<int64_t>(),
              n_docs,
              k,
              candidates.is_none() ? nullptr : mask.data(),
              ids_buf.data<int64_t>(),
              scores_buf.data<double>()};
    const size_t docs = static_cast<size_t>(n_docs);
    const size_t heads = static_cast<size_t>(max_q_len) + 1;

    if (!parallel || n_queries == 1) {
        Scratch scratch(docs, heads);
        if (!scratch.ok())
            raise_format(PyExc_MemoryError, "batch_hash_search: failed to allocate scoring buffers");
        int bad = OK;
        {
            nb::gil_scoped_release unlocked;
            for (int64_t q = 0; q < n_queries && bad == OK; ++q)
                bad = score_and_rank(P, q, scratch);
        }
        if (bad != OK)
            raise_bad(bad, n_docs);
        return result;
    }

    long failed = 0;
    std::atomic<int> bad{OK};
    {
        nb::gil_scoped_release unlocked;
#pragma omp parallel reduction(+ : failed)
        {
            // One scratch set per thread, made when the thread takes its first query
            // (a thread left without a query allocates nothing) and reused after that.
            std::unique_ptr<Scratch> scratch;
#pragma omp for schedule(dynamic, 1)
            for (int64_t q = 0; q < n_queries; ++q) {
                if (!scratch)
                    scratch.reset(new (std::nothrow) Scratch(docs, heads));
                if (!scratch || !scratch->ok()) {
                    failed += 1;
                    continue;
                }
                if (bad.load(std::memory_order_relaxed) != OK)
                    continue;
                const int code = score_and_rank(P, q, *scratch);
                if (code != OK) {
                    int expected = OK;
                    bad.compare_exchange_strong(expected, code);
                    scratch->wipe();
                }
            }
        }
    }
    if (failed != 0)
        raise_format(PyExc_MemoryError, "batch_hash_search: failed to allocate per-thread scoring buffers");
    if (bad.load() != OK)
        raise_bad(bad.load(), n_docs);
    return result;
}

}  // namespace

NB_MODULE(posting_search, m) {
    korvex::init_module(m);
    g_module = m;
    m.doc() = "Term-presence scoring of tokenised queries over CSR postings, ranked by counting sort.";
    m.attr("np") = nb::module_::import_("numpy");
    korvex::require_numpy();
    m.def("batch_hash_search", &batch_hash_search,
          nb::sig("def batch_hash_search(tokens_flat: list, query_offsets: numpy.ndarray, hash_table: dict, "
                  "indptr: numpy.ndarray, indices: numpy.ndarray, n_docs: int, k: int, parallel: object = False, "
                  "candidates: object = None) -> tuple[numpy.ndarray, numpy.ndarray]"),
          "Score each query's resolved tokens against CSR postings and return its top k.\n\n"
          "Query q owns tokens_flat[query_offsets[q]:query_offsets[q+1]]; each token is looked up\n"
          "in hash_table (token -> term id) and every occurrence that resolves adds one to each\n"
          "document in that term's postings indices[indptr[t]:indptr[t+1]]. Rows come back best\n"
          "first (score descending, position ascending), restricted to `candidates` when given,\n"
          "with -1 / 0.0 in empty slots. With `parallel` true a batch of two or more queries is\n"
          "scored one query per OpenMP thread. Inconsistent postings raise ValueError.");
}
