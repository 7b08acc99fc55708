// Exact rerank kernels of the quantised vector index: per query, the k nearest
// candidate code rows by squared L2 distance over uint8 codes.
//
// Arguments are converted and checked with the interpreter lock held, scratch is
// allocated before the lock is released, and the OpenMP region itself cannot fail.
// Candidate ids and shard offsets stay in the caller's arrays, which another thread
// may rewrite during the scan: each is read once and range-checked where it is used.
#include <nanobind/nanobind.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/globals.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/l2u8.hpp"
#include "korvex/pyobj.hpp"
#include "topk.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// Lookups of this module's attributes by name: new_int32 reads "np" and resolve_threads reads
// "_resolve_num_threads", both set in NB_MODULE below.
korvex::ModuleGlobals G;

// Largest int32. Row and slot counts above it are rejected because ids, distances and outputs are
// all int32.
constexpr int64_t INT32_LIMIT = 2147483647;

// A C-contiguous array argument; None stands for an array whose extents are all 0.
template <class T> struct Array {
    Buffer buf;
    const T *data = nullptr;
    // Extents past ndim, and all extents of a None argument, stay 0. For example, bm25=None has 0
    // rows, which passes the row check only when there are no queries.
    int64_t ext[3] = {0, 0, 0};

    // None leaves data null and every extent 0, so callers must not read through data unless the
    // matching extent is positive.
    Array(nb::handle obj, const char *type_name, int ndim) {
        if (obj.is_none())
            return;
        buf = Buffer::of<T>(obj, type_name, ndim);
        data = buf.data<T>();
        for (int i = 0; i < ndim; ++i)
            ext[i] = buf.shape(i);
    }
};

void check_extent(int64_t value, const char *array, const char *what) {
    // Only counts strictly above INT32_LIMIT raise; exactly 2147483647 passes.
    if (value > INT32_LIMIT)
        raise_format(PyExc_ValueError, "%s has %lld %s; at most 2147483647 are supported", array,
                     static_cast<long long>(value), what);
}

void check_width(int64_t dim) {
    // Each byte adds at most 255^2 = 65025 to a squared distance, so a row of d bytes sums to at
    // most 65025·d, and that total must stay within int32.
    if (dim > korvex::MAX_EXACT_L2U8_DIM)
        raise_format(PyExc_ValueError,
                     "code rows of %lld bytes are not supported: squared distances are exact in 32 bits "
                     "only up to %lld bytes per row",
                     static_cast<long long>(dim), static_cast<long long>(korvex::MAX_EXACT_L2U8_DIM));
}

// The thread count comes from the Python-side resolver and is then clamped to [1, n_queries]. For
// example, 8 threads with 3 queries gives 3, and 0 queries gives 1.
int32_t resolve_threads(bool parallel, int64_t n_queries) {
    nb::object r = G("_resolve_num_threads")(nb::bool_(parallel), nb::int_(n_queries));
    int32_t n = korvex::to_int32(r);
    // A team never needs more members than queries, and needs at least one.
    if (n > n_queries)
        n = static_cast<int32_t>(n_queries);
    return n < 1 ? 1 : n;
}

// np.full when fill is set, otherwise np.empty. Without fill, every entry is left unset and the
// caller must write all of them.
nb::object new_int32(std::initializer_list<int64_t> shape, bool fill, int32_t value = 0) {
    nb::object np = G("np");
    nb::list dims;
    for (int64_t s : shape)
        dims.append(nb::int_(s));
    nb::tuple t = nb::tuple(dims);
    if (fill)
        return np.attr("full")(t, value, "dtype"_a = np.attr("int32"));
    return np.attr("empty")(t, "dtype"_a = np.attr("int32"));
}

