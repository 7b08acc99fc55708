// Fusion kernels: weighted reciprocal rank fusion of id matrices (-1 is padding).
//
//   merge / merge_batch  one text row and one vector row per query
//   _process_batch       every shard's raw text and vector results of a query batch,
//                        fused in one pass with global ids
//
// The binding converts and checks every argument, allocates the output and the
// per-thread scratch, then runs the rows without the interpreter lock. The id
// blocks stay in the caller's arrays (another thread may rewrite them meanwhile;
// the kernel reads each id once and every write is bounded by the row widths);
// the shard offsets are checked in a private copy.
#include <nanobind/nanobind.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "fusion_kernel.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"

namespace nb = nanobind;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// Assigned once during module setup, before any function is registered, and used only by
// new_matrix to reach numpy.empty.
nb::handle g_numpy;  // kept alive by sys.modules for the life of the interpreter

// The value goes through a 32-bit conversion and then must be non-negative. It comes back as int64
// so that later index products such as r * top are computed in 64 bits.
int64_t non_negative_int(nb::handle obj, const char *name) {
    const int32_t v = korvex::to_int32(obj);
    if (v < 0)
        raise_format(PyExc_ValueError, "%s must be >= 0, got %d", name, static_cast<int>(v));
    return v;
}

double finite_weight(nb::handle obj, const char *name) {
    // PyFloat_AsDouble signals failure by returning -1.0 with an error set. A real weight of -1.0
    // is valid, so only the pending error marks a failure. Negative weights pass; NaN and
    // infinities are rejected so every contribution weight / (constant + rank + 1) stays finite.
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        korvex::raise_current();
    if (!std::isfinite(v))
        raise_format(PyExc_ValueError, "%s must be finite, got %R", name, obj.ptr());
    return v;
}

// A new C-contiguous (rows, cols) array of the given NumPy dtype name.
nb::object new_matrix(int64_t rows, int64_t cols, const char *dtype) {
    return g_numpy.attr("empty")(nb::make_tuple(rows, cols), nb::arg("dtype") = dtype);
}

// One thread unless parallel is truthy and there are at least two rows; otherwise the thread count
// is capped by the row count. For example, 3 rows with 8 available threads give 3 threads, so each
// one has at least one row.
int thread_count(nb::handle parallel, int64_t rows) {
    if (!korvex::truthy(parallel) || rows < 2)
        return 1;
    return static_cast<int>(std::min<int64_t>(rows, korvex::omp_max_threads()));
}

// Builds one scratch object per thread, indexed later by omp_get_thread_num, and reserves each one
// while the interpreter lock is still held. Allocation failure therefore surfaces as MemoryError
// instead of escaping the parallel region. Both bad_alloc and length_error map to the same error.
template <class S, class Reserve> std::vector<S> make_scratch(int n_threads, Reserve reserve) {
    try {
        std::vector<S> scratch(static_cast<size_t>(n_threads));
        for (S &s : scratch)
            reserve(s);
        return scratch;
    } catch (const std::bad_alloc &) {
        raise_format(PyExc_MemoryError, "failed to allocate fusion scratch buffers");
    } catch (const std::length_error &) {
        raise_format(PyExc_MemoryError, "failed to allocate fusion scratch buffers");
    }
}

