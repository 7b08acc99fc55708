// Binary stage of the vector index: one sign-bit row per document (bit j set
// when value j lies above the median of dimension j), shortlists by popcount
// (each mismatching bit weighed by the query's distance to that median, or
// counted once), and the directory format the vector index saves it in.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_hamming.hpp"
#include "core_sliced.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/error_types.hpp"
#include "korvex/files.hpp"
#include "korvex/paths.hpp"
#include "korvex/frozen.hpp"
#include "korvex/gc.hpp"
#include "korvex/large_alloc.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;
namespace hm = korvex::hamming;
namespace hs = korvex::hamming::sliced;

namespace {

nb::handle g_np;  // numpy, imported at module initialisation and kept for the interpreter's life

// Medians come from at most this many evenly spaced rows: exact for ordinary
// fits, bounded work for very large ones.
constexpr int64_t kMedianSampleRows = 131072;
// Rows per distance block: the block's codes stay in cache while a group of
// queries scans it. Groups of 8 measured as fast as 16 to 64 at a million rows
// on 8 threads, and keep the queries of a batch spread over the threads.
constexpr int64_t kBlockBytes = 64 * 1024;
constexpr int64_t kMaxGroup = 8;
// Sliced scans (core_sliced.hpp): blocks per call, read by every query of a group
// while they are in the first-level cache. Their groups are larger: a block's
// slices cost more to bring in than the adders spend on them for one query
// (16 measured ~20% faster than 8 at a million rows on 8 threads).
constexpr int64_t kSliceChunk = 4;
constexpr int64_t kMaxSlicedGroup = 16;
// A subset of at least 1 in this many rows is scanned through the slices with a
// mask of its rows: scanning every row costs less than gathering the listed ones.
constexpr int64_t kSlicedSubsetShare = 10;
// Sliced scans unpack each row below the bound on its own, and about 1.5 times
// the width of rows pass; a width past nw / 64 of the rows (1 in 32 at 128
// dimensions) makes the row-major scan, which emits hits eight at a time, faster.
constexpr int64_t kSlicedWidthShare = 64;
// Below this many rows per thread, splitting one query's scan over threads costs more than it saves.
constexpr int64_t kMinRowsPerThread = 65536;

std::string shape_text(nb::handle arr) { return korvex::repr_of(arr.attr("shape")); }

// A C-contiguous float32 array of exactly `ndim` dimensions built from any array-like.
nb::object as_float32(nb::handle x, const char *name, int ndim) {
    nb::object arr = g_np.attr("ascontiguousarray")(x, "dtype"_a = g_np.attr("float32"));
    if (nb::cast<int>(arr.attr("ndim")) != ndim)
        raise_format(PyExc_ValueError, "%s must be a %d-D array, got shape %s", name, ndim, shape_text(arr).c_str());
    return arr;
}

nb::object empty_array(std::initializer_list<int64_t> shape, const char *dtype) {
    nb::list dims;
    for (int64_t s : shape)
        dims.append(nb::int_(s));
    return g_np.attr("empty")(nb::tuple(dims), "dtype"_a = dtype);
}

// The kernels of the SIMD level in force; reads the environment, so it runs with the GIL held.
struct Kernels {
    hm::Kernels rows;     // row-major distances and scans
    hs::SlicedFn sliced;  // scans over the slices, or null at this level
};
Kernels kernels_now() {
    const korvex::simd::Level level = korvex::simd::active_level();
    return {hm::kernels_for(level), hs::sliced_for(level)};
}

int threads_for(bool parallel) { return parallel ? korvex::omp_max_threads() : 1; }

bool all_finite(const float *p, int64_t n) {
    bool ok = true;
    for (int64_t i = 0; i < n; ++i)
        ok &= std::isfinite(p[i]);
    return ok;
}

// Per-dimension medians (mean of the two middle values for an even count) of
// the rows of x, read from at most kMedianSampleRows evenly spaced rows. `x` may be
// the caller's array, rewritten by another thread since it was found finite: a
// column copy that is not finite any more counts in `changed` (the selection needs
// an ordering) and leaves its median unset.
std::vector<float> compute_medians(const float *x, int64_t n, int64_t dim, int threads,
                                   korvex::FailureCounter &changed) {
    std::vector<float> med(static_cast<size_t>(dim));
    const int64_t s = std::min(n, kMedianSampleRows);
    korvex::FailureCounter failures;
#pragma omp parallel num_threads(std::max(1, std::min<int>(threads, static_cast<int>(std::max<int64_t>(dim, 1)))))
    {
        std::vector<float> col;
        try {
            col.resize(static_cast<size_t>(s));
        } catch (...) {
            failures.add();
        }
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = 0; j < dim; ++j) {
            if (col.size() != static_cast<size_t>(s))
                continue;
            bool finite = true;
            for (int64_t i = 0; i < s; ++i) {
                const int64_t row = (s == n) ? i : static_cast<int64_t>((static_cast<__int128>(i) * n) / s);
                col[i] = x[row * dim + j];
                finite &= std::isfinite(col[i]);
            }
            if (!finite) {
                changed.add();
                continue;
            }
            const int64_t mid = s / 2;
            std::nth_element(col.begin(), col.begin() + mid, col.end());
            float m = col[mid];
            if (s % 2 == 0) {
                const float lower = *std::max_element(col.begin(), col.begin() + mid);
                m = static_cast<float>((static_cast<double>(lower) + static_cast<double>(m)) / 2.0);
            }
            med[j] = m;
        }
    }
    if (failures.any())
        throw std::bad_alloc();  // no Python API here: the GIL is released
    return med;
}

void encode_rows(const float *x, int64_t n, int64_t dim, const float *med, uint64_t *out, int threads) {
    const int64_t nw = hm::words_for(dim);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1 && n > 4096)
    for (int64_t i = 0; i < n; ++i)
        hm::encode_row(x + i * dim, med, dim, out + i * nw);
}

// Slices of blocks [b0, b1) from the codes of `rows` rows.
void slice_codes(const uint64_t *codes, int64_t rows, int64_t dim, int64_t b0, int64_t b1, uint64_t *slices,
                 int threads) {
    const int64_t nw = hm::words_for(dim);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1 && b1 - b0 > 16)
    for (int64_t b = b0; b < b1; ++b)
        hs::slice_blocks(codes, rows, nw, dim, b, b + 1, slices);
}

// What a subset search derives from one frozen positions array (korvex/frozen.hpp)
// for a row count; kept by the index while the array lives, since a filter hands
// the same array to every equal search until its next write.
struct SubsetPlan {
    int64_t rows = 0;             // the row count it was made for
    bool clean = false;           // ascending, distinct and inside [0, rows)
    bool all = false;             // lists every row: scanned as a search of all rows
    std::vector<uint64_t> allow;  // mask of the listed rows for sliced scans, when wide enough for them
    // The codes of the last sample of the listed rows, as CoreIndex keeps one of
    // all rows; valid while the index's `generation` is the one recorded.
    mutable std::mutex sample_lock;
    mutable std::shared_ptr<const std::vector<uint64_t>> sample;
    mutable int64_t sample_rows = -1;
    mutable uint64_t sample_generation = 0;
};

// Arrays that scans read whole or at random (see korvex/large_alloc.hpp).
using Words = std::vector<uint64_t, korvex::LargeAllocator<uint64_t>>;