// Scratch of one call: one block of k distances and k ids per team member. Blocks
// are padded to whole cache lines so members never share a line (a shared line
// costs more than the distances themselves once several threads run).
struct Scratch {
    int32_t *dists = nullptr;
    int32_t *ids = nullptr;
    // k is rounded up to a multiple of 16 int32s (64 bytes). For example, k = 10 gives 16. This
    // also makes the allocated size a multiple of the 64-byte alignment, as aligned_alloc
    // requires.
    int64_t stride = 0;  // entries between the starts of two members' blocks
    Scratch(int32_t num_threads, int32_t k, bool needed) {
        // When not needed (no queries), both pointers stay null and stride stays 0; no member
        // block is ever indexed.
        if (!needed)
            return;
        stride = (static_cast<int64_t>(k) + 15) / 16 * 16;
        const size_t bytes = static_cast<size_t>(num_threads) * static_cast<size_t>(stride) * sizeof(int32_t);
        dists = static_cast<int32_t *>(std::aligned_alloc(64, bytes));
        // ids is allocated only if dists succeeded. On any failure both are freed before raising,
        // because a constructor that throws does not run its destructor.
        ids = dists ? static_cast<int32_t *>(std::aligned_alloc(64, bytes)) : nullptr;
        if (!dists || !ids) {
            release();
            raise_format(PyExc_MemoryError, "failed to allocate top-k scratch buffers");
        }
    }
    void release() {
        std::free(dists);
        std::free(ids);
        // Nulling after freeing makes release repeatable, so the destructor after a failed
        // constructor's release frees nothing twice.
        dists = ids = nullptr;
    }
    ~Scratch() { release(); }
    // Copies are forbidden because two owners would free the same blocks.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

inline void prefetch_row(const uint8_t *row, int64_t dim) {
    // Only the first 512 bytes of a row are prefetched, one address per 64-byte line. For example,
    // dim 100 touches offsets 0 and 64.
    const int64_t span = dim < 512 ? dim : 512;
    for (int64_t off = 0; off < span; off += 64)
        __builtin_prefetch(row + off);
}

constexpr int32_t PREFETCH_AHEAD = 4;

enum class Mode { Heap, Sorted };

// The insertion rule is chosen at compile time. Heap mode needs a heap_sort at the end, while
// Sorted mode keeps the block ordered as it goes.
template <Mode M> inline void offer(int32_t *bd, int32_t *bi, int32_t k, int32_t dist, int32_t id) {
    if constexpr (M == Mode::Heap)
        korvex::topk::heap_offer(bd, bi, k, dist, id);
    else
        korvex::topk::sorted_offer(bd, bi, k, dist, id);
}

// Each team member owns the scratch block at thread_num × stride. Queries are dealt out
// dynamically in chunks of 4, and each query's k results land in its own output row, so members
// never write the same memory.
template <Mode M>
void rerank(const uint8_t *vectors, int64_t n_vectors, const uint8_t *queries, int64_t n_queries, int64_t dim,
            const int32_t *cand, int64_t cand_k, int32_t k, int32_t num_threads, int32_t *dists_scratch,
            int32_t *ids_scratch, int64_t stride, int32_t *out_ids, int32_t *out_dists,
            const korvex::L2U8Kernels &kernels) {
    const korvex::L2U8Fn l2 = kernels.one;
    const korvex::L2U8x4Fn l2x4 = kernels.four;
#pragma omp parallel num_threads(num_threads)
    {
        const int64_t base = static_cast<int64_t>(omp_get_thread_num()) * stride;
        int32_t *bd = dists_scratch + base;
        int32_t *bi = ids_scratch + base;
#pragma omp for schedule(dynamic, 4)
        for (int64_t q = 0; q < n_queries; ++q) {
            // The candidate row of query q holds cand_k slots. With cand_k = 0 nothing is offered,
            // and the output row is whatever fill_empty left.
            const int32_t *row = cand + q * cand_k;
            const uint8_t *qrow = queries + q * dim;
            korvex::topk::fill_empty(bd, bi, k);
            // Valid candidates go four at a time through the distance kernel, then are
            // offered in their listed order (the tie rules depend on that order).
            const uint8_t *rows[4];
            int32_t ids[4], dists[4];
            int n_batch = 0;
            for (int64_t j = 0; j < cand_k; ++j) {
                if (j + PREFETCH_AHEAD < cand_k) {
                    // The id four slots ahead is read once and prefetched only if in range. The
                    // current id is read and checked separately below, so a rewrite in between
                    // cannot cause an out-of-range access.
                    const int32_t ahead = korvex::read_shared(row + j + PREFETCH_AHEAD);
                    if (ahead >= 0 && ahead < n_vectors)
                        prefetch_row(vectors + static_cast<int64_t>(ahead) * dim, dim);
                }
                const int32_t id = korvex::read_shared(row + j);
                if (id < 0 || id >= n_vectors)
                    continue;  // unused slot or out of range: skip, the row goes on
                rows[n_batch] = vectors + static_cast<int64_t>(id) * dim;
                ids[n_batch++] = id;
                if (n_batch < 4)
                    continue;
                // Four distances are computed together, then offered in batch order, which is the
                // candidates' listed order.
                l2x4(qrow, rows, dim, dists);
                for (int b = 0; b < 4; ++b)
                    offer<M>(bd, bi, k, dists[b], ids[b]);
                n_batch = 0;
            }
            // The 0 to 3 candidates left after the loop go through the single-row kernel. For
            // example, 7 valid candidates give one batch of 4, then 3 single calls.
            for (int b = 0; b < n_batch; ++b)
                offer<M>(bd, bi, k, l2(rows[b], qrow, dim), ids[b]);
            if constexpr (M == Mode::Heap) {
                // A heap of one entry is already in order.
                if (k > 1)
                    korvex::topk::heap_sort(bd, bi, k);
            }
            int32_t *oi = out_ids + q * k;
            int32_t *od = out_dists + q * k;
            // All k slots are copied, empty ones included; this is what fills every entry of the
            // np.empty outputs.
            for (int32_t i = 0; i < k; ++i) {
                oi[i] = bi[i];
                od[i] = bd[i];
            }
        }
    }
}

// Converts and checks all five arguments with the interpreter lock held, allocates outputs and
// scratch (either may raise), and only then releases the lock for rerank.
template <Mode M> nb::object search_impl(const char *fname, const nb::args &args, const nb::kwargs &kwargs) {
    nb::handle a[5];
    korvex::bind_call(fname, {"vectors", "queries", "k", "bm25", "parallel"}, 5, args, kwargs, a);
    Array<uint8_t> vectors(a[0], "const uint8_t", 2);
    Array<uint8_t> queries(a[1], "const uint8_t", 2);
    const int32_t k = korvex::to_int32(a[2]);
    Array<int32_t> bm25(a[3], "const int32_t", 2);
    const bool parallel = korvex::truthy(a[4]);

    if (k < 1)
        raise_format(PyExc_ValueError, "k must be positive");
    const int64_t dim = vectors.ext[1];
    if (dim != queries.ext[1])
        raise_format(PyExc_ValueError, "dim mismatch: vectors has dim %lld, queries has dim %lld",
                     static_cast<long long>(dim), static_cast<long long>(queries.ext[1]));
    const int64_t n_queries = queries.ext[0];
    // One candidate row per query is required; None has 0 rows and passes only with 0 queries.
    if (bm25.ext[0] != n_queries)
        raise_format(PyExc_ValueError, "bm25 has %lld rows, expected %lld (one per query)",
                     static_cast<long long>(bm25.ext[0]), static_cast<long long>(n_queries));
    check_width(dim);
    check_extent(vectors.ext[0], "vectors", "rows");
    check_extent(n_queries, "queries", "rows");
    check_extent(bm25.ext[1], "bm25", "columns");

    // The outputs are left unset because rerank writes every entry of each row; with 0 queries
    // they have no entries.
    nb::object knn_ids = new_int32({n_queries, k}, false);
    nb::object knn_values = new_int32({n_queries, k}, false);
    const int32_t num_threads = resolve_threads(parallel, n_queries);
    // Allocated while the lock is still held, since a failure raises MemoryError.
    Scratch scratch(num_threads, k, n_queries > 0);
    {
        Buffer ids_buf = Buffer::result_of<int32_t>(knn_ids, "int32_t", {n_queries, k});
        Buffer vals_buf = Buffer::result_of<int32_t>(knn_values, "int32_t", {n_queries, k});
        int32_t *out_ids = ids_buf.data<int32_t>();
        int32_t *out_vals = vals_buf.data<int32_t>();
        if (n_queries > 0) {
            const korvex::L2U8Kernels kernels = korvex::l2sq_u8_kernels();  // reads the environment: before unlocking
            // Declared after the buffers, so the lock is retaken when this block ends, before the
            // buffer views are destroyed.
            korvex::GilRelease unlocked;
            rerank<M>(vectors.data, vectors.ext[0], queries.data, n_queries, dim, bm25.data, bm25.ext[1], k,
                      num_threads, scratch.dists, scratch.ids, scratch.stride, out_ids, out_vals, kernels);
        }
    }
    return nb::make_tuple(knn_ids, knn_values);
}

// Both entry points run identical checks and differ only in how candidates enter the top-k block.
nb::object search(nb::args args, nb::kwargs kwargs) { return search_impl<Mode::Heap>("_search", args, kwargs); }

nb::object search_opt(nb::args args, nb::kwargs kwargs) {
    return search_impl<Mode::Sorted>("_search_opt", args, kwargs);
}

// For every query and shard, ranks the shard's candidate list into vector_k nearest rows and
// reports shard-local ids. It always runs in parallel.
nb::object search_shards(nb::args args, nb::kwargs kwargs) {
    nb::handle a[5];
    korvex::bind_call("_search_shards", {"all_bytes", "shard_offsets", "queries", "candidates_3d", "vector_k"}, 5,
                      args, kwargs, a);
    Array<uint8_t> all_bytes(a[0], "const uint8_t", 2);
    Array<int64_t> shard_offsets(a[1], "const int64_t", 1);
    Array<uint8_t> queries(a[2], "const uint8_t", 2);
    Array<int32_t> cand(a[3], "const int32_t", 3);
    const int32_t vector_k = korvex::to_int32(a[4]);

    if (vector_k < 1)
        raise_format(PyExc_ValueError, "vector_k must be positive");
    const int64_t dim = queries.ext[1];
    if (all_bytes.ext[1] != dim)
        raise_format(PyExc_ValueError, "dim mismatch: all_bytes has dim %lld, queries has dim %lld",
                     static_cast<long long>(all_bytes.ext[1]), static_cast<long long>(dim));
    const int64_t n_shards = shard_offsets.ext[0];
    if (cand.ext[0] != n_shards)
        raise_format(PyExc_ValueError, "candidates_3d has %lld shards, expected %lld (len(shard_offsets))",
                     static_cast<long long>(cand.ext[0]), static_cast<long long>(n_shards));
    const int64_t n_queries = queries.ext[0];
    if (cand.ext[1] != n_queries)
        raise_format(PyExc_ValueError, "candidates_3d has %lld query rows, expected %lld",
                     static_cast<long long>(cand.ext[1]), static_cast<long long>(n_queries));
    check_width(dim);
    check_extent(n_shards, "shard_offsets", "entries");
    check_extent(n_queries, "queries", "rows");
    check_extent(cand.ext[2], "candidates_3d", "candidate slots");

    // Prefilled with -1 and EMPTY_DIST because the copy below stops at the first empty slot,
    // leaving the rest untouched.
    nb::object nn_ids = new_int32({n_shards, n_queries, vector_k}, true, -1);
    nb::object nn_dists = new_int32({n_shards, n_queries, vector_k}, true, korvex::topk::EMPTY_DIST);
    const int32_t num_threads = resolve_threads(true, n_queries);
    Scratch scratch(num_threads, vector_k, n_queries > 0);
    {
        Buffer ids_buf = Buffer::result_of<int32_t>(nn_ids, "int32_t", {n_shards, n_queries, vector_k});
        Buffer dists_buf = Buffer::result_of<int32_t>(nn_dists, "int32_t", {n_shards, n_queries, vector_k});
        int32_t *out_ids = ids_buf.data<int32_t>();
        int32_t *out_dists = dists_buf.data<int32_t>();
        const uint8_t *rows = all_bytes.data;
        const int64_t n_global = all_bytes.ext[0];
        const int64_t *offsets = shard_offsets.data;
        const int32_t *cands = cand.data;
        const int64_t cand_k = cand.ext[2];
        const uint8_t *qs = queries.data;
        int32_t *dists_scratch = scratch.dists, *ids_scratch = scratch.ids;
        const int64_t stride = scratch.stride;
        if (n_queries > 0) {
            const korvex::L2U8Fn l2 = korvex::l2sq_u8_kernels().one;  // reads the environment: before unlocking
            korvex::GilRelease unlocked;
#pragma omp parallel num_threads(num_threads)
            {
                const int64_t base = static_cast<int64_t>(omp_get_thread_num()) * stride;
                int32_t *bd = dists_scratch + base;
                int32_t *bi = ids_scratch + base;
#pragma omp for schedule(dynamic, 4)
                for (int64_t q = 0; q < n_queries; ++q) {
                    const uint8_t *qrow = qs + q * dim;
                    for (int64_t s = 0; s < n_shards; ++s) {
                        // Each shard's offset is read once per use, since the caller may rewrite
                        // the array during the scan.
                        const int64_t offset = korvex::read_shared(offsets + s);
                        // Candidate rows are laid out [shard][query][slot]. For example, with 3
                        // queries and cand_k 5, shard 1 query 2 starts at (1·3 + 2)·5 = 25.
                        const int32_t *row = cands + (s * n_queries + q) * cand_k;
                        korvex::topk::fill_empty(bd, bi, vector_k);
                        for (int64_t j = 0; j < cand_k; ++j) {
                            const int32_t lid = korvex::read_shared(row + j);
                            if (lid < 0)
                                break;  // a negative entry ends the list
                            int64_t gid;
                            // The global row is offset + lid, rejected on int64 overflow or
                            // outside [0, n_global). For example, offset 100 and lid 7 give row
                            // 107, valid only if n_global > 107. A rejected entry does not end the
                            // list.
                            if (__builtin_add_overflow(offset, static_cast<int64_t>(lid), &gid) || gid < 0 ||
                                gid >= n_global)
                                continue;
                            const int32_t dist = l2(rows + gid * dim, qrow, dim);
                            // The shard-local id is offered rather than gid, so results stay
                            // shard-local.
                            korvex::topk::heap_offer(bd, bi, vector_k, dist, lid);
                        }
                        if (vector_k > 1)
                            korvex::topk::heap_sort(bd, bi, vector_k);
                        int32_t *oi = out_ids + (s * n_queries + q) * vector_k;
                        int32_t *od = out_dists + (s * n_queries + q) * vector_k;
                        // The copy stops at the first empty id; the slots it does not copy keep
                        // the prefilled -1 and EMPTY_DIST.
                        for (int32_t i = 0; i < vector_k && bi[i] != -1; ++i) {
                            oi[i] = bi[i];
                            od[i] = bd[i];
                        }
                    }
                }
            }
        }
    }
    return nb::make_tuple(nn_ids, nn_dists);
}

}  // namespace