// Steps run in a fixed order: scalar checks, array views, the row-count match, thread count,
// output allocation, scratch, and only then the lock-free loop. Nothing inside the loop touches a
// Python object.
nb::tuple merge(nb::handle text_ids, nb::handle vector_ids, nb::handle k, nb::handle top_k,
                nb::handle alpha_distance, nb::handle alpha_bm25, nb::handle parallel, nb::handle skip_negative) {
    const int64_t constant = non_negative_int(k, "k");
    const int64_t top = non_negative_int(top_k, "top_k");
    const double w_vec = finite_weight(alpha_distance, "alpha_distance");
    const double w_text = finite_weight(alpha_bm25, "alpha_bm25");
    const bool skip = korvex::truthy(skip_negative);

    // Both id blocks must be 2-D int64. Their widths may differ, but their row counts must match.
    Buffer text = Buffer::of<int64_t>(text_ids, "const int64_t", 2);
    Buffer vec = Buffer::of<int64_t>(vector_ids, "const int64_t", 2);
    const int64_t rows = text.shape(0);
    if (vec.shape(0) != rows)
        raise_format(PyExc_ValueError,
                     "text and vector ids must have the same number of rows (got %lld and %lld)",
                     static_cast<long long>(rows), static_cast<long long>(vec.shape(0)));
    const int64_t wt = text.shape(1), wv = vec.shape(1);
    const int n_threads = thread_count(parallel, rows);

    // Outputs are allocated while the lock is held. With top_k 0 they have shape (rows, 0) and
    // emit writes nothing to them.
    nb::object out_ids = new_matrix(rows, top, "int64");
    nb::object out_scores = new_matrix(rows, top, "float64");
    Buffer oi = Buffer::result_of<int64_t>(out_ids, "int64_t", {rows, top});
    Buffer os = Buffer::result_of<double>(out_scores, "double", {rows, top});
    // A row yields at most wt + wv distinct ids, so this capacity is enough. Scratch::reserve
    // sizes its open-addressing table to at least twice that, so probing always reaches an empty
    // slot.
    auto scratch = make_scratch<korvex::fusion::Scratch>(
        n_threads, [&](korvex::fusion::Scratch &s) { s.reserve(static_cast<size_t>(wt + wv)); });

    const int64_t *pt = text.data<int64_t>(), *pv = vec.data<int64_t>();
    int64_t *poi = oi.data<int64_t>();
    double *pos = os.data<double>();
    {
        // The lock is released only inside this block. It is taken back when nogil goes out of
        // scope, before the result tuple is built.
        korvex::GilRelease nogil;
#pragma omp parallel for num_threads(n_threads) schedule(static) if (n_threads > 1)
        // Row r reads text ids from r * wt and vector ids from r * wv, and writes top_k slots at r
        // * top. Rows never share output. When the if clause disables threading, the loop runs on
        // thread 0, so scratch[0] is the only entry needed.
        for (int64_t r = 0; r < rows; ++r) {
            korvex::fusion::Scratch &s = scratch[static_cast<size_t>(omp_get_thread_num())];
            // emit clears the scratch table after writing, so the next row on this thread starts
            // from an empty table.
            korvex::fusion::fuse_pair_row(s, pt + r * wt, wt, pv + r * wv, wv, constant, w_text, w_vec, skip, top,
                                          poi + r * top, pos + r * top);
        }
    }
    return nb::make_tuple(out_ids, out_scores);
}