struct CoreIndex {
    // Native state; guarded by `lock` so that a write from another thread can
    // never pull the codes from under a running scan.
    int64_t dim = -1;  // -1 until trained
    int64_t rows = 0;
    std::vector<float> med;
    Words codes;
    // The same bits dimension by dimension (core_sliced.hpp), for scans on CPUs
    // that run them; `sliced` says they match the codes. Kept beside the codes,
    // which stay the saved form and what samples, narrow subsets and updates read.
    Words slices;
    bool sliced = false;
    nb::object medians = nb::none();  // what `medians` hands out: ours, or the caller's record by reference
    // How searches rank rows; a search reads it once, with the GIL held.
    hm::Ranking ranking = hm::Ranking::Weighted;
    mutable std::shared_mutex lock;
    // The codes of the last sample of all rows a wide search gathered (sample rows
    // are strided through the whole code matrix, so gathering them is a cache miss
    // per row). Searches share it under `sample_lock`; every write drops it while
    // holding `lock` exclusively. A stale sample would only loosen a bound.
    mutable std::mutex sample_lock;
    mutable std::shared_ptr<const std::vector<uint64_t>> sample;
    mutable int64_t sample_rows = -1;
    // Plans of the last frozen subsets searched; used with the GIL held.
    korvex::FrozenMemo<SubsetPlan> subset_plans{8};
    uint64_t version = 0;  // counts writes, so that a write staged before another is refused

    int64_t nw() const { return dim < 0 ? 0 : hm::words_for(dim); }
    bool trained() const { return dim >= 0; }
    // Counts the writes, so that samples kept elsewhere (SubsetPlan) can tell they are stale.
    uint64_t generation = 0;

    void drop_sample() {  // with `lock` held exclusively
        sample.reset();
        sample_rows = -1;
        ++generation;
    }
    // Brings the slices up to date after the rows from `from_row` on changed (or
    // all of them, when they were not current), with `lock` held exclusively. The
    // slices only speed scans up: without memory for them, scans read the codes.
    void refresh_slices(int64_t from_row, int threads) {
        if (!hs::sliced_available() || !hs::fits(dim)) {
            sliced = false;
            Words().swap(slices);
            return;
        }
        if (!sliced)
            from_row = 0;
        sliced = false;
        try {
            slices.resize(hs::slice_words(rows, dim));
        } catch (const std::bad_alloc &) {
            Words().swap(slices);
            return;
        }
        slice_codes(codes.data(), rows, dim, from_row / hs::kRows, hs::blocks_for(rows), slices.data(), threads);
        sliced = true;
    }

    auto gc_fields() { return std::array{&medians}; }
};

const char *ranking_name(hm::Ranking r) { return r == hm::Ranking::Hamming ? "hamming" : "weighted"; }

// "weighted" or "hamming"; anything else is refused.
hm::Ranking ranking_arg(nb::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        if (nb::str(v).equal(nb::str("weighted")))
            return hm::Ranking::Weighted;
        if (nb::str(v).equal(nb::str("hamming")))
            return hm::Ranking::Hamming;
    }
    raise_format(PyExc_ValueError, "ranking must be 'weighted' or 'hamming', got %s", korvex::repr_of(v).c_str());
}

void require_trained(const CoreIndex &c) {
    if (!c.trained())
        raise_format(PyExc_RuntimeError, "The binary stage is not trained: call fit() first.");
}

// ---------------------------------------------------------------------------
// Writes. Each is built aside by a `_stage_*` call, which checks everything,
// allocates everything and may raise, and put in place by `_commit`, which runs
// no Python code and cannot fail: the vector index stages the writes of both of
// its stages before it commits either. The one-call forms (fit, append,
// update_vector, delete_rows) stage and commit at once.

struct StagedWrite {
    enum class Kind { Fit, Append, Update, Delete } kind = Kind::Delete;
    uint64_t version = 0;  // the stage's write count it was built against
    int64_t rows = 0, dim = 0;
    int threads = 1;
    std::vector<float> med;           // Fit
    Words codes;                      // Fit: every row; Append, Update: the new rows
    std::vector<int64_t> positions;   // Update: per row of `codes`; Delete: ascending, distinct
    nb::object medians = nb::none();  // Fit
    bool done = false;
};

// Installs new state built aside; the swap happens under the write lock with the GIL released.
void install(CoreIndex &c, int64_t dim, std::vector<float> &&med, Words &&codes, int64_t rows,
             nb::object medians, int threads) {
    {
        korvex::GilRelease release;
        std::unique_lock<std::shared_mutex> guard(c.lock);
        c.dim = dim;
        c.rows = rows;
        c.med.swap(med);
        c.codes.swap(codes);
        c.drop_sample();
        c.sliced = false;
        c.refresh_slices(0, threads);
        ++c.version;
    }
    c.medians = std::move(medians);
    // Old buffers (now in med/codes) are freed here, with the GIL held, which is harmless.
}

void check_rows_limit(int64_t rows) {
    if (rows > INT32_MAX)
        raise_format(PyExc_ValueError, "the binary stage holds at most 2147483647 rows, got %lld", (long long)rows);
}

// Each stage function takes the write count first: Python code it runs (an
// array-like's conversion, a position's __index__) may write to the stage.
void stage_fit(CoreIndex &c, StagedWrite &w, nb::handle embeddings, nb::handle fit_values, bool parallel) {
    w.version = c.version;
    nb::object arr = as_float32(embeddings, "embeddings", 2);
    Buffer x = Buffer::of<float>(arr, "float", 2);
    const int64_t n = x.shape(0), dim = x.shape(1);
    check_rows_limit(n);
    std::vector<float> med;
    nb::object medians_obj;
    if (fit_values.is_none()) {
        if (n == 0)
            raise_format(PyExc_ValueError, "cannot fit the binary stage on zero rows");
    } else {
        nb::object fv = as_float32(fit_values, "fit_values", 1);
        Buffer f = Buffer::of<float>(fv, "float", 1);
        if (f.shape(0) != dim)
            raise_format(PyExc_ValueError, "fit_values has %lld values but the embeddings have dimension %lld",
                         (long long)f.shape(0), (long long)dim);
        if (!all_finite(f.data<float>(), dim))
            raise_format(PyExc_ValueError, "fit_values contains NaN or infinite values");
        med.assign(f.data<float>(), f.data<float>() + dim);
        medians_obj = nb::borrow(fit_values);
    }
    bool finite;
    {
        korvex::GilRelease release;
        finite = all_finite(x.data<float>(), n * dim);
    }
    if (!finite)
        raise_format(PyExc_ValueError, "embeddings contains NaN or infinite values");
    const int threads = threads_for(parallel);
    if (fit_values.is_none()) {
        korvex::FailureCounter changed;
        {
            korvex::GilRelease release;
            med = compute_medians(x.data<float>(), n, dim, threads, changed);
        }
        if (changed.any())
            raise_format(PyExc_ValueError, "embeddings contains NaN or infinite values");
        nb::object m = empty_array({dim}, "float32");
        Buffer mb = Buffer::result_of<float>(m, "float", {dim});
        std::copy(med.begin(), med.end(), mb.data<float>());
        medians_obj = m;
    }
    Words codes(static_cast<size_t>(n * hm::words_for(dim)));
    {
        korvex::GilRelease release;
        encode_rows(x.data<float>(), n, dim, med.data(), codes.data(), threads);
    }
    w.kind = StagedWrite::Kind::Fit;
    w.rows = n;
    w.dim = dim;
    w.threads = threads;
    w.med = std::move(med);
    w.codes = std::move(codes);
    w.medians = medians_obj;
}

// Rows of a float32 block, checked against the trained dimension and for finiteness.
void check_block(const CoreIndex &c, const Buffer &x, nb::handle arr, const char *name) {
    if (x.shape(1) != c.dim)
        raise_format(PyExc_ValueError, "%s must have dimension %lld, got shape %s", name, (long long)c.dim,
                     shape_text(arr).c_str());
    bool finite;
    {
        korvex::GilRelease release;
        finite = all_finite(x.data<float>(), x.shape(0) * c.dim);
    }
    if (!finite)
        raise_format(PyExc_ValueError, "%s contains NaN or infinite values", name);
}

// Under the read lock: another thread may refit the stage while the GIL is released.
void encode_block(const CoreIndex &c, const Buffer &x, StagedWrite &w, int threads) {
    w.codes.resize(static_cast<size_t>(x.shape(0) * c.nw()));
    korvex::GilRelease release;
    std::shared_lock<std::shared_mutex> guard(c.lock);
    if (c.version != w.version)
        throw std::runtime_error("the binary stage changed while a write was staged");
    encode_rows(x.data<float>(), x.shape(0), c.dim, c.med.data(), w.codes.data(), threads);
}