NB_MODULE(distance, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    // Bound before the attributes below are set; the lookups through G happen only when the
    // functions run.
    G.bind(m);
    m.doc() = "Exact top-k squared-L2 rerank kernels over uint8 code rows.";
    m.attr("np") = korvex::import_module("numpy");
    // Set before any function is defined, since every call resolves its thread count through this
    // attribute.
    m.attr("_resolve_num_threads") = korvex::import_module("korvex_engine.kernels._batching").attr("resolve_num_threads");
    korvex::require_numpy();

    m.def("_search", &search,
          nb::sig("def _search(vectors: uint8[n_vectors, dim], queries: uint8[n_queries, dim], k: int, "
                  "bm25: int32[n_queries, bm25_k], parallel: object) -> tuple[int32[n_queries, k], int32[n_queries, k]]"),
          "Binary-heap top-k L2 search over candidate lists.\n\n"
          "Each query row scans the candidates listed in the corresponding row of `bm25`\n"
          "(row numbers of `vectors`); a -1 marks an unused slot, and any entry outside\n"
          "0..n_vectors-1 is skipped without ending the row. Returns (knn_ids, knn_values):\n"
          "the k nearest candidates per query sorted ascending by squared L2 distance, empty\n"
          "slots holding -1 / 2147483647. Rows may be at most 33025 bytes wide.");
    m.def("_search_shards", &search_shards,
          nb::sig("def _search_shards(all_bytes: uint8[n_global, dim], shard_offsets: int64[n_shards], "
                  "queries: uint8[n_queries, dim], candidates_3d: int32[n_shards, n_queries, cand_k], "
                  "vector_k: int) -> tuple[int32[n_shards, n_queries, vector_k], int32[n_shards, n_queries, vector_k]]"),
          "Per-shard binary-heap top-k L2 search.\n\n"
          "candidates_3d[s, q] lists shard-local row numbers of query q in shard s (global row\n"
          "shard_offsets[s] + local); the first negative entry ends the list. Returns\n"
          "(nn_ids, nn_dists) with shard-local ids, ascending by distance, empty slots\n"
          "-1 / 2147483647.");
    m.def("_search_opt", &search_opt,
          nb::sig("def _search_opt(vectors: uint8[n_vectors, dim], queries: uint8[n_queries, dim], k: int, "
                  "bm25: int32[n_queries, bm25_k], parallel: object) -> tuple[int32[n_queries, k], int32[n_queries, k]]"),
          "Sorted-insertion top-k L2 search -- same contract as `_search`.\n\n"
          "Faster than `_search` for the small k typical of reranking (up to about 64): no heap\n"
          "bookkeeping and no final sort. Among equal distances the earlier candidate ranks first.");
    korvex::account_calls(m);  // last: every function and method is defined
}
