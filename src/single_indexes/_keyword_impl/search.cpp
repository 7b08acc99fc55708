// Search of the hash-match index: queries are resolved to the vocabulary's term
// ids and scored by the kernel with the interpreter lock released, one query
// after another or on a thread team; `search` turns the rows into records.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/frozen.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/records.hpp"
#include "korvex/threads.hpp"

namespace keyword_impl {

using namespace nb::literals;
using korvex::raise_format;

namespace {

// Appends the ids of the query's distinct known terms, in first-occurrence order.
// Reads the vocabulary only, so several threads may resolve queries at once.
void resolve_text(const HashMatchCore &s, const kw::TextRef &ref, std::vector<int32_t> &out) {
    kw::TermTable local;  // query-local: searching never adds terms to the index
    std::vector<int32_t> last_doc, terms;
    std::string scratch;
    kw::scan_into_table(ref, 0, local, last_doc, terms, scratch, s.stopwords, s.use_stopwords);
    std::string key;
    for (int32_t l : terms) {
        key.assign(local.key(l));
        auto it = s.vocab.find(key);
        if (it != s.vocab.end())
            out.push_back(it->second);
    }
}

// The storage of one query of a batch (length -1 for None, which matches nothing).
kw::TextRef query_ref(nb::handle query) {
    if (query.is_none()) {
        kw::TextRef none;
        none.length = -1;
        return none;
    }
    if (!PyUnicode_Check(query.ptr()))
        raise_format(PyExc_TypeError, "queries must be str, got %.200s", py_type_name(query));
    return text_ref(query);
}

// Per-thread scratch of one search call, freed on every path.
struct ScratchSet {
    std::vector<kw::ScoreScratch> slots;
    ~ScratchSet() {
        for (auto &sc : slots) {
            std::free(sc.count);
            std::free(sc.touched);
            std::free(sc.heap_c);
            std::free(sc.heap_d);
        }
    }
};

struct SearchingFlag {
    HashMatchCore &s;
    explicit SearchingFlag(HashMatchCore &core) : s(core) { ++s.searching; }
    ~SearchingFlag() { --s.searching; }
};

nb::list as_query_list(nb::handle queries) {
    if (PyUnicode_Check(queries.ptr())) {
        nb::list one;
        one.append(queries);
        return one;
    }
    PyObject *l = PySequence_List(queries.ptr());
    if (!l)
        korvex::raise_current();
    return nb::steal<nb::list>(l);
}

// The candidate bits of a call: set at every position in range. False when no
// candidate is in range (every row then stays unmatched).
bool fill_mask(const HashMatchCore &s, nb::module_ &np, nb::handle candidates, std::vector<uint64_t> &bits) {
    nb::object flat =
        np.attr("ascontiguousarray")(np.attr("asarray")(candidates, "dtype"_a = np.attr("int64")).attr("ravel")());
    korvex::Buffer cand = korvex::Buffer::of<int64_t>(flat, "const int64_t", 1);
    const int64_t *c = cand.data<int64_t>();
    const int64_t nc = cand.size();
    bits.assign(static_cast<size_t>((s.n_docs + 63) / 64), 0);
    bool any = false;
    for (int64_t j = 0; j < nc; ++j) {
        if (c[j] >= 0 && c[j] < s.n_docs) {
            bits[static_cast<size_t>(c[j] >> 6)] |= uint64_t(1) << (c[j] & 63);
            any = true;
        }
    }
    return any;
}

// Whether the bits name all n positions.
bool every_position(const std::vector<uint64_t> &bits, int64_t n) {
    int64_t set = 0;
    for (uint64_t w : bits)
        set += __builtin_popcountll(w);
    return set == n;
}

// One scratch set per thread, allocated before any query is scored. Without
// `zeroed` the count arrays are left for their threads to clear in parallel.
void allocate_scratch(ScratchSet &scratch, int T, int64_t n_docs, int64_t touched_len, int32_t cap,
                      bool zeroed = true) {
    bool failed = false;
    try {
        scratch.slots.resize(static_cast<size_t>(T));
    } catch (const std::bad_alloc &) {
        failed = true;
    }
    for (int t = 0; t < T && !failed; ++t) {
        kw::ScoreScratch &sc = scratch.slots[t];
        const size_t count_bytes = static_cast<size_t>(n_docs) * sizeof(int32_t);
        sc.count = static_cast<int32_t *>(zeroed ? std::calloc(count_bytes, 1) : std::malloc(count_bytes));
        sc.touched = static_cast<int32_t *>(std::malloc(static_cast<size_t>(touched_len) * sizeof(int32_t)));
        sc.heap_c = static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap) * sizeof(int32_t)));
        sc.heap_d = static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap) * sizeof(int32_t)));
        failed = !sc.count || !sc.touched || !sc.heap_c || !sc.heap_d;
    }
    if (failed)
        raise_format(PyExc_MemoryError, "search_raw: failed to allocate per-thread scoring buffers");
}