void stage_append(CoreIndex &c, StagedWrite &w, nb::handle vectors, bool parallel) {
    w.version = c.version;
    w.dim = c.dim;
    require_trained(c);
    nb::object arr = as_float32(vectors, "vectors", 2);
    Buffer x = Buffer::of<float>(arr, "float", 2);
    check_block(c, x, arr, "vectors");
    const int64_t n = x.shape(0);
    check_rows_limit(c.rows + n);
    w.kind = StagedWrite::Kind::Append;
    w.threads = threads_for(parallel);
    encode_block(c, x, w, w.threads);
    // Room for the new rows now, so that the commit allocates nothing; the held
    // rows do not change.
    korvex::GilRelease release;
    std::unique_lock<std::shared_mutex> guard(c.lock);
    c.codes.reserve(c.codes.size() + w.codes.size());
    if (c.sliced)
        c.slices.reserve(hs::slice_words(c.rows + n, c.dim));
    w.rows = c.rows + n;
}

int64_t position_in(int64_t rows, nb::handle position) {
    int64_t p = korvex::to_index(position);
    if (p < 0)
        p += rows;
    if (p < 0 || p >= rows)
        raise_format(PyExc_IndexError, "position %S out of range for %lld rows", position.ptr(), (long long)rows);
    return p;
}

// Positions and rows pair up in order; a position given twice takes its last row.
void stage_update(CoreIndex &c, StagedWrite &w, nb::handle positions, nb::handle vectors) {
    w.version = c.version;
    w.dim = c.dim;
    require_trained(c);
    const int64_t rows = c.rows;
    std::vector<int64_t> at;
    for (nb::handle item : positions)
        at.push_back(position_in(rows, item));
    nb::object arr = as_float32(vectors, "vectors", 2);
    Buffer x = Buffer::of<float>(arr, "float", 2);
    if (x.shape(0) != static_cast<int64_t>(at.size()))
        raise_format(PyExc_ValueError, "%lld positions but %lld vectors", (long long)at.size(),
                     (long long)x.shape(0));
    check_block(c, x, arr, "vector");
    w.kind = StagedWrite::Kind::Update;
    w.rows = rows;
    w.positions = std::move(at);
    encode_block(c, x, w, 1);
}

void stage_delete(CoreIndex &c, StagedWrite &w, nb::handle positions) {
    w.version = c.version;
    w.dim = c.dim;
    const int64_t rows = c.rows;
    std::vector<int64_t> del;
    for (nb::handle item : positions)
        del.push_back(position_in(rows, item));
    std::sort(del.begin(), del.end());
    del.erase(std::unique(del.begin(), del.end()), del.end());
    w.kind = StagedWrite::Kind::Delete;
    w.rows = rows - static_cast<int64_t>(del.size());
    w.positions = std::move(del);
}

// The swaps of a staged write, under the write lock: no allocation, no Python code.
void apply_in_place(CoreIndex &c, StagedWrite &w) {
    const int64_t nw = c.nw();
    switch (w.kind) {
    case StagedWrite::Kind::Append: {
        const int64_t first = c.rows;
        c.codes.insert(c.codes.end(), w.codes.begin(), w.codes.end());  // within the reserved room
        c.rows = w.rows;
        c.drop_sample();
        c.refresh_slices(first, w.threads);
        break;
    }
    case StagedWrite::Kind::Update:
        for (size_t i = 0; i < w.positions.size(); ++i) {
            const int64_t p = w.positions[i];
            std::copy(w.codes.begin() + i * nw, w.codes.begin() + (i + 1) * nw, c.codes.begin() + p * nw);
            if (c.sliced)
                hs::slice_row(c.codes.data() + p * nw, c.dim, p, c.slices.data());
        }
        c.drop_sample();
        break;
    case StagedWrite::Kind::Delete: {
        if (w.positions.empty())
            break;
        // Survivors move down in order; the vector shrinks within its room.
        int64_t out = w.positions.front();
        size_t di = 0;
        for (int64_t r = w.positions.front(); r < c.rows; ++r) {
            if (di < w.positions.size() && w.positions[di] == r) {
                ++di;
                continue;
            }
            std::copy(c.codes.begin() + r * nw, c.codes.begin() + (r + 1) * nw, c.codes.begin() + out * nw);
            ++out;
        }
        c.codes.resize(static_cast<size_t>(out * nw));
        c.rows = out;
        c.drop_sample();
        c.refresh_slices(w.positions.front(), 1);
        break;
    }
    case StagedWrite::Kind::Fit:
        break;
    }
}

// Puts a staged write in place. Refused (RuntimeError, nothing changed) when the
// stage was written since the write was staged, or the write was committed already.
void commit(CoreIndex &c, StagedWrite &w) {
    bool in_range = true;  // implied by the version; checked as well, since the commit writes by position
    for (int64_t p : w.positions)
        in_range &= p < c.rows;
    if (w.done || w.version != c.version || (w.kind != StagedWrite::Kind::Fit && w.dim != c.dim) || !in_range)
        raise_format(PyExc_RuntimeError, "the binary stage changed since this write was staged");
    w.done = true;
    if (w.kind == StagedWrite::Kind::Fit) {
        install(c, w.dim, std::move(w.med), std::move(w.codes), w.rows, w.medians, w.threads);
        w.medians = nb::none();
        return;
    }
    korvex::GilRelease release;
    std::unique_lock<std::shared_mutex> guard(c.lock);
    apply_in_place(c, w);
    ++c.version;
}

void train(CoreIndex &c, nb::handle embeddings, nb::handle fit_values, bool parallel) {
    StagedWrite w;
    stage_fit(c, w, embeddings, fit_values, parallel);
    commit(c, w);
}

void append(CoreIndex &c, nb::handle vectors, nb::handle parallel) {
    StagedWrite w;
    stage_append(c, w, vectors, korvex::truthy(parallel));
    commit(c, w);
}

void update_vector(CoreIndex &c, nb::handle position, nb::handle vector) {
    require_trained(c);
    position_in(c.rows, position);  // an IndexError before a shape error, as before
    nb::object arr = g_np.attr("ascontiguousarray")(g_np.attr("atleast_2d")(vector), "dtype"_a = g_np.attr("float32"));
    if (nb::cast<int>(arr.attr("ndim")) != 2 || nb::cast<int64_t>(arr.attr("shape")[0]) < 1 ||
        nb::cast<int64_t>(arr.attr("shape")[1]) != c.dim)
        raise_format(PyExc_ValueError, "vector must have dimension %lld, got shape %s", (long long)c.dim,
                     shape_text(arr).c_str());
    nb::object first = arr[korvex::slice(0, 1)];
    StagedWrite w;
    stage_update(c, w, nb::make_tuple(position), first);
    commit(c, w);
}

void delete_rows(CoreIndex &c, nb::handle positions) {
    StagedWrite w;
    stage_delete(c, w, positions);
    commit(c, w);
}

// ---------------------------------------------------------------------------
// Searches

struct Queries {
    nb::object arr;
    Buffer buf;
    int64_t n = 0;
    int64_t dim = 0;  // the stage's dimension the queries were checked against
};

// The queries were sized for `q.dim`; a refit from another thread between the
// check and the read lock would make the scan read past them.
void require_same_dim(const CoreIndex &c, const Queries &q) {
    if (c.dim != q.dim)
        throw std::runtime_error("the binary stage was retrained during the search");
}

Queries take_queries(const CoreIndex &c, nb::handle queries) {
    Queries q;
    q.arr = as_float32(queries, "queries", 2);
    q.buf = Buffer::of<float>(q.arr, "float", 2);
    q.n = q.buf.shape(0);
    q.dim = c.dim;
    if (q.buf.shape(1) != c.dim)
        raise_format(PyExc_ValueError, "queries must have dimension %lld, got shape %s", (long long)c.dim,
                     shape_text(q.arr).c_str());
    return q;
}