// Every block is laid out as (shards, queries, width) in C order. Query q of shard sh therefore
// starts at (sh * queries + q) * width.
nb::tuple process_batch(nb::handle vector_ids, nb::handle vector_scores, nb::handle text_ids,
                        nb::handle text_scores, nb::handle offsets, nb::handle top_k, nb::handle rrf_k,
                        nb::handle alpha_distance, nb::handle alpha_bm25, nb::handle parallel) {
    const int64_t top = non_negative_int(top_k, "top_k");
    const int64_t constant = non_negative_int(rrf_k, "rrf_k");
    const double w_vec = finite_weight(alpha_distance, "alpha_distance");
    const double w_text = finite_weight(alpha_bm25, "alpha_bm25");

    Buffer vi = Buffer::of<int64_t>(vector_ids, "const int64_t", 3);
    Buffer vs = Buffer::of<float>(vector_scores, "const float", 3);
    Buffer ti = Buffer::of<int64_t>(text_ids, "const int64_t", 3);
    Buffer ts = Buffer::of<double>(text_scores, "const double", 3);
    Buffer off = Buffer::of<int64_t>(offsets, "const int64_t", 1);
    const int64_t n_shards = vi.shape(0), rows = vi.shape(1), wv = vi.shape(2), wt = ti.shape(2);
    // Each side's ids and scores must agree in all three dimensions.
    for (int i = 0; i < 3; ++i)
        if (vs.shape(i) != vi.shape(i) || ts.shape(i) != ti.shape(i))
            raise_format(PyExc_ValueError, "ids and scores of one side must have the same shape");
    // The two sides must cover the same shards and queries, but their widths may differ.
    if (ti.shape(0) != n_shards || ti.shape(1) != rows)
        raise_format(PyExc_ValueError,
                     "text and vector results must cover the same shards and queries (got %lld x %lld and "
                     "%lld x %lld)",
                     static_cast<long long>(ti.shape(0)), static_cast<long long>(ti.shape(1)),
                     static_cast<long long>(n_shards), static_cast<long long>(rows));
    if (off.shape(0) != n_shards)
        raise_format(PyExc_ValueError, "expected one shard offset per shard (%lld), got %lld",
                     static_cast<long long>(n_shards), static_cast<long long>(off.shape(0)));
    // The offsets are copied before they are checked, so a concurrent rewrite of the caller's
    // array cannot undo the check. With offsets and kept local ids both non-negative, a global id
    // can only overflow upward, and the kernel detects that.
    std::vector<int64_t> shard_offsets(off.data<int64_t>(), off.data<int64_t>() + n_shards);
    for (int64_t i = 0; i < n_shards; ++i)
        if (shard_offsets[static_cast<size_t>(i)] < 0)
            raise_format(PyExc_ValueError, "shard offsets must be >= 0, got %lld at shard %lld",
                         static_cast<long long>(shard_offsets[static_cast<size_t>(i)]), static_cast<long long>(i));
    const int64_t *poff = shard_offsets.data();

    // Without an explicit choice, threads pay off only for a sizeable batch.
    int n_threads;
    if (parallel.is_none()) {
        // The product counts the id slots read per batch. For example, 64 queries × 4 shards ×
        // (128 + 128) columns = 65536 reaches the threshold and enables threading.
        const bool big = rows >= 2 && rows * n_shards * (wt + wv) >= (int64_t(1) << 16);
        n_threads = thread_count(nb::bool_(big), rows);
    } else {
        n_threads = thread_count(parallel, rows);
    }

    nb::object out_ids = new_matrix(rows, top, "int64");
    nb::object out_scores = new_matrix(rows, top, "float64");
    Buffer oi = Buffer::result_of<int64_t>(out_ids, "int64_t", {rows, top});
    Buffer os = Buffer::result_of<double>(out_scores, "double", {rows, top});
    // Per query, the text pass gathers up to n_shards * wt candidates and the vector pass up to
    // n_shards * wv. The fusion table is reserved for their sum.
    auto scratch = make_scratch<korvex::fusion::ShardScratch>(n_threads, [&](korvex::fusion::ShardScratch &s) {
        s.reserve(static_cast<size_t>(n_shards * wt), static_cast<size_t>(n_shards * wv));
    });

    const int64_t *pvi = vi.data<int64_t>(), *pti = ti.data<int64_t>();
    const float *pvs = vs.data<float>();
    const double *pts = ts.data<double>();
    int64_t *poi = oi.data<int64_t>();
    double *pos = os.data<double>();
    // An exception cannot leave an OpenMP region, so each failing row only records a failure. A
    // failed row's output slots are left unwritten, and the error below discards both arrays.
    korvex::FailureCounter overflow;
    {
        korvex::GilRelease nogil;
#pragma omp parallel for num_threads(n_threads) schedule(static) if (n_threads > 1)
        for (int64_t q = 0; q < rows; ++q) {
            korvex::fusion::ShardScratch &s = scratch[static_cast<size_t>(omp_get_thread_num())];
            // Output rows are indexed by query q with stride top, exactly as in merge.
            if (!korvex::fusion::fuse_shards_row(s, pvi, pvs, pti, pts, n_shards, rows, wv, wt, q, poff, constant,
                                                 w_text, w_vec, top, poi + q * top, pos + q * top))
                overflow.add();
        }
    }
    // This check runs only after every row has finished and the lock is held again. A single
    // overflowing row fails the whole batch.
    if (overflow.any())
        raise_format(PyExc_ValueError, "a shard-local id plus its shard offset does not fit in 64 bits");
    return nb::make_tuple(out_ids, out_scores);
}