// Candidates converted before the index is read: their __array__ or __index__
// may run Python code that writes to this index. A conversion error is still
// reported where the mask is built.
struct Candidates {
    nb::handle given;
    nb::object flat;
    std::exception_ptr error;
};

Candidates convert_candidates(nb::module_ &np, nb::handle candidates) {
    Candidates c;
    c.given = candidates;
    if (korvex::is_frozen_positions(candidates)) {
        c.flat = nb::borrow(candidates);  // already what the conversion makes, and runs no code of the caller's
    } else if (!candidates.is_none()) {
        try {
            c.flat = np.attr("ascontiguousarray")(
                np.attr("asarray")(candidates, "dtype"_a = np.attr("int64")).attr("ravel")());
        } catch (...) {
            c.error = std::current_exception();
        }
    }
    return c;
}

// The candidate mask of a call, kept for a frozen candidates array (a filter's
// answer) while that array lives, so repeated filters build it once.
std::shared_ptr<const kw::CandidateBits> candidate_mask(HashMatchCore &s, nb::module_ &np, const Candidates &cand) {
    return korvex::derived(s.candidate_masks, cand.given, s.n_docs, [&](bool frozen) {
        auto made = std::make_shared<kw::CandidateBits>();
        made->any = fill_mask(s, np, cand.flat, made->bits);
        made->all = frozen && every_position(made->bits, s.n_docs);
        return made;
    });
}

// The output rows of one call, -1 / 0.0 until a query fills its row.
struct Rows {
    korvex::Buffer ids, scores;
    Rows(nb::handle id_arr, nb::handle score_arr, int64_t n, int32_t k)
        : ids(korvex::Buffer::result_of<int64_t>(id_arr, "int64_t", {n, k})),
          scores(korvex::Buffer::result_of<double>(score_arr, "double", {n, k})) {}
    int64_t *id_rows() const { return ids.data<int64_t>(); }
    double *score_rows() const { return scores.data<double>(); }
};

// Queries one after another on the calling thread: resolved with the lock held,
// scored without it.
void search_serial(HashMatchCore &s, nb::module_ &np, const std::vector<kw::TextRef> &refs, const Candidates &cand,
                   int32_t k, nb::handle ids, nb::handle scores) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(refs.size());
    const int64_t *tptr = s.term_indptr.data();
    const int32_t *tidx = s.term_indices.data();
    std::vector<int32_t> terms;
    std::vector<int64_t> offsets(static_cast<size_t>(n) + 1, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (refs[i].length >= 0)
            resolve_text(s, refs[i], terms);
        offsets[i + 1] = static_cast<int64_t>(terms.size());
    }
    if (terms.empty())
        return;
    std::shared_ptr<const kw::CandidateBits> mask;
    if (cand.error)
        std::rethrow_exception(cand.error);
    if (!cand.given.is_none()) {
        mask = candidate_mask(s, np, cand);
        if (!mask->any)
            return;
    }
    const int64_t work_bound = kw::work_bound(terms.data(), offsets.data(), n, tptr, s.n_docs);
    if (work_bound == 0)
        return;
    const int32_t cap = static_cast<int32_t>(std::min<int64_t>(k, work_bound));
    ScratchSet scratch;
    allocate_scratch(scratch, 1, s.n_docs, work_bound, cap);
    Rows out(ids, scores, n, k);
    int64_t *id_rows = out.id_rows();
    double *score_rows = out.score_rows();
    const uint64_t *mask_ptr = mask ? mask->restriction() : nullptr;
    {
        SearchingFlag flag(s);
        korvex::GilRelease release;
        for (Py_ssize_t i = 0; i < n; ++i)
            kw::score_query(terms.data(), offsets[i], offsets[i + 1], tptr, tidx, k, cap, scratch.slots[0],
                            id_rows + i * k, score_rows + i * k, mask_ptr);
    }
}