int64_t width_arg(nb::handle k_h, int64_t available) {
    const int64_t k = korvex::to_index(k_h);
    return std::max<int64_t>(0, std::min(k, available));  // a negative width asks for nothing
}

struct Output {
    nb::object ids, dists;
    Buffer ids_buf, dists_buf;
};

Output make_output(int64_t nq, int64_t width, bool want_distances) {
    Output o;
    o.ids = empty_array({nq, width}, "int32");
    o.ids_buf = Buffer::result_of<int32_t>(o.ids, "int32_t", {nq, width});
    if (want_distances) {
        o.dists = empty_array({nq, width}, "int32");
        o.dists_buf = Buffer::result_of<int32_t>(o.dists, "int32_t", {nq, width});
    } else {
        o.dists = nb::none();
    }
    return o;
}

// The forms of the queries (core_hamming.hpp): sign bits and weight planes,
// `form_words(nw, planes)` words per query. Call with the read lock held.
std::vector<uint64_t> encode_forms(const CoreIndex &c, const float *q, int64_t nq, int planes, int threads) {
    const int64_t fw = hm::form_words(c.nw(), planes);
    std::vector<uint64_t> out(static_cast<size_t>(nq * fw));
    korvex::FailureCounter failures;
#pragma omp parallel num_threads(threads) if (threads > 1 && nq > 64)
    {
        std::vector<uint32_t> weights;
        try {
            weights.resize(static_cast<size_t>(c.dim));
        } catch (...) {
            failures.add();
        }
#pragma omp for schedule(static)
        for (int64_t i = 0; i < nq; ++i)
            if (weights.size() == static_cast<size_t>(c.dim))
                hm::encode_query(q + i * c.dim, c.med.data(), c.dim, planes, weights.data(), out.data() + i * fw);
    }
    if (failures.any())
        throw std::bad_alloc();
    return out;
}

// One code row of nw words: a plain loop, since a library copy of a size unknown
// at compile time costs a call per row of a few words.
inline void copy_row(uint64_t *dst, const uint64_t *src, int64_t nw) {
    for (int64_t w = 0; w < nw; ++w)
        dst[w] = src[w];
}

// What every scan of one call shares.
struct Scan {
    const CoreIndex &c;
    Kernels kern;
    int planes;
    const uint64_t *forms;  // form_words(nw, planes) words per query
    int64_t fw;
    const int64_t *subset;  // ascending positions, or null for all rows
    int64_t total;          // rows scanned: subset entries or all rows
    int64_t width;
    uint32_t max_dist;
    int64_t block;           // rows per distance block
    bool dense;              // hits expected in most groups of eight rows (see ScanFn)
    const uint64_t *sample;  // codes of the sample rows (hm::sample_size), or null
    int64_t sample_rows;
    // Scans at a level with a sliced kernel: the slices, each query's program and,
    // for a subset, the mask of its rows. Rows are then split between threads at
    // block boundaries.
    const uint64_t *slices = nullptr;
    const hs::Program *programs = nullptr;
    const uint64_t *allow = nullptr;
    // Where scan ranges end: subset entries when the listed rows are gathered, else rows.
    int64_t span() const { return subset && !slices ? total : c.rows; }
};

struct ScanScratch {
    std::vector<uint32_t> dist, pos, hist;
    std::vector<uint64_t> hits, gather;
    explicit ScanScratch(const Scan &sc)
        : dist(static_cast<size_t>(std::max(sc.block, sc.sample_rows))),
          pos(sc.subset ? static_cast<size_t>(sc.block) : 0),
          hits(static_cast<size_t>(std::max(sc.block, kSliceChunk * hs::kRows) + hm::kBelowSlack)),
          gather(sc.subset ? static_cast<size_t>(sc.block * sc.c.nw()) : 0) {}
};

// Scans rows [r0, r1) — or the listed rows subset[r0..r1) — for queries
// [q0, q0 + nq), feeding one selector per query. Each block of rows is read once
// for all the queries while it is in cache; rows are offered in ascending
// position order, and only those below the selector's current bound.
void scan_range(const Scan &sc, int64_t q0, int64_t nq, hm::Selector *sel, int64_t r0, int64_t r1, ScanScratch &s) {
    if (sc.slices) {  // r0 is a block boundary
        const int64_t bend = hs::blocks_for(r1);
        for (int64_t b = r0 / hs::kRows; b < bend; b += kSliceChunk) {
            const int64_t e = std::min(bend, b + kSliceChunk);
            for (int64_t q = 0; q < nq; ++q) {
                const int64_t hits = sc.kern.sliced(sc.programs[q0 + q], sc.slices, sc.c.dim, b, e, r1,
                                                    sel[q].bound(), sc.allow, s.hits.data());
                sel[q].append(s.hits.data(), hits);
            }
        }
        return;
    }
    const int64_t nw = sc.c.nw();
    for (int64_t b0 = r0; b0 < r1; b0 += sc.block) {
        const int64_t n = std::min(sc.block, r1 - b0);
        const uint64_t *rows;
        const uint32_t *pos = nullptr;
        if (sc.subset) {
            const uint64_t *codes = sc.c.codes.data();
            for (int64_t i = 0; i < n; ++i) {
                const int64_t r = sc.subset[b0 + i];
                copy_row(s.gather.data() + i * nw, codes + r * nw, nw);
                s.pos[i] = static_cast<uint32_t>(r);
            }
            rows = s.gather.data();
            pos = s.pos.data();
        } else {
            rows = sc.c.codes.data() + b0 * nw;
        }
        for (int64_t q = 0; q < nq; ++q) {
            const int64_t hits = sc.kern.rows.scan(sc.forms + (q0 + q) * sc.fw, rows, n, nw, sc.planes,
                                                   sel[q].bound(), pos, static_cast<uint32_t>(b0), sc.dense,
                                                   s.hits.data());
            sel[q].append(s.hits.data(), hits);
        }
    }
}

// The starting bound of query q: from its distances to the sample rows, or none.
uint32_t start_bound(const Scan &sc, int64_t q, ScanScratch &s) {
    if (!sc.sample)
        return UINT32_MAX;
    sc.kern.rows.dist(sc.forms + q * sc.fw, sc.sample, sc.sample_rows, sc.c.nw(), sc.planes, s.dist.data());
    return hm::sample_bound(s.dist.data(), sc.sample_rows, sc.width, sc.total, sc.max_dist, s.hist);
}

// A selector that started from a sample's bound and found fewer than `width` rows
// below it: scan again from no bound. Rare; the result is the same either way.
void rescan_if_short(const Scan &sc, int64_t q, hm::Selector &sel, ScanScratch &s) {
    if (static_cast<int64_t>(sel.size()) >= sc.width || !sc.sample)
        return;
    sel.reset(sc.width, sc.max_dist);
    scan_range(sc, q, 1, &sel, 0, sc.span(), s);
}

// The codes of the sample rows (of all rows, or of the listed ones); empty when
// no sample pays.
std::vector<uint64_t> gather_sample(const CoreIndex &c, const int64_t *subset, int64_t total, int64_t width) {
    const int64_t n = hm::sample_size(width, total), nw = c.nw();
    std::vector<uint64_t> out(static_cast<size_t>(n * nw));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t j = hm::sample_row(i, n, total), r = subset ? subset[j] : j;
        copy_row(out.data() + i * nw, c.codes.data() + r * nw, nw);
    }
    return out;
}