// One text documents both registered names, merge and merge_batch.
const char *kMergeDoc =
    "merge(text_ids, vector_ids, k=60, top_k=10, alpha_distance=1.0, alpha_bm25=1.0, parallel=False,\n"
    "      skip_negative=True) -> (ids, scores)\n\n"
    "Weighted reciprocal rank fusion of two C-contiguous int64 id matrices of one row per query,\n"
    "best first, -1 padded. Each id scores alpha_bm25 / (k + rank + 1) from its text row and\n"
    "alpha_distance / (k + rank + 1) from its vector row (0-based ranks); an id seen twice in one\n"
    "row scores once per occurrence. With skip_negative, negative ids are dropped before ranking;\n"
    "otherwise they keep their rank slot. Returns int64 ids and float64 scores of shape\n"
    "(queries, top_k), best first, equal scores in first-seen order (text row first), -1 / 0.0 in\n"
    "empty slots. parallel spreads the rows over OpenMP threads.";

}  // namespace

NB_MODULE(fusion, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    // NumPy must be importable before g_numpy is set, because every kernel allocates its outputs
    // through it.
    korvex::require_numpy();
    g_numpy = korvex::import_module("numpy");
    m.doc() = "Native reciprocal rank fusion kernels over id matrices (-1 is padding).";

    // Registers the same function under the given name with identical defaults and docs. Every
    // argument accepts None, so the checks above produce the error messages.
    auto merge_args = [&](const char *name) {
        m.def(name, &merge, nb::arg("text_ids").none(), nb::arg("vector_ids").none(), nb::arg("k").none() = 60,
              nb::arg("top_k").none() = 10, nb::arg("alpha_distance").none() = 1.0,
              nb::arg("alpha_bm25").none() = 1.0, nb::arg("parallel").none() = false,
              nb::arg("skip_negative").none() = true, kMergeDoc);
    };
    merge_args("merge");
    // merge_batch is the same function as merge under a second name.
    merge_args("merge_batch");
    // Arguments take any object, None included, and are checked by the binding
    // itself, so a wrong value gets the same message whatever its type.
    m.def("_process_batch", &process_batch, nb::arg("vector_ids").none(), nb::arg("vector_scores").none(),
          nb::arg("text_ids").none(), nb::arg("text_scores").none(), nb::arg("offsets").none(),
          nb::arg("top_k").none() = 10, nb::arg("rrf_k").none() = 60, nb::arg("alpha_distance").none() = 1.0,
          nb::arg("alpha_bm25").none() = 1.0, nb::arg("parallel").none() = nb::none(),
          "_process_batch(vector_ids, vector_scores, text_ids, text_scores, offsets, top_k=10, rrf_k=60,\n"
          "               alpha_distance=1.0, alpha_bm25=1.0, parallel=None) -> (ids, scores)\n\n"
          "Cross-shard fusion of one query batch. The four blocks are (shards, queries, width):\n"
          "int64 shard-local ids (-1 padded), float32 vector distances (smaller is better), int64\n"
          "text ids and float64 text scores (larger is better). offsets holds each shard's first\n"
          "global id. Per query, text scores are divided by their largest value over every shard,\n"
          "each side is ranked over all shards together (ties by shard, then column), and the two\n"
          "rankings are fused as in merge with constant rrf_k. Returns (queries, top_k) int64\n"
          "global ids and float64 scores, best first, -1 / 0.0 in empty slots. parallel=None\n"
          "threads large batches only.");
    korvex::account_calls(m);  // last: every function and method is defined
}