// The candidate mask of a team search. A conversion or mask error is kept, to be
// reported only if some query has terms; `no_candidates` when none is in range.
void team_mask(HashMatchCore &s, nb::module_ &np, const Candidates &cand,
               std::shared_ptr<const kw::CandidateBits> &mask, std::exception_ptr &mask_error,
               bool &no_candidates) {
    if (!cand.given.is_none()) {
        try {
            if (cand.error)
                std::rethrow_exception(cand.error);
            mask = candidate_mask(s, np, cand);
            no_candidates = !mask->any;
        } catch (...) {
            mask_error = std::current_exception();  // reported only if some query has terms
        }
    }
}

// A batch on a thread team: one parallel region resolves the queries (the
// vocabulary lookups are bound by memory latency, so they belong on the team,
// not on the caller's thread) and then scores them. The scratch is allocated
// before the region; its touched list is sized for the largest possible query,
// and untouched pages of it are never backed by memory.
void search_team(HashMatchCore &s, nb::module_ &np, const std::vector<kw::TextRef> &refs, const Candidates &cand,
                 int32_t k, int T, nb::handle ids, nb::handle scores) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(refs.size());
    const int64_t *tptr = s.term_indptr.data();
    const int32_t *tidx = s.term_indices.data();
    std::shared_ptr<const kw::CandidateBits> mask;
    std::exception_ptr mask_error;
    bool no_candidates = false;
    team_mask(s, np, cand, mask, mask_error, no_candidates);
    const bool score = !no_candidates && !mask_error;
    const int32_t cap = static_cast<int32_t>(std::min<int64_t>(k, s.n_docs));
    ScratchSet scratch;
    if (score)
        allocate_scratch(scratch, T, s.n_docs, s.n_docs, cap, false);
    Rows out(ids, scores, n, k);
    int64_t *id_rows = out.id_rows();
    double *score_rows = out.score_rows();
    const uint64_t *mask_ptr = mask ? mask->restriction() : nullptr;
    const kw::ScoreScratch *slots = scratch.slots.data();
    std::vector<std::vector<int32_t>> per_query(static_cast<size_t>(n));
    std::atomic<int> out_of_memory{0};
    {
        SearchingFlag flag(s);
        korvex::GilRelease release;
#pragma omp parallel num_threads(T)
        {
#pragma omp for schedule(dynamic, 8)
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (refs[i].length < 0)
                    continue;
                try {
                    resolve_text(s, refs[i], per_query[i]);
                } catch (...) {
                    out_of_memory.store(1);
                }
            }
            // The loop's closing barrier makes the flag the same for every thread.
            if (score && !out_of_memory.load()) {
                const kw::ScoreScratch &sc = slots[omp_get_thread_num()];
                std::memset(sc.count, 0, static_cast<size_t>(s.n_docs) * sizeof(int32_t));
#pragma omp for schedule(dynamic, 1)
                for (Py_ssize_t i = 0; i < n; ++i)
                    kw::score_query(per_query[i].data(), 0, static_cast<int64_t>(per_query[i].size()), tptr, tidx,
                                    k, cap, sc, id_rows + i * k, score_rows + i * k, mask_ptr);
            }
        }
    }
    if (out_of_memory.load())
        raise_format(PyExc_MemoryError, "failed to allocate memory while resolving the queries");
    bool any_terms = false;
    for (const auto &q : per_query)
        any_terms = any_terms || !q.empty();
    if (any_terms && mask_error)
        std::rethrow_exception(mask_error);
}

// The (ids, scores) of every query, from one search_raw call or, when the batch
// width is below the number of queries, from one call per slice of the batch.
std::pair<nb::object, nb::object> raw_rows(nb::handle search_raw_fn, nb::list batch, int32_t k, nb::handle parallel,
                                           nb::handle candidates, int64_t width) {
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    nb::object ids, scores;
    if (width < n) {
        nb::module_ np = nb::borrow<nb::module_>(G("np"));
        nb::object shape = nb::make_tuple(n, k);
        ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
        scores = np.attr("full")(shape, 0.0, "dtype"_a = np.attr("float64"));
        for (int64_t start = 0; start < n; start += width) {
            const int64_t end = std::min<int64_t>(start + width, n);
            nb::object chunk = nb::steal(PyList_GetSlice(batch.ptr(), start, end));
            if (!chunk.is_valid())
                korvex::raise_current();
            auto part = korvex::unpack(search_raw_fn(chunk, k, "parallel"_a = parallel, "candidates"_a = candidates), 2);
            nb::object rows = nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(end).ptr(), nullptr));
            if (!rows.is_valid())
                korvex::raise_current();
            ids[rows] = part[0];
            scores[rows] = part[1];
        }
    } else {
        auto pair = korvex::unpack(search_raw_fn(batch, k, "parallel"_a = parallel, "candidates"_a = candidates), 2);
        ids = pair[0];
        scores = pair[1];
    }
    return {ids, scores};
}