// gather_sample, reusing the last sample of all rows, or of a planned subset's
// rows, while the rows are unchanged (call with `lock` held shared).
std::shared_ptr<const std::vector<uint64_t>> sample_of(const CoreIndex &c, const int64_t *subset, int64_t total,
                                                       int64_t width, const SubsetPlan *plan) {
    const int64_t n = hm::sample_size(width, total);
    if ((subset && !plan) || n == 0)
        return std::make_shared<const std::vector<uint64_t>>(gather_sample(c, subset, total, width));
    std::mutex &lock = plan ? plan->sample_lock : c.sample_lock;
    std::shared_ptr<const std::vector<uint64_t>> &kept = plan ? plan->sample : c.sample;
    int64_t &kept_rows = plan ? plan->sample_rows : c.sample_rows;
    {
        std::lock_guard<std::mutex> g(lock);
        if (kept && kept_rows == n && (!plan || plan->sample_generation == c.generation))
            return kept;
    }
    auto fresh = std::make_shared<const std::vector<uint64_t>>(gather_sample(c, subset, total, width));
    std::lock_guard<std::mutex> g(lock);
    kept = fresh;
    kept_rows = n;
    if (plan)
        plan->sample_generation = c.generation;
    return fresh;
}

// The mask of the ascending positions subset[0..n) over `rows` rows, as sliced
// scans read it. A word's bits gather in a register and every step stores them,
// so no step waits on the one before through memory and none branches on where
// a word ends.
std::vector<uint64_t> subset_mask(const int64_t *subset, int64_t n, int64_t rows) {
    std::vector<uint64_t> allow(static_cast<size_t>(hs::blocks_for(rows) * hs::kLanes), 0);
    int64_t word = -1;
    uint64_t bits = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t w = subset[i] / 64;
        bits = (w == word ? bits : 0) | (uint64_t(1) << (subset[i] % 64));
        allow[static_cast<size_t>(w)] = bits;
        word = w;
    }
    return allow;
}

// Whether sliced scans of a subset of n positions beat gathering its rows.
bool wide_subset(int64_t n, int64_t rows) { return n > 0 && n * kSlicedSubsetShare >= rows; }

// Top-`width` rows per query by the stage's ranking, over all rows (subset ==
// nullptr) or over the ascending positions subset[0..n_subset). Ties go to the
// smaller position; the result does not depend on the thread count. `plan`, when
// given, is the plan of the subset for the current rows.
void shortlist(const CoreIndex &c, const Kernels &kern, hm::Ranking ranking, const float *queries, int64_t nq,
               int64_t width, const int64_t *subset, int64_t n_subset, bool parallel, int32_t *ids, int32_t *dists,
               const SubsetPlan *plan = nullptr) {
    const uint64_t *allow_given = plan && !plan->allow.empty() ? plan->allow.data() : nullptr;
    if (width == 0 || nq == 0)
        return;
    const int threads = threads_for(parallel);
    const int planes = hm::planes_for(ranking, c.dim);
    const std::vector<uint64_t> forms = encode_forms(c, queries, nq, planes, threads);
    const int64_t nw = c.nw();
    const int64_t total = subset ? n_subset : c.rows;
    const std::shared_ptr<const std::vector<uint64_t>> sample_ptr = sample_of(c, subset, total, width, subset ? plan : nullptr);
    const std::vector<uint64_t> &sample = *sample_ptr;
    // Scans read the slices when this level has a sliced kernel and they are
    // current, unless a narrow subset makes gathering its rows cheaper, or the
    // shortlist is so wide beside the rows that unpacking its rows one by one
    // costs more than the adders save.
    std::vector<hs::Program> programs;
    std::vector<uint64_t> allow;
    if (kern.sliced && c.sliced && planes <= 2 && hs::fits(c.dim) && width * kSlicedWidthShare < c.rows * nw &&
        (!subset || wide_subset(n_subset, c.rows))) {
        if (subset && !allow_given)
            allow = subset_mask(subset, n_subset, c.rows);
        programs.resize(static_cast<size_t>(nq));
        korvex::FailureCounter failed;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1 && nq > 64)
        for (int64_t q = 0; q < nq; ++q) {
            try {
                hs::program_of(forms.data() + q * hm::form_words(nw, planes), c.dim, planes, programs[q]);
            } catch (...) {
                failed.add();
            }
        }
        if (failed.any())
            throw std::bad_alloc();
    }
    // About 1.5 * width rows per scan pass the bound; past 1 in 64 or so, storing
    // every group's hits unconditionally beats a test the branch predictor misses.
    Scan sc{c,
            kern,
            planes,
            forms.data(),
            hm::form_words(nw, planes),
            subset,
            total,
            width,
            hm::max_distance(c.dim, planes),
            std::max<int64_t>(256, kBlockBytes / (8 * std::max<int64_t>(nw, 1))),
            width * 100 >= total,
            sample.empty() ? nullptr : sample.data(),
            static_cast<int64_t>(sample.size()) / std::max<int64_t>(nw, 1)};
    if (!programs.empty()) {
        sc.slices = c.slices.data();
        sc.programs = programs.data();
        sc.allow = !subset ? nullptr : allow_given ? allow_given : allow.data();
    }
    const int64_t span = sc.span();
    korvex::FailureCounter failures;

    // Each part must be much longer than the width, or every part keeps most of its rows.
    const int64_t per_part = std::max<int64_t>(kMinRowsPerThread, 16 * width);
    const int64_t split = std::min<int64_t>(threads, std::max<int64_t>(1, total / per_part));
    if (nq < threads && split > 1) {
        // Few queries: every thread scans one contiguous part of the rows for
        // all queries; parts are merged in position order, so the result does
        // not depend on the split. Sliced scans split at block boundaries.
        const int64_t parts = split;
        auto cut = [&](int64_t p) {
            const int64_t r = span * p / parts;
            return sc.slices && p < parts ? r / hs::kRows * hs::kRows : r;
        };
        ScanScratch first(sc);
        std::vector<uint32_t> bound(static_cast<size_t>(nq));
        for (int64_t q = 0; q < nq; ++q)
            bound[q] = start_bound(sc, q, first);
        std::vector<hm::Selector> sel(static_cast<size_t>(parts * nq));
#pragma omp parallel num_threads(static_cast<int>(parts))
        {
            try {
                ScanScratch s(sc);
#pragma omp for schedule(static, 1)
                for (int64_t p = 0; p < parts; ++p) {
                    for (int64_t q = 0; q < nq; ++q)
                        sel[p * nq + q].reset(width, sc.max_dist, bound[q]);
                    scan_range(sc, 0, nq, &sel[p * nq], cut(p), cut(p + 1), s);
                    for (int64_t q = 0; q < nq; ++q)
                        sel[p * nq + q].compact(width);
                }
            } catch (...) {
                failures.add();
            }
        }
        if (failures.any())
            throw std::bad_alloc();
        for (int64_t q = 0; q < nq; ++q) {
            for (int64_t p = 1; p < parts; ++p)
                sel[q].absorb(sel[p * nq + q]);
            rescan_if_short(sc, q, sel[q], first);
            sel[q].finish(ids + q * width, dists ? dists + q * width : nullptr, width);
        }
        return;
    }
    // Many queries: groups of queries share each block of rows while it is in cache.
    // Groups shrink towards the end of the batch (each a quarter of a thread's share
    // of what is left), so threads that run slower than the rest - a busy core, a
    // virtual CPU the host holds back - leave little for the others to wait on.
    const int64_t max_group = sc.slices ? kMaxSlicedGroup : kMaxGroup;
    std::vector<int64_t> starts;
    for (int64_t q = 0; q < nq;) {
        starts.push_back(q);
        q += std::max<int64_t>(1, std::min<int64_t>(max_group, (nq - q) / (4 * threads)));
    }
    starts.push_back(nq);
    const int64_t ngroups = static_cast<int64_t>(starts.size()) - 1;
