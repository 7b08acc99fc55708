// Term-presence scoring over CSR postings with a counting-sort top-k.
//
// Token strings are resolved to term ids with the interpreter lock held; the
// scatter into per-document counters and the bucket ranking run without it.
// Every offset, term id and position the kernel will follow is checked first
// (or, for positions, as they are read) so inconsistent arrays raise ValueError
// instead of reading or writing outside an array.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/globals.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/frozen.hpp"
#include "korvex/pyobj.hpp"
#include "scoring.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;
using namespace korvex::posting_search;

namespace {

// Bound to the module during its init; every numpy access below goes through G("np"), which
// reaches the numpy module that the init stores as the module's np attribute.
korvex::ModuleGlobals G;

// None passes untouched so optional arrays can be left out. A negative result from
// PyObject_IsInstance means a Python error is already set, so it is raised rather than read as
// "not an instance".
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

// Accepts anything with __index__ (Python ints, numpy integer scalars) and rejects floats with
// TypeError. Because -1 is also PyLong_AsLongLong's error value, PyErr_Occurred tells a real -1
// from an overflow.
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
    // True only while a buffer is held and must be released; every early return that gives up on
    // the buffer clears it first.
    bool held = false;
    char fmt = 0;
    bool is_signed = true;

    // PyBUF_RECORDS_RO asks for format and strides, so strided slices are accepted read-only.
    // Failing to export a buffer is not an error: the exception is cleared and the caller walks
    // the object generically.
    explicit IntView(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        held = true;
        bool native = true;
        // A null format means unsigned bytes. Exactly one native-order code from bBhHiIlLqQ is
        // accepted, so "<q" passes as 'q', while "2q" or "d" send the object to the generic walk.
        const char *f = korvex::skip_byte_order(view.format ? view.format : "B", native);
        // Another byte order is left to the generic walk, which converts it.
        if (!native || view.ndim != 1 || !f[0] || f[1] || !std::strchr("bBhHiIlLqQ", f[0])) {
            PyBuffer_Release(&view);
            held = false;
            return;
        }
        fmt = f[0];
        // Lowercase codes are the signed ones, so 'q' reads as int64 and 'Q' as uint64.
        is_signed = (fmt >= 'a' && fmt <= 'z');
    }
    ~IntView() {
        if (held)
            PyBuffer_Release(&view);
    }
    // Meaningful only while held, since the shape comes from the view.
    int64_t size() const { return static_cast<int64_t>(view.shape[0]); }
    // False when the value does not fit a signed 64-bit integer.
    bool get(int64_t i, int64_t &out) const {
        // The stride may be negative or larger than the item size (views and slices), so each
        // address is computed per element; memcpy avoids unaligned reads.
        const char *p = static_cast<const char *>(view.buf) + i * view.strides[0];
        if (is_signed) {
            switch (view.itemsize) {
            case 1: { int8_t v; std::memcpy(&v, p, 1); out = v; return true; }
            case 2: { int16_t v; std::memcpy(&v, p, 2); out = v; return true; }
            case 4: { int32_t v; std::memcpy(&v, p, 4); out = v; return true; }
            // The default branch takes itemsize 8, the only size left among the accepted codes.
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
            // Only an unsigned 64-bit element can exceed int64. For example, 2^63 returns false,
            // and the caller raises OverflowError.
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
    // Positions outside 0..n_docs-1 are skipped rather than rejected, and duplicates set the same
    // byte. With n_docs 4, candidates [1, 1, 7, -2] give the mask [0, 1, 0, 0].
    std::vector<uint8_t> mask(static_cast<size_t>(n_docs), 0);
    // asarray lets lists and other sequences share the buffer path. A 0-d result is rejected
    // because it has no length to walk.
    nb::object arr = G("np").attr("asarray")(candidates);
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

// The mask of `candidates`, kept for a frozen array (a filter's answer) while
// that array lives, so repeated filters build it once.
std::shared_ptr<const korvex::PositionMask> candidate_mask(nb::handle candidates, int32_t n_docs) {
    static auto *memo = new korvex::FrozenMemo<korvex::PositionMask>(32);  // lives as long as the module, shared by every index
    return korvex::derived(*memo, candidates, n_docs, [&](bool frozen) {
        auto made = std::make_shared<korvex::PositionMask>();
        made->bytes = build_mask(candidates, n_docs);
        // The all flag is set only for a frozen array whose every byte is set; a mask made for a
        // non-frozen array never claims it.
        made->all = frozen && korvex::every_byte_set(made->bytes);
        return made;
    });
}

// Called only with a non-OK code from scoring; any code other than POSITION_OUT_OF_RANGE is
// reported as a repeated position.
[[noreturn]] void raise_bad(int code, int32_t n_docs) {
    if (code == POSITION_OUT_OF_RANGE)
        raise_format(PyExc_ValueError, "indices holds a position outside 0..n_docs - 1 (n_docs = %d)", n_docs);
    raise_format(PyExc_ValueError, "indices lists a position twice within one term's postings");
}

// The arguments of one call, bound and converted in the order the signature gives.
struct Call {
    // Borrowed handles into the call's args and kwargs, which stay alive for the whole of
    // batch_hash_search.
    nb::handle tokens_flat, query_offsets, hash_table, indptr, indices, candidates;
    int32_t n_docs = 0, k = 0;
    bool parallel = false;
};

Call bind_arguments(nb::args args, nb::kwargs kwargs) {
    nb::handle a[9];
    // The first seven names are required. parallel and candidates may be absent, which leaves
    // invalid handles in a[7] and a[8]; the lines below test for this.
    korvex::bind_call("batch_hash_search",
                      {"tokens_flat", "query_offsets", "hash_table", "indptr", "indices", "n_docs", "k", "parallel",
                       "candidates"},
                      7, args, kwargs, a);
    Call c;
    c.n_docs = korvex::to_int32(a[5]);
    c.k = korvex::to_int32(a[6]);
    // An absent parallel means serial scoring.
    c.parallel = a[7].is_valid() ? korvex::truthy(a[7]) : false;
    c.tokens_flat = a[0];
    c.query_offsets = a[1];
    c.hash_table = a[2];
    c.indptr = a[3];
    c.indices = a[4];
    // An absent candidates becomes None, so later code tests a single condition.
    c.candidates = a[8].is_valid() ? a[8] : nb::none();
    return c;
}

// The later unchecked PyList_GET_SIZE and PyDict_GetItemWithError calls rely on these checks
// having passed first.
void check_argument_types(const Call &c, nb::handle ndarray) {
    korvex::check_list_arg(c.tokens_flat, "tokens_flat");
    check_ndarray_arg(c.query_offsets, ndarray, "query_offsets");
    korvex::check_dict_arg(c.hash_table, "hash_table");
    check_ndarray_arg(c.indptr, ndarray, "indptr");
    check_ndarray_arg(c.indices, ndarray, "indices");
}

// The tokens of every query that the table maps to a term id, and where each
// query's ids start and end among them.
struct Resolved {
    nb::list term_ids;
    // Query q's ids are term_ids[offsets[q]:offsets[q+1]]. The vector has n_offsets entries and
    // offsets[0] stays 0.
    std::vector<int64_t> offsets;
    int64_t count = 0;
};

// Example: query_offsets [0, 3, 3, 5], tokens a b c d e, and a table mapping a to 4, c to 2 and e
// to 9. Query 0 keeps 4 and 2, query 1 is empty, and query 2 drops d and keeps 9. The result is
// term_ids [4, 2, 9] with offsets [0, 2, 2, 3].
Resolved resolve_terms(const Call &c, Py_ssize_t n_offsets) {
    const int64_t n_queries = static_cast<int64_t>(n_offsets) - 1;
    const std::vector<int64_t> offsets = read_offsets(c.query_offsets, n_offsets);
    Resolved r;
    r.offsets.assign(static_cast<size_t>(n_offsets), 0);
    PyObject *table = c.hash_table.ptr();
    PyObject *tokens = c.tokens_flat.ptr();
    for (int64_t q = 0; q < n_queries; ++q) {
        // Ranges with t0 >= t1 are not checked and simply give an empty query; for example,
        // offsets 5 then 3 resolve nothing.
        const int64_t t0 = offsets[static_cast<size_t>(q)], t1 = offsets[static_cast<size_t>(q) + 1];
        if (t0 < t1 && (t0 < 0 || t1 > PyList_GET_SIZE(tokens)))
            raise_format(PyExc_ValueError,
                         "query_offsets gives query %lld the tokens %lld..%lld, outside tokens_flat (length %zd)",
                         static_cast<long long>(q), static_cast<long long>(t0), static_cast<long long>(t1),
                         PyList_GET_SIZE(tokens));
        for (int64_t t = t0; t < t1; ++t) {
            // The lookup may run Python code (__hash__/__eq__) that shrinks the list.
            if (t >= PyList_GET_SIZE(tokens))
                raise_format(PyExc_ValueError, "tokens_flat changed size during the call");
            // The borrowed reference keeps the token alive even if Python code run by the lookup
            // removes it from the list.
            nb::object token = nb::borrow(PyList_GET_ITEM(tokens, static_cast<Py_ssize_t>(t)));
            nb::object value;
            if (table == Py_None) {
                value = nb::handle(Py_None).attr("get")(token);  // raises AttributeError
            } else {
                PyObject *v = PyDict_GetItemWithError(table, token.ptr());
                if (!v && PyErr_Occurred())
                    korvex::raise_current();
                value = nb::borrow(v ? v : Py_None);
            }
            // Tokens missing from the table, or mapped to None, are dropped, so a query's length
            // counts only resolved tokens. The values are not type-checked until the int32
            // conversion.
            if (!value.is_none()) {
                r.term_ids.append(value);
                ++r.count;
            }
        }
        // Written after every query, even an empty one, so offsets never decrease.
        r.offsets[static_cast<size_t>(q) + 1] = r.count;
    }
    return r;
}

// The postings range of every resolved term, each checked to lie inside `indices`.
// The scatter follows this copy, never `indptr` itself: once the lock is released
// another thread may rewrite the caller's array.
std::vector<TermRange> term_ranges(const int32_t *tids, int64_t n_resolved, const Buffer &indptr,
                                   const Buffer &indices) {
    // indptr has n_terms + 1 entries, so ip[tid + 1] is readable once tid < n_terms.
    const int64_t *ip = indptr.data<int64_t>();
    const int64_t n_terms = indptr.size() - 1;
    const int64_t n_indices = indices.size();
    std::vector<TermRange> ranges(static_cast<size_t>(n_resolved));
    for (int64_t t = 0; t < n_resolved; ++t) {
        const int64_t tid = tids[t];
        // For example, an indptr of length 5 gives n_terms 4 and accepts term ids 0..3.
        if (tid < 0 || tid >= n_terms)
            raise_format(PyExc_ValueError, "hash_table maps a token to term id %lld, outside 0..%lld (len(indptr) - 2)",
                         static_cast<long long>(tid), static_cast<long long>(n_terms - 1));
        const int64_t lo = ip[tid], hi = ip[tid + 1];
        // lo <= hi <= n_indices keeps every j in [lo, hi) inside indices. With indptr [0, 2, 2, 5]
        // and an indices array of length 4, term 2 is rejected (hi is 5).
        if (lo < 0 || lo > hi || hi > n_indices)
            raise_format(PyExc_ValueError,
                         "indptr[%lld:%lld + 2] = [%lld, %lld] is not a range of indices (length %lld)",
                         static_cast<long long>(tid), static_cast<long long>(tid), static_cast<long long>(lo),
                         static_cast<long long>(hi), static_cast<long long>(n_indices));
        ranges[static_cast<size_t>(t)] = TermRange{lo, hi};
    }
    return ranges;
}

// Starts at 1, so the bucket count is at least 2 even when every query is short. Example: offsets
// [0, 2, 2, 3] give lengths 2, 0 and 1, so the result is 2.
int64_t longest_query(const std::vector<int64_t> &offsets, int64_t n_queries) {
    int64_t max_q_len = 1;
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t len = offsets[static_cast<size_t>(q) + 1] - offsets[static_cast<size_t>(q)];
        if (len > max_q_len)
            max_q_len = len;
    }
    return max_q_len;
}

// Scores every query into the output rows with the interpreter lock released.
void run_scoring(const Problem &P, int64_t n_queries, bool parallel, size_t docs, size_t heads) {
    // A single query gains nothing from threads. Scratch is allocated before the lock is released,
    // so a MemoryError is raised with the lock held.
    if (!parallel || n_queries == 1) {
        Scratch scratch(docs, heads);
        if (!scratch.ok())
            raise_format(PyExc_MemoryError, "batch_hash_search: failed to allocate scoring buffers");
        int bad = OK;
        {
            korvex::GilRelease unlocked;
            // The lock is taken back when unlocked leaves scope, before raise_bad builds a Python
            // exception.
            bad = rank_serial(P, n_queries, scratch);
        }
        if (bad != OK)
            raise_bad(bad, P.n_docs);
        return;
    }
    // Collects the per-thread allocation failures and any bad-input code. Both are turned into
    // exceptions only after the lock is held again.
    ParallelOutcome outcome;
    {
        korvex::GilRelease unlocked;
        outcome = rank_parallel(P, n_queries, docs, heads);
    }
    if (outcome.failed != 0)
        raise_format(PyExc_MemoryError, "batch_hash_search: failed to allocate per-thread scoring buffers");
    if (outcome.bad != OK)
        raise_bad(outcome.bad, P.n_docs);
}

nb::object batch_hash_search(nb::args args, nb::kwargs kwargs) {
    const Call c = bind_arguments(args, kwargs);
    nb::object np = G("np");
    check_argument_types(c, np.attr("ndarray"));

    const Py_ssize_t n_offsets = PyObject_Length(c.query_offsets.ptr());
    if (n_offsets < 0)
        korvex::raise_current();
    const int64_t n_queries = static_cast<int64_t>(n_offsets) - 1;
    // The outputs are made before any early return, so every return has shape (n_queries, k),
    // filled with -1 ids and 0.0 scores.
    nb::object shape = nb::make_tuple(nb::int_(n_queries), nb::int_(c.k));
    nb::object out_ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object out_scores = np.attr("zeros")(shape, "dtype"_a = np.attr("float64"));
    nb::object result = nb::make_tuple(out_ids, out_scores);

    // The None test on tokens_flat must precede PyList_GET_SIZE, which does no checking of its
    // own.
    if (c.n_docs <= 0 || c.k <= 0 || n_queries <= 0 || c.tokens_flat.is_none() ||
        PyList_GET_SIZE(c.tokens_flat.ptr()) == 0)
        return result;

    Resolved resolved = resolve_terms(c, n_offsets);
    if (resolved.count == 0)
        return result;

    // Runs with the lock held, so any value numpy cannot turn into int32 raises here, before any
    // kernel work.
    nb::object term_ids_arr = np.attr("asarray")(resolved.term_ids, "dtype"_a = np.attr("int32"));
    Buffer term_ids = Buffer::of<int32_t>(term_ids_arr, "int32_t", 1);
    // None postings are tolerated until now, so a batch in which no token resolves needs no
    // postings at all.
    if (c.indptr.is_none() || c.indices.is_none())
        raise_format(PyExc_TypeError, "%s must be an int64 numpy.ndarray once a query token resolves, not None",
                     c.indptr.is_none() ? "indptr" : "indices");
    Buffer indptr = Buffer::of<int64_t>(c.indptr, "const int64_t", 1);
    Buffer indices = Buffer::of<int64_t>(c.indices, "const int64_t", 1);
    Buffer ids_buf = Buffer::result_of<int64_t>(out_ids, "int64_t", {n_queries, c.k});
    Buffer scores_buf = Buffer::result_of<double>(out_scores, "double", {n_queries, c.k});
    // Scoring indexes term ids by the resolved offsets, so the array must hold exactly
    // resolved.count entries.
    if (term_ids.size() != resolved.count)
        raise_format(PyExc_RuntimeError, "the term id array has %lld entries, expected %lld",
                     static_cast<long long>(term_ids.size()), static_cast<long long>(resolved.count));
    // The ranges are validated and copied while the lock is still held.
    const std::vector<TermRange> ranges = term_ranges(term_ids.data<int32_t>(), resolved.count, indptr, indices);
    // Uses the resolved offsets, so the buckets fit the longest resolved query rather than the
    // longest token list.
    const int64_t max_q_len = longest_query(resolved.offsets, n_queries);

    // The shared_ptr keeps the mask alive through scoring, even if the memo drops its entry
    // meanwhile.
    std::shared_ptr<const korvex::PositionMask> mask;
    if (!c.candidates.is_none())
        mask = candidate_mask(c.candidates, c.n_docs);

    // Problem only points into ranges, resolved.offsets, mask and the buffers; all of them are
    // locals that outlive run_scoring.
    Problem P{ranges.data(),
              resolved.offsets.data(),
              indices.data<int64_t>(),
              c.n_docs,
              c.k,
              mask ? mask->restriction() : nullptr,
              ids_buf.data<int64_t>(),
              scores_buf.data<double>()};
    // A query of length L can score 0..L, hence max_q_len + 1 buckets.
    run_scoring(P, n_queries, c.parallel, static_cast<size_t>(c.n_docs), static_cast<size_t>(max_q_len) + 1);
    return result;
}

}  // namespace

NB_MODULE(posting_search, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    G.bind(m);
    m.doc() = "Term-presence scoring of tokenised queries over CSR postings, ranked by counting sort.";
    // Stored as a module attribute so that G("np") finds it at call time.
    m.attr("np") = korvex::import_module("numpy");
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
    korvex::account_calls(m);  // last: every function and method is defined
}