// One list of SearchResult records per row, each ending at the first empty slot.
nb::list records_of(HashMatchCore &s, nb::handle ids, nb::handle scores, int32_t k) {
    nb::module_ np = nb::borrow<nb::module_>(G("np"));
    nb::object id_arr = np.attr("ascontiguousarray")(ids, "dtype"_a = np.attr("int64"));
    nb::object score_arr = np.attr("ascontiguousarray")(scores, "dtype"_a = np.attr("float64"));
    korvex::Buffer ib = korvex::Buffer::of<int64_t>(id_arr, "const int64_t", 2);
    korvex::Buffer sb = korvex::Buffer::of<double>(score_arr, "const double", 2);
    const int64_t rows = ib.shape(0);
    const int64_t cols = std::min<int64_t>(std::min<int64_t>(ib.shape(1), sb.shape(1)), k);
    if (sb.shape(0) < rows)
        raise_format(PyExc_ValueError, "search_raw returned id and score arrays of different shapes");
    const int64_t *ip = ib.data<int64_t>();
    const double *sp = sb.data<double>();
    const int64_t icols = ib.shape(1), scols = sb.shape(1);

    korvex::RecordMaker records(G("SearchResult"), ids_list(s));
    return records.rows(ip, icols, sp, scols, rows, cols);
}

}  // namespace

// ---------------------------------------------------------------------------
// Search

nb::tuple search_raw(HashMatchCore &s, nb::handle queries, nb::handle k_obj, nb::handle parallel,
                     nb::handle candidates) {
    const int32_t k = k_of(k_obj);
    const bool par = korvex::truthy(parallel);
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() or fit() before search().");
    nb::list batch = as_query_list(queries);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    nb::module_ np = nb::borrow<nb::module_>(G("np"));
    nb::object shape = nb::make_tuple(n, k);
    nb::object ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("full")(shape, 0.0, "dtype"_a = np.attr("float64"));
    nb::tuple result = nb::make_tuple(ids, scores);
    if (n == 0 || k <= 0 || s.n_docs == 0)
        return result;
    const Candidates cand = convert_candidates(np, candidates);
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() or fit() before search().");
    if (s.n_docs == 0)
        return result;

    const int max_threads = korvex::omp_max_threads();
    const int T = (!par || n == 1 || max_threads < 2) ? 1 : static_cast<int>(std::min<int64_t>(n, max_threads));

    // Queries are checked in order first, so the first bad one is the one reported.
    // `batch` is the call's own list: the texts stay alive while they are read.
    std::vector<kw::TextRef> refs(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        refs[i] = query_ref(PyList_GET_ITEM(batch.ptr(), i));
    if (T == 1)
        search_serial(s, np, refs, cand, k, ids, scores);
    else
        search_team(s, np, refs, cand, k, T, ids, scores);
    return result;
}

nb::object search(HashMatchCore &s, nb::handle query, nb::handle k_obj, nb::handle parallel, nb::handle batch_size,
                  nb::handle candidates) {
    const int32_t k = k_of(k_obj);
    const bool par = korvex::truthy(parallel);
    const bool single = PyUnicode_Check(query.ptr());
    nb::list batch = as_query_list(query);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    if (!s.is_trained) {
        if (single)
            return nb::list();
        nb::list out;
        for (Py_ssize_t i = 0; i < n; ++i)
            out.append(nb::list());
        return out;
    }
    nb::object threads = G("resolve_num_threads")(nb::bool_(par), n);
    nb::object width_obj = G("resolve_batch_size")(n, nb::int_(static_cast<int64_t>(k) * 32),
                                                          "batch_size"_a = batch_size, "num_threads"_a = threads);
    const int64_t width = korvex::to_index(width_obj);
    nb::object self = korvex::self_of(s);
    nb::object search_raw_fn = self.attr("search_raw");
    auto [ids, scores] = raw_rows(search_raw_fn, batch, k, parallel, candidates, width);
    nb::list out = records_of(s, ids, scores, k);
    if (single)
        return out.size() > 0 ? nb::object(out[0]) : nb::object(nb::list());
    return out;
}

}  // namespace keyword_impl