#pragma omp parallel num_threads(static_cast<int>(std::min<int64_t>(threads, ngroups)))
    {
        try {
            std::vector<hm::Selector> sel(static_cast<size_t>(starts[1] - starts[0]));  // the first group is the largest
            ScanScratch s(sc);
#pragma omp for schedule(dynamic, 1)
            for (int64_t g = 0; g < ngroups; ++g) {
                const int64_t q0 = starts[static_cast<size_t>(g)], q1 = starts[static_cast<size_t>(g + 1)];
                for (int64_t q = q0; q < q1; ++q)
                    sel[q - q0].reset(width, sc.max_dist, start_bound(sc, q, s));
                scan_range(sc, q0, q1 - q0, sel.data(), 0, span, s);
                for (int64_t q = q0; q < q1; ++q) {
                    rescan_if_short(sc, q, sel[q - q0], s);
                    sel[q - q0].finish(ids + q * width, dists ? dists + q * width : nullptr, width);
                }
            }
        } catch (...) {
            failures.add();
        }
    }
    if (failures.any())
        throw std::bad_alloc();
}

nb::object finish_result(Output &o) {
    nb::object ids = o.ids, dists = o.dists;
    o.ids_buf = Buffer();
    o.dists_buf = Buffer();
    return nb::make_tuple(ids, dists);
}

nb::object search_full(CoreIndex &c, nb::handle queries, nb::handle k_h, nb::handle parallel,
                       nb::handle want_distances) {
    require_trained(c);
    Queries q = take_queries(c, queries);
    const bool par = korvex::truthy(parallel), want = korvex::truthy(want_distances);
    const int64_t width = width_arg(k_h, c.rows);
    Output o = make_output(q.n, width, want);
    const Kernels kern = kernels_now();
    const hm::Ranking ranking = c.ranking;
    {
        korvex::GilRelease release;
        std::shared_lock<std::shared_mutex> guard(c.lock);
        require_same_dim(c, q);
        shortlist(c, kern, ranking, q.buf.data<float>(), q.n, width, nullptr, 0, par, o.ids_buf.data<int32_t>(),
                  want ? o.dists_buf.data<int32_t>() : nullptr);
    }
    return finish_result(o);
}

// Sorted, distinct, in-range positions from any one-dimensional integer array.
std::vector<int64_t> take_positions(const CoreIndex &c, nb::handle positions) {
    nb::object arr = g_np.attr("asarray")(positions);
    if (nb::cast<int>(arr.attr("ndim")) != 1)
        raise_format(PyExc_ValueError, "positions must be a 1-D array, got shape %s", shape_text(arr).c_str());
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && nb::cast<int64_t>(arr.attr("size")) != 0)
        raise_format(PyExc_TypeError, "positions must hold integers, got dtype %s",
                     korvex::repr_of(arr.attr("dtype")).c_str());
    nb::object as64 = g_np.attr("ascontiguousarray")(arr, "dtype"_a = g_np.attr("int64"));
    Buffer b = Buffer::of<int64_t>(as64, "int64_t", 1);
    const int64_t *p = b.data<int64_t>();
    std::vector<int64_t> out(p, p + b.shape(0));
    // Filters hand over sorted, distinct positions: one branch-free pass tells.
    unsigned ascending = 1;
    for (size_t i = 1; i < out.size(); ++i)
        ascending &= static_cast<unsigned>(out[i] > out[i - 1]);
    if (!ascending) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    if (!out.empty() && (out.front() < 0 || out.back() >= c.rows))
        raise_format(PyExc_IndexError, "positions must lie in [0, %lld)", (long long)c.rows);
    return out;
}

// The plan of n positions at p for `rows` rows; the GIL is released while it is made.
std::shared_ptr<const SubsetPlan> plan_subset(const int64_t *p, int64_t n, int64_t rows) {
    auto plan = std::make_shared<SubsetPlan>();
    korvex::GilRelease release;
    unsigned ascending = 1;
    for (int64_t i = 1; i < n; ++i)
        ascending &= static_cast<unsigned>(p[i] > p[i - 1]);
    plan->rows = rows;
    plan->clean = ascending && (n == 0 || (p[0] >= 0 && p[n - 1] < rows));
    plan->all = plan->clean && n == rows;
    if (plan->clean && !plan->all && wide_subset(n, rows))
        plan->allow = subset_mask(p, n, rows);
    return plan;
}

nb::object search_subset(CoreIndex &c, nb::handle queries, nb::handle k_h, nb::handle positions,
                         nb::handle parallel, nb::handle want_distances) {
    require_trained(c);
    Queries q = take_queries(c, queries);
    // A frozen array cannot change, so it is read in place and its plan is kept
    // while it lives; any other array is copied (another thread may write it).
    Buffer frozen;
    nb::object block;  // the frozen memory, held while it is read without the GIL
    std::shared_ptr<const SubsetPlan> plan;
    korvex::FrozenSpan span;
    if (korvex::is_frozen_positions(positions, &span, &block)) {
        frozen = Buffer::of<int64_t>(positions, "const int64_t", 1);
        plan = c.subset_plans.find(positions, span, c.rows);
        if (!plan) {
            plan = plan_subset(frozen.data<int64_t>(), frozen.size(), c.rows);
            // Kept under the rows it was made for: a write while it was made
            // (without the GIL) may have changed them since.
            c.subset_plans.keep(positions, span, plan->rows, plan);
        }
        if (!plan->clean)
            plan.reset();  // refused or sorted as any other array is
    }
    std::vector<int64_t> copied;
    if (!plan)
        copied = take_positions(c, positions);
    const int64_t *subset = plan ? frozen.data<int64_t>() : copied.data();
    int64_t n_subset = plan ? frozen.size() : static_cast<int64_t>(copied.size());
    const bool par = korvex::truthy(parallel), want = korvex::truthy(want_distances);
    const int64_t width = width_arg(k_h, n_subset);
    Output o = make_output(q.n, width, want);
    const Kernels kern = kernels_now();
    const hm::Ranking ranking = c.ranking;
    {
        korvex::GilRelease release;
        std::shared_lock<std::shared_mutex> guard(c.lock);
        require_same_dim(c, q);
        // Positions were checked against the row count read with the GIL held;
        // a delete in between would make them stale, so drop any that now overflow.
        while (n_subset > 0 && subset[n_subset - 1] >= c.rows)
            --n_subset;
        const bool current = plan && plan->rows == c.rows;
        const bool all = current && plan->all;
        shortlist(c, kern, ranking, q.buf.data<float>(), q.n, width, all ? nullptr : subset, all ? 0 : n_subset, par,
                  o.ids_buf.data<int32_t>(), want ? o.dists_buf.data<int32_t>() : nullptr,
                  current && n_subset == static_cast<int64_t>(frozen.size()) ? plan.get() : nullptr);
    }
    return finish_result(o);
}

// Per-query candidate rows: row i of `matrix` lists the positions query i may
// return; entries outside [0, rows) are unused slots, repeats count once.
nb::object search_matrix(CoreIndex &c, nb::handle queries, nb::handle k_h, nb::handle matrix, nb::handle parallel,
                         nb::handle want_distances) {
    require_trained(c);
    Queries q = take_queries(c, queries);
    nb::object arr = g_np.attr("asarray")(matrix);
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        raise_format(PyExc_ValueError, "matrix must be a 2-D array, got shape %s", shape_text(arr).c_str());
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && nb::cast<int64_t>(arr.attr("size")) != 0)
        raise_format(PyExc_TypeError, "matrix must hold integers, got dtype %s",
                     korvex::repr_of(arr.attr("dtype")).c_str());
    nb::object m64 = g_np.attr("ascontiguousarray")(arr, "dtype"_a = g_np.attr("int64"));
    Buffer mb = Buffer::of<int64_t>(m64, "int64_t", 2);
    if (mb.shape(0) != q.n)
        raise_format(PyExc_ValueError, "matrix has %lld rows, expected %lld (one per query)", (long long)mb.shape(0),
                     (long long)q.n);
    const int64_t cols = mb.shape(1);
    const bool par = korvex::truthy(parallel), want = korvex::truthy(want_distances);
    const int64_t width = width_arg(k_h, cols);
    Output o = make_output(q.n, width, want);
    const Kernels kern = kernels_now();
    const hm::Ranking ranking = c.ranking;
    korvex::FailureCounter failures;
    {
        korvex::GilRelease release;
        std::shared_lock<std::shared_mutex> guard(c.lock);
        require_same_dim(c, q);
        const int threads = threads_for(par && q.n > 1);
        const int64_t nq = q.n, nw = c.nw(), rows = c.rows;
        const int64_t *cand = mb.data<int64_t>();
        int32_t *ids = o.ids_buf.data<int32_t>();
        int32_t *dists = want ? o.dists_buf.data<int32_t>() : nullptr;
        const int planes = hm::planes_for(ranking, c.dim);
        const int64_t fw = hm::form_words(nw, planes);
        std::vector<uint64_t> forms;
        try {
            forms = encode_forms(c, q.buf.data<float>(), nq, planes, threads);
        } catch (...) {
            failures.add();
        }
        if (!failures.any() && width > 0) {
#pragma omp parallel num_threads(static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, nq))))
            {
                try {
                    std::vector<uint64_t> packed, gathered;
                    std::vector<uint32_t> rows_of, dist;
                    packed.reserve(static_cast<size_t>(cols));
#pragma omp for schedule(dynamic, 16)
                    for (int64_t qi = 0; qi < nq; ++qi) {
                        // Gather the valid candidates' codes, then one block distance call.
                        // `cand` may be the caller's array, rewritten meanwhile: each entry
                        // is read once and checked before it is used.
                        rows_of.clear();
                        for (int64_t j = 0; j < cols; ++j) {
                            const int64_t r = korvex::read_shared(cand + qi * cols + j);
                            if (r >= 0 && r < rows)
                                rows_of.push_back(static_cast<uint32_t>(r));
                        }
                        const int64_t m = static_cast<int64_t>(rows_of.size());
                        gathered.resize(static_cast<size_t>(m * nw));
                        dist.resize(static_cast<size_t>(m));
                        for (int64_t j = 0; j < m; ++j)
                            copy_row(gathered.data() + j * nw, c.codes.data() + rows_of[j] * nw, nw);
                        kern.rows.dist(forms.data() + qi * fw, gathered.data(), m, nw, planes, dist.data());
                        packed.clear();
                        for (int64_t j = 0; j < m; ++j)
                            packed.push_back((static_cast<uint64_t>(dist[j]) << 32) | rows_of[j]);
                        std::sort(packed.begin(), packed.end());
                        packed.erase(std::unique(packed.begin(), packed.end()), packed.end());
                        const int64_t kept = std::min<int64_t>(width, static_cast<int64_t>(packed.size()));
                        for (int64_t j = 0; j < width; ++j) {
                            const bool hit = j < kept;
                            ids[qi * width + j] = hit ? static_cast<int32_t>(packed[j] & 0xFFFFFFFFu) : -1;
                            if (dists)
                                dists[qi * width + j] = hit ? static_cast<int32_t>(packed[j] >> 32) : -1;
                        }
                    }
                } catch (...) {
                    failures.add();
                }
            }
        }
    }
    korvex::raise_memory_error_if(failures, "failed to allocate shortlist scratch buffers");
    return finish_result(o);
}

// ---------------------------------------------------------------------------
// Persistence: a directory holding meta.json, medians.npy and codes.npy, written
// as one staged save (korvex/files.hpp).

nb::object path_of(nb::handle path) {
    nb::object p = korvex::import_module("pathlib").attr("Path")(korvex::import_module("os").attr("fspath")(path));
    return p;
}

void write_npy(nb::handle dir, const char *name, nb::handle arr) {
    korvex::write_npy(korvex::child(dir, name), arr);
}

void save(CoreIndex &c, nb::handle path) {
    if (!c.trained())
        raise_format(PyExc_RuntimeError, "Cannot save an untrained binary stage.");
    nb::object dir = path_of(path);
    korvex::SaveScope scope(dir);  // joins the vector index's save when it is the caller
    korvex::make_directory(dir);
    nb::object codes, med;
    {
        std::shared_lock<std::shared_mutex> guard(c.lock);  // writers hold the GIL while waiting: no deadlock
        codes = empty_array({c.rows, c.nw()}, "uint64");
        Buffer cb = Buffer::result_of<uint64_t>(codes, "uint64_t", {c.rows, c.nw()});
        std::copy(c.codes.begin(), c.codes.end(), cb.data<uint64_t>());
        med = empty_array({c.dim}, "float32");
        Buffer mb = Buffer::result_of<float>(med, "float", {c.dim});
        std::copy(c.med.begin(), c.med.end(), mb.data<float>());
    }
    write_npy(dir, "codes.npy", codes);
    write_npy(dir, "medians.npy", med);
    nb::dict meta;
    meta["format"] = "korvex-binary-stage";
    meta["version"] = 1;
    meta["dim"] = nb::int_(c.dim);
    meta["rows"] = codes.attr("shape")[0];
    // Readers that predate the key ignore it (and rank by Hamming distance).
    meta["ranking"] = ranking_name(c.ranking);
    korvex::import_module("korvex_engine._persistence")
        .attr("write_config")(korvex::child(dir, "meta.json"), meta);
    scope.commit();
}

[[noreturn]] void corrupted(nb::handle path, const char *what) {
    raise_format(PyExc_ValueError, "Corrupted binary stage at '%s': %s", nb::str(path).c_str(), what);
}

int64_t meta_int(nb::handle meta, const char *key, nb::handle path) {
    nb::object v = meta.attr("get")(key);
    if (!PyLong_CheckExact(v.ptr()))
        corrupted(path, (std::string("meta.json lacks an integer '") + key + "'").c_str());
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || x < 0 || x > INT32_MAX)
        corrupted(path, (std::string("meta.json holds an out-of-range '") + key + "'").c_str());
    return x;
}

nb::object load(nb::handle cls, nb::handle path) {
    nb::object dir = path_of(path);
    nb::object meta = korvex::import_module("korvex_engine._persistence").attr("read_config")(
        korvex::child(dir, "meta.json"));
    if (!nb::str(meta.attr("get")("format")).equal(nb::str("korvex-binary-stage")) ||
        !nb::int_(1).equal(meta.attr("get")("version")))
        corrupted(path, "meta.json does not describe a binary stage of version 1");
    const int64_t dim = meta_int(meta, "dim", path), rows = meta_int(meta, "rows", path);
    hm::Ranking ranking = hm::Ranking::Weighted;  // what a save without the key searches with
    {
        nb::object r = meta.attr("get")("ranking");
        if (!r.is_none()) {
            try {
                ranking = ranking_arg(r);
            } catch (nb::python_error &e) {
                if (!korvex::is_builtin_error(e.value(), PyExc_ValueError))
                    throw;  // (not the file's: a signal handler's exception, say)
                corrupted(path, "meta.json holds a ranking other than 'weighted' or 'hamming'");
            }
        }
    }
    const int64_t nw = hm::words_for(dim);
    nb::object med = korvex::load_npy(korvex::child(dir, "medians.npy"));
    nb::object codes = korvex::load_npy(korvex::child(dir, "codes.npy"));
    auto is = [](nb::handle arr, const char *dtype, int ndim) {
        return nb::isinstance(arr, g_np.attr("ndarray")) && arr.attr("dtype").equal(g_np.attr("dtype")(dtype)) &&
               nb::cast<int>(arr.attr("ndim")) == ndim;
    };
    if (!is(med, "float32", 1) || nb::cast<int64_t>(med.attr("shape")[0]) != dim)
        corrupted(path, "medians.npy is not a float32 vector of the stored dimension");
    if (!is(codes, "uint64", 2) || nb::cast<int64_t>(codes.attr("shape")[0]) != rows ||
        nb::cast<int64_t>(codes.attr("shape")[1]) != nw)
        corrupted(path, "codes.npy does not hold one uint64 code row per stored row");
    med = g_np.attr("ascontiguousarray")(med);
    codes = g_np.attr("ascontiguousarray")(codes);
    Buffer mb = Buffer::of<float>(med, "float", 1);
    Buffer cb = Buffer::of<uint64_t>(codes, "uint64_t", 2);
    if (!all_finite(mb.data<float>(), dim))
        corrupted(path, "medians.npy holds NaN or infinite values");
    const uint64_t *cp = cb.data<uint64_t>();
    if (dim % 64 != 0) {
        const uint64_t unused = ~uint64_t(0) << (dim % 64);
        for (int64_t r = 0; r < rows; ++r)
            if (cp[r * nw + nw - 1] & unused)
                corrupted(path, "codes.npy sets bits beyond the stored dimension");
    }
    nb::object inst = korvex::new_instance<CoreIndex>(cls);
    CoreIndex &c = *nb::inst_ptr<CoreIndex>(inst);
    std::vector<float> m(mb.data<float>(), mb.data<float>() + dim);
    Words cv(cp, cp + rows * nw);
    nb::object medians_copy = med.attr("copy")();
    install(c, dim, std::move(m), std::move(cv), rows, medians_copy, korvex::omp_max_threads());
    c.ranking = ranking;
    return inst;
}

// ---------------------------------------------------------------------------

void require_finite(nb::handle array, nb::handle name) {
    nb::object arr = g_np.attr("asarray")(array);
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "c")
        return;  // integers and booleans are always finite
    bool ok;
    if (arr.attr("dtype").equal(g_np.attr("dtype")("float32")) &&
        nb::cast<bool>(arr.attr("flags").attr("c_contiguous"))) {
        Buffer b = Buffer::acquire(arr, "float", korvex::Kind::Float, sizeof(float), nb::cast<int>(arr.attr("ndim")));
        korvex::GilRelease release;
        ok = all_finite(b.data<float>(), b.size());
    } else {
        ok = korvex::truthy(g_np.attr("isfinite")(arr).attr("all")());
    }
    if (!ok)
        raise_format(PyExc_ValueError, "%S contains NaN or infinite values", nb::str(name).ptr());
}

}  // namespace

NB_MODULE(core, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::require_numpy();
    g_np = korvex::import_module("numpy").release();
    m.doc() = "Binary stage of the vector index: sign bits against per-dimension medians, packed 64 per\n"
              "word, and shortlists by popcount with ties broken by position: each mismatching bit weighed\n"
              "by the query's distance to that dimension's median (ranking \"weighted\"), or counted once\n"
              "(ranking \"hamming\").";
    // The best SIMD level of this CPU; KORVEX_SIMD may cap it per call (korvex/cpu.hpp).
    m.attr("SIMD") = korvex::simd::level_name(korvex::simd::cpu_level());

    nb::class_<StagedWrite>(m, "_StagedWrite", "A write of the binary stage built aside; `_commit` puts it in place.");
    auto cls = nb::class_<CoreIndex>(m, "_CoreIndex", nb::type_slots(korvex::gc_slots<CoreIndex>),
                                     "Sign-bit codes of the index's rows and their shortlists.")
        .def(nb::init<>())
        .def(
            "fit", [](CoreIndex &c, nb::handle e, nb::handle parallel) { train(c, e, nb::none(), korvex::truthy(parallel)); },
            "embeddings"_a.none(), "parallel"_a.none() = false,
            "Learns the per-dimension medians of `embeddings` and holds one code row per embedding row,\n"
            "replacing any earlier rows.")
        .def(
            "_train_from_params",
            [](CoreIndex &c, nb::handle e, nb::handle fv, nb::handle parallel) {
                if (fv.is_none())
                    raise_format(PyExc_ValueError, "fit_values must not be None");
                train(c, e, fv, korvex::truthy(parallel));
            },
            "embeddings"_a.none(), "fit_values"_a.none(), "parallel"_a.none() = false,
            "Like fit, with the given medians (kept by reference as `medians`).")
        .def("append", &append, "vectors"_a.none(), "parallel"_a.none() = false, "Appends one code row per vector.")
        .def("update_vector", &update_vector, "position"_a.none(), "vector"_a.none(),
             "Replaces the code row at `position` with the codes of `vector` (its first row when 2-D).")
        .def("delete_rows", &delete_rows, "positions"_a.none(),
             "Removes the rows at `positions`; survivors keep their order.")
        .def(
            "_stage_fit",
            [](CoreIndex &c, nb::handle e, nb::handle fv, nb::handle parallel) {
                StagedWrite w;
                stage_fit(c, w, e, fv, korvex::truthy(parallel));
                return w;
            },
            "embeddings"_a.none(), "fit_values"_a.none(), "parallel"_a.none() = false,
            "fit (fit_values None) or _train_from_params, staged: nothing changes until _commit.")
        .def(
            "_stage_append",
            [](CoreIndex &c, nb::handle v, nb::handle parallel) {
                StagedWrite w;
                stage_append(c, w, v, korvex::truthy(parallel));
                return w;
            },
            "vectors"_a.none(), "parallel"_a.none() = false, "append, staged.")
        .def(
            "_stage_update",
            [](CoreIndex &c, nb::handle p, nb::handle v) {
                StagedWrite w;
                stage_update(c, w, p, v);
                return w;
            },
            "positions"_a.none(), "vectors"_a.none(),
            "update_vector of each position with the matching row of the float32 matrix `vectors`, staged.")
        .def(
            "_stage_delete",
            [](CoreIndex &c, nb::handle p) {
                StagedWrite w;
                stage_delete(c, w, p);
                return w;
            },
            "positions"_a.none(), "delete_rows, staged.")
        .def("_commit", &commit, "staged"_a,
             "Puts a staged write in place without running Python code; refused (nothing changed) when\n"
             "the stage was written since it was staged.")
        .def("search_full", &search_full, "queries"_a.none(), "k_h"_a.none(), "parallel"_a.none() = false, "want_distances"_a.none() = false,
             "Per query, the k_h nearest rows by the stage's ranking (ties: smaller position first), as\n"
             "(int32 positions padded with -1, int32 distances or None).")
        .def("search_subset", &search_subset, "queries"_a.none(), "k_h"_a.none(), "positions"_a.none(), "parallel"_a.none() = false,
             "want_distances"_a.none() = false, "search_full restricted to the given positions, shared by every query.")
        .def("search", &search_matrix, "queries"_a.none(), "k_h"_a.none(), "matrix"_a.none(), "parallel"_a.none() = false,
             "want_distances"_a.none() = false,
             "search_full restricted per query to the positions of its row of `matrix` (other\n"
             "values are ignored, repeats count once).")
        .def("save", &save, "path"_a.none(), "Writes the stage to the directory `path` (created as needed).")
        .def_prop_ro("medians", [](CoreIndex &c) { return c.medians; },
                     "Per-dimension medians, None until trained.")
        .def_prop_ro("rows", [](CoreIndex &c) { return c.rows; }, "Number of code rows held.")
        .def_prop_ro("dim", [](CoreIndex &c) -> nb::object { return c.trained() ? nb::object(nb::int_(c.dim)) : nb::object(nb::none()); },
                     "Dimension of the trained stage, None until trained.")
        .def_prop_ro("is_trained", [](CoreIndex &c) { return c.trained(); })
        .def_prop_rw("ranking", [](CoreIndex &c) { return ranking_name(c.ranking); },
                     [](CoreIndex &c, nb::handle v) { c.ranking = ranking_arg(v); },
                     "How shortlists rank rows: \"weighted\" (the default; a mismatching bit costs the query's\n"
                     "distance to that dimension's median, quantised to 2 bits) or \"hamming\" (each costs 1).\n"
                     "Saved with the stage; a save without it loads as \"weighted\".");
    korvex::def_classmethod(cls, "load", &load, "cls"_a, "path"_a.none(), "Loads a stage written by save(); checks every file.");
    korvex::refuse_pickling(cls);

    m.def("_require_finite", &require_finite, "array"_a.none(), "name"_a.none(),
          "Raises ValueError '<name> contains NaN or infinite values' when `array` holds one.");
    korvex::account_calls(m);  // last: every function and method is defined
}
