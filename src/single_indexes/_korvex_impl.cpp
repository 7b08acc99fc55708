// Quantised vector index (index kind "korvex").
//
// Every document lives twice: as a sign-bit row in the binary stage, which
// gives the Hamming shortlist of a search, and as a row of uint8 codes (256
// levels per dimension) in the code store `_VectorStore`, which reranks the
// shortlist by exact squared L2 over the codes. Scores are exp(-d / d_scale).
//
// Both classes reach the other modules only through this module's globals,
// looked up at each use, and reach each other only through interpreter-visible
// methods, so Python subclasses and rebound globals take effect.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/frozen.hpp"
#include "korvex/error_types.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/paths.hpp"
#include "korvex/gc.hpp"
#include "korvex/globals.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/records.hpp"
#include "korvex_scale.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_format;

namespace {

korvex::ModuleGlobals G;
nb::object np() { return G("np"); }

constexpr double kEmptyDistance = 2147483647.0;

// Positional and keyword arguments bound to a fixed parameter list with the
// interpreter's own TypeError texts.
template <size_t N> struct Bound {
    nb::handle v[N];
    nb::handle get(size_t i, nb::handle dflt = nb::none()) const { return v[i].is_valid() ? v[i] : dflt; }
    bool given(size_t i) const { return v[i].is_valid(); }
};

template <size_t N>
Bound<N> bind(const char *fname, std::initializer_list<const char *> names, size_t n_required, const nb::args &args,
              const nb::kwargs &kwargs) {
    Bound<N> b;
    korvex::bind_call(fname, names, n_required, args, kwargs, b.v);
    return b;
}

std::string text_of(nb::handle obj) { return std::string(nb::str(obj).c_str()); }
std::string shape_text(nb::handle arr) { return text_of(arr.attr("shape")); }
int64_t rows_of(nb::handle arr) { return nb::cast<int64_t>(arr.attr("shape")[0]); }
int ndim_of(nb::handle arr) { return nb::cast<int>(arr.attr("ndim")); }

nb::object py_bool(bool v) { return nb::bool_(v); }

// Staged file writes and checked reads (korvex/files.hpp).
void write_npy(nb::handle dir, const char *name, nb::handle arr) {
    korvex::write_npy(korvex::child(dir, name), arr);
}

nb::object load_npy(nb::handle dir, const char *name) { return korvex::load_npy(korvex::child(dir, name)); }

// ===========================================================================
// Code store

struct VectorStore {
    int32_t bytes_ = 256;
    nb::object boundaries = nb::none();
    nb::object matrix = nb::none();

    auto gc_fields() { return std::array{&boundaries, &matrix}; }
};

nb::object as_uint8(nb::handle codes) { return codes.attr("astype")(np().attr("uint8")); }

// A code store write built aside: everything that runs Python code or allocates
// happens while staging; `store_commit` then only writes bytes and swaps fields.
struct StoreStage {
    nb::object matrix;                // what the store holds afterwards
    nb::object boundaries;            // set by a fit
    korvex::Buffer target, codes;     // an update: `codes` rows go into `target` at `positions`
    std::vector<int64_t> positions;
};

StoreStage stage_store_fit(nb::handle data, nb::handle boundaries, bool parallel) {
    StoreStage st;
    st.matrix = as_uint8(G("encode_dataset")(data, boundaries, py_bool(parallel)));
    st.boundaries = nb::borrow(boundaries);
    return st;
}

StoreStage stage_store_append(VectorStore &s, nb::handle embeddings, bool parallel) {
    nb::object codes = as_uint8(G("encode_dataset")(embeddings, s.boundaries, py_bool(parallel)));
    if (s.matrix.is_none())
        raise_format(PyExc_RuntimeError, "Cannot append to an unfitted index.");
    StoreStage st;
    st.matrix = np().attr("concatenate")(nb::make_tuple(s.matrix, codes), "axis"_a = 0);
    return st;
}

// Rows of `vectors` (a float32 matrix) encoded for `positions`, written in place by
// the commit (into a copy when the held matrix cannot be written).
StoreStage stage_store_update(VectorStore &s, const std::vector<int64_t> &positions, nb::handle vectors) {
    nb::object codes = np().attr("ascontiguousarray")(
        as_uint8(G("encode_dataset")(vectors, s.boundaries, py_bool(false))));
    if (s.matrix.is_none())
        raise_format(PyExc_RuntimeError, "Cannot update an unfitted index.");
    StoreStage st;
    st.matrix = s.matrix;
    nb::object flags = st.matrix.attr("flags");
    if (!korvex::truthy(flags.attr("writeable")) || !korvex::truthy(flags.attr("c_contiguous")))
        st.matrix = np().attr("array")(st.matrix, "dtype"_a = np().attr("uint8"), "order"_a = "C");
    st.target = korvex::Buffer::of<uint8_t>(st.matrix, "uint8_t", 2, true);
    st.codes = korvex::Buffer::of<uint8_t>(codes, "uint8_t", 2);
    if (st.codes.shape(0) != static_cast<int64_t>(positions.size()) || st.codes.shape(1) != st.target.shape(1))
        raise_format(PyExc_ValueError, "could not broadcast codes of shape %s into rows of width %lld",
                     shape_text(codes).c_str(), static_cast<long long>(st.target.shape(1)));
    for (int64_t p : positions)
        if (p < 0 || p >= st.target.shape(0))
            raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld",
                         static_cast<long long>(p), static_cast<long long>(st.target.shape(0)));
    st.positions = positions;
    return st;
}

// The rows not in `dropped` (ascending, distinct, in range), in order, as a new matrix.
StoreStage stage_store_delete(VectorStore &s, const std::vector<int64_t> &dropped) {
    StoreStage st;
    st.matrix = s.matrix;
    if (s.matrix.is_none() || dropped.empty())
        return st;
    korvex::Buffer held = korvex::Buffer::of<uint8_t>(s.matrix, "uint8_t", 2);
    const int64_t rows = held.shape(0), cols = held.shape(1);
    if (dropped.back() >= rows)
        raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld",
                     static_cast<long long>(dropped.back()), static_cast<long long>(rows));
    const int64_t kept = rows - static_cast<int64_t>(dropped.size());
    st.matrix = np().attr("empty")(nb::make_tuple(kept, cols), "dtype"_a = np().attr("uint8"));
    korvex::Buffer out = korvex::Buffer::result_of<uint8_t>(st.matrix, "uint8_t", {kept, cols});
    korvex::GilRelease release;
    const uint8_t *src = held.data<uint8_t>();
    uint8_t *dst = out.data<uint8_t>();
    int64_t from = 0;
    for (size_t i = 0; i <= dropped.size(); ++i) {  // the runs between dropped rows
        const int64_t to = i < dropped.size() ? dropped[i] : rows;
        std::copy(src + from * cols, src + to * cols, dst);
        dst += (to - from) * cols;
        from = to + 1;
    }
    return st;
}

// Puts a staged write in place: byte copies and field swaps only.
void store_commit(VectorStore &s, StoreStage &st) {
    if (st.target.valid()) {
        const int64_t cols = st.target.shape(1);
        for (size_t i = 0; i < st.positions.size(); ++i)
            std::copy(st.codes.data<uint8_t>() + i * cols, st.codes.data<uint8_t>() + (i + 1) * cols,
                      st.target.data<uint8_t>() + st.positions[i] * cols);
    }
    if (st.boundaries.is_valid())
        s.boundaries = st.boundaries;
    s.matrix = st.matrix;
}

// Trains from the given boundaries; the fields change only when encoding succeeded.
void store_train(VectorStore &s, nb::handle data, nb::handle boundaries, bool parallel) {
    StoreStage st = stage_store_fit(data, boundaries, parallel);
    store_commit(s, st);
}

void store_init(VectorStore *self, nb::args args, nb::kwargs kwargs) {
    auto a = bind<1>("__init__", {"bytes_"}, 0, args, kwargs);
    const int32_t levels = a.given(0) ? korvex::to_int32(a.get(0)) : 256;
    if (levels > 256)
        raise_format(PyExc_ValueError, "bytes_ must be at most 256 (codes are stored as bytes), got %d", levels);
    new (self) VectorStore();
    self->bytes_ = levels;
}

nb::object store_fit(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<2>("fit", {"embeddings", "parallel"}, 1, args, kwargs);
    const bool parallel = korvex::truthy(a.get(1, Py_False));
    nb::object boundaries = G("generate_numba")(a.get(0), nb::int_(s.bytes_));
    store_train(s, a.get(0), boundaries, parallel);
    return nb::none();
}

nb::object store_train_mapped(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<3>("_train_mapped", {"embeddings", "boundaries", "parallel"}, 2, args, kwargs);
    store_train(s, a.get(0), a.get(1), korvex::truthy(a.get(2, Py_False)));
    return nb::none();
}

nb::object store_search(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<4>("search", {"vectors", "k", "candidates", "parallel"}, 2, args, kwargs);
    const int32_t k = korvex::to_int32(a.get(1));
    const bool parallel = korvex::truthy(a.get(3, Py_False));
    nb::object queries = as_uint8(G("encode_dataset")(a.get(0), s.boundaries, py_bool(parallel)));
    nb::object res = G("_search")("vectors"_a = s.matrix, "queries"_a = queries, "k"_a = k,
                                  "bm25"_a = a.get(2), "parallel"_a = py_bool(parallel));
    nb::object ids = res[0], dists = res[1];
    return nb::make_tuple(ids.attr("astype")(np().attr("int64")), dists.attr("astype")(np().attr("float64")));
}

nb::object store_update_row(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<2>("_update_row", {"doc_id", "vector"}, 2, args, kwargs);
    const int32_t doc_id = korvex::to_int32(a.get(0));
    nb::object v = np().attr("asarray")(np().attr("atleast_2d")(a.get(1)), "dtype"_a = np().attr("float32"));
    nb::object codes = as_uint8(G("encode_dataset")(v, s.boundaries, py_bool(false)));
    if (s.matrix.is_none())
        raise_format(PyExc_RuntimeError, "Cannot update an unfitted index.");
    s.matrix[nb::int_(doc_id)] = codes[0];  // numpy checks the index and the row width
    return nb::none();
}

nb::object store_append_rows(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<2>("_append_rows", {"embeddings", "parallel"}, 2, args, kwargs);
    StoreStage st = stage_store_append(s, a.get(0), korvex::truthy(a.get(1)));
    store_commit(s, st);
    return nb::none();
}

nb::object store_delete_rows(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<1>("_delete_rows", {"positions"}, 1, args, kwargs);
    if (s.matrix.is_none()) {
        for (nb::handle p : a.get(0))  // nothing to delete from; still iterate so bad input is reported
            korvex::to_int32(p);
        return nb::none();
    }
    nb::object keep = np().attr("ones")(rows_of(s.matrix), "dtype"_a = np().attr("bool_"));
    for (nb::handle p : a.get(0))
        keep[nb::int_(korvex::to_int32(p))] = nb::bool_(false);
    s.matrix = s.matrix[keep];
    return nb::none();
}

nb::object store_save(VectorStore &s, nb::args args, nb::kwargs kwargs) {
    auto a = bind<1>("save", {"directory"}, 1, args, kwargs);
    if (s.matrix.is_none() || s.boundaries.is_none())
        raise_format(PyExc_RuntimeError, "Cannot save an unfitted index.");
    nb::object dir = G("Path")(a.get(0));
    korvex::SaveScope scope(dir);  // joins the vector index's save when it is the caller
    korvex::make_directory(dir);
    write_npy(dir, "matrix.npy", s.matrix);
    write_npy(dir, "boundaries.npy", s.boundaries);
    nb::dict cfg;
    cfg["index_type"] = "vectorstore";
    G("write_config")(korvex::child(dir, "config.json"), cfg);
    scope.commit();
    return nb::none();
}

nb::object store_load(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    auto a = bind<1>("load", {"directory"}, 1, args, kwargs);
    korvex::check_str_arg(a.get(0), "directory");
    nb::object dir = G("Path")(a.get(0));
    korvex::check_saved_kind(dir, "vectorstore");
    nb::object inst = korvex::new_instance<VectorStore>(cls);
    VectorStore &s = *nb::inst_ptr<VectorStore>(inst);
    s.bytes_ = 256;
    nb::object matrix = load_npy(dir, "matrix.npy");
    nb::object boundaries = load_npy(dir, "boundaries.npy");
    // A crafted file must be refused here rather than reach the native kernels.
    if (!matrix.attr("dtype").equal(np().attr("dtype")("uint8")) || ndim_of(matrix) != 2)
        raise_format(PyExc_ValueError, "Corrupted code store at '%s': matrix.npy is not a 2-D uint8 array.",
                     text_of(a.get(0)).c_str());
    const std::string kind = nb::cast<std::string>(boundaries.attr("dtype").attr("kind"));
    if (ndim_of(boundaries) != 2 || (kind != "f" && kind != "i" && kind != "u") ||
        !boundaries.attr("shape")[0].equal(matrix.attr("shape")[1]))
        raise_format(PyExc_ValueError,
                     "Corrupted code store at '%s': boundaries.npy does not hold one row of numbers per "
                     "dimension of matrix.npy.",
                     text_of(a.get(0)).c_str());
    // Boundaries every encoding refuses (NaN, out of order, too many levels) would
    // load and then fail every search: encoding no rows runs the same checks.
    try {
        G("encode_dataset")(np().attr("zeros")(nb::make_tuple(0, matrix.attr("shape")[1]), "dtype"_a = "float32"),
                            boundaries, py_bool(false));
    } catch (nb::python_error &e) {
        if (!korvex::is_builtin_error(e.value(), PyExc_ValueError))
            throw;
        raise_format(PyExc_ValueError, "Corrupted code store at '%s': boundaries.npy cannot encode a vector (%s).",
                     text_of(a.get(0)).c_str(), text_of(e.value()).c_str());
    }
    s.matrix = np().attr("ascontiguousarray")(matrix);
    s.boundaries = boundaries;
    return inst;
}


// ===========================================================================
// Vector index

struct KorvexCore {
    korvex::WriteCount writes;  // a save refuses to commit when one ran meanwhile
    uint64_t version = 0;       // counts committed writes (see Staged)
    nb::object coreindex = nb::none();
    nb::object vectorstore = nb::none();
    nb::object n_candidates = nb::none();
    nb::object ids = nb::none();
    nb::object d_scale = nb::none();

    auto gc_fields() { return std::array{&coreindex, &vectorstore, &n_candidates, &ids, &d_scale}; }
};

void core_fields(KorvexCore &c, nb::handle n_candidates) {
    c.coreindex = G("_CoreIndex")();
    c.vectorstore = G("_VectorStore")(256);
    c.n_candidates = nb::borrow(n_candidates);
    c.ids = nb::list();
    c.d_scale = nb::none();
}

nb::object store_matrix(const KorvexCore &c) { return c.vectorstore.attr("matrix"); }

bool is_trained(const KorvexCore &c) { return korvex::truthy(c.vectorstore.attr("is_trained")); }

int64_t n_rows(const KorvexCore &c) {
    nb::object m = store_matrix(c);
    return m.is_none() ? 0 : rows_of(m);
}

nb::object default_ids(int64_t from, int64_t to) {
    nb::list out;
    for (int64_t i = from; i < to; ++i)
        out.append(nb::str(std::to_string(i).c_str()));
    return out;
}

int64_t default_n_candidates(double n) {
    const double a = std::ceil(std::sqrt(n) * 60.0);
    const double b = std::ceil((n / 1.83402489626556) * 0.8);
    const double cap = nb::cast<double>(nb::float_(G("MAX_DEFAULT_N_CANDIDATES")));
    return static_cast<int64_t>(std::min(cap, std::min(a, b)));
}

// The shortlist width after a write leaving `rows` rows: a width once set stays.
nb::object auto_k_for(const KorvexCore &c, int64_t rows) {
    if (!c.n_candidates.is_none())
        return c.n_candidates;
    return nb::int_(default_n_candidates(static_cast<double>(rows)));
}

void resolve_auto_k(KorvexCore &c) { c.n_candidates = auto_k_for(c, n_rows(c)); }

// The distance scale of a code matrix; None for no rows.
nb::object d_scale_of(nb::handle m) {
    if (m.is_none() || rows_of(m) == 0)
        return nb::none();
    // The rows are counted from the buffer itself: the store is reached through
    // Python, and a `shape` attribute need not describe the memory.
    korvex::Buffer mb = korvex::Buffer::of<uint8_t>(m, "uint8_t", 2);
    const int64_t n = mb.shape(0), dim = mb.shape(1);
    // At most 100000 rows, drawn with a generator seeded afresh, so a matrix always gets one scale.
    // The draw comes from Python code too, so its row numbers are checked in a copy of our own.
    std::vector<int64_t> pick;
    if (n > 100000) {
        nb::object rng = np().attr("random").attr("default_rng")(42);
        nb::object drawn = np().attr("ascontiguousarray")(rng.attr("choice")(n, "size"_a = 100000, "replace"_a = false),
                                                          "dtype"_a = np().attr("int64"));
        korvex::Buffer pb = korvex::Buffer::of<int64_t>(drawn, "int64_t", 1);
        pick.assign(pb.data<int64_t>(), pb.data<int64_t>() + pb.shape(0));
        for (int64_t r : pick)
            if (r < 0 || r >= n)
                raise_format(PyExc_ValueError, "row %lld drawn for the distance scale is outside 0..%lld",
                             static_cast<long long>(r), static_cast<long long>(n - 1));
    }
    const int64_t count = pick.empty() ? n : static_cast<int64_t>(pick.size());
    double d;
    {
        korvex::GilRelease release;
        d = 2.0 * korvex::scale::code_variance_sum(mb.data<uint8_t>(), dim, pick.empty() ? nullptr : pick.data(),
                                                   count);
    }
    return nb::float_(d > 0.0 ? d : 1.0);  // NaN compares false and also gives 1.0
}

void resolve_d_scale(KorvexCore &c) { c.d_scale = d_scale_of(store_matrix(c)); }

void check_dim(KorvexCore &c, nb::handle vectors, nb::handle name) {
    const int64_t dim = nb::cast<int64_t>(nb::int_(nb::len(nb::object(c.coreindex.attr("medians")))));
    if (ndim_of(vectors) != 2 || nb::cast<int64_t>(vectors.attr("shape")[1]) != dim)
        raise_format(PyExc_ValueError, "%s must have dimension %lld to match the index, got shape %s",
                     text_of(name).c_str(), (long long)dim, shape_text(vectors).c_str());
}

void core_init(KorvexCore *self, nb::args args, nb::kwargs kwargs) {
    auto a = bind<1>("__init__", {"n_candidates"}, 0, args, kwargs);
    KorvexCore fields;
    core_fields(fields, a.get(0));
    new (self) KorvexCore(std::move(fields));
}

// --- writes ---------------------------------------------------------------
// A write stages both stages' changes (every check, every allocation, every call
// into Python), then commits: the binary stage's `_commit`, a native method fetched
// while staging, refuses only before it changes anything (the stage was written
// meanwhile); the code store's commit and the field swaps cannot fail. An
// interrupt or an error anywhere before leaves the index as it was.

VectorStore &store_of(KorvexCore &c) {
    if (!nb::isinstance<VectorStore>(c.vectorstore))
        raise_format(PyExc_TypeError, "the code store is not a _VectorStore");
    return *nb::inst_ptr<VectorStore>(c.vectorstore);
}

struct Staged {
    nb::object core_commit, core_write;  // the binary stage's bound `_commit` and its staged write
    nb::object store_obj;                // the code store the write was staged for, held alive
    StoreStage store;

    uint64_t version;                    // the index's write count when the write began

    // Taken when the write begins, before any Python code (an id's __hash__ or
    // __eq__, a patched helper) may have written to the index meanwhile.
    explicit Staged(KorvexCore &c)
        : core_commit(c.coreindex.attr("_commit")), store_obj(c.vectorstore), version(c.version) {
        store_of(c);
    }
    VectorStore &code_store() { return *nb::inst_ptr<VectorStore>(store_obj); }
    // Refused, with nothing changed, when another write went in while this one was staged.
    void commit(KorvexCore &c) {
        if (c.version != version || !c.vectorstore.is(store_obj))
            raise_format(PyExc_RuntimeError, "the index was written to while this write was prepared");
        core_commit(core_write);
        store_commit(code_store(), store);
        ++c.version;
    }
};

nb::object core_fit(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(c.writes);
    Staged w(c);
    auto a = bind<3>("fit", {"embeddings", "parallel", "params"}, 1, args, kwargs);
    nb::handle embeddings = a.get(0), params = a.get(2);
    const bool parallel = korvex::truthy(a.get(1, Py_False));
    if (params.is_none()) {
        w.core_write = c.coreindex.attr("_stage_fit")(embeddings, nb::none(), py_bool(parallel));
        w.store = stage_store_fit(embeddings, G("generate_numba")(embeddings, nb::int_(w.code_store().bytes_)), parallel);
    } else {
        nb::object fit_values = params.attr("fit_values");
        if (fit_values.is_none())
            raise_format(PyExc_ValueError, "fit_values must not be None");
        w.core_write = c.coreindex.attr("_stage_fit")(embeddings, fit_values, py_bool(parallel));
        w.store = stage_store_fit(embeddings, params.attr("boundaries"), parallel);
    }
    const int64_t rows = rows_of(w.store.matrix);
    nb::object width = auto_k_for(c, rows), scale = d_scale_of(w.store.matrix);
    // Ids are kept only when they still name every row; a re-fit on another row
    // count would otherwise leave ids that name the wrong rows (or too few).
    nb::object ids = c.ids;
    if (nb::len(c.ids) == 0 || static_cast<int64_t>(nb::len(c.ids)) != rows)
        ids = default_ids(0, rows);
    w.commit(c);
    c.n_candidates = width;
    c.d_scale = scale;
    c.ids = ids;
    return nb::none();
}

nb::object first_add(KorvexCore &c, nb::handle ids, nb::handle A, bool parallel) {
    nb::object old_ids = c.ids;
    nb::list copy(ids);
    c.ids = nb::list();
    try {
        korvex::self_of(c).attr("fit")(A, py_bool(parallel), nb::none());
    } catch (...) {
        // A fit that raised after it went in (an override's code after its own fit)
        // leaves the add done; otherwise nothing of it stays: no ids, and no
        // half-trained binary stage.
        if (is_trained(c) && n_rows(c) == static_cast<int64_t>(nb::len(copy))) {
            c.ids = copy;
        } else if (!is_trained(c)) {
            c.ids = old_ids;
            c.coreindex = G("_CoreIndex")();
        }
        throw;
    }
    c.ids = copy;
    return nb::none();
}

nb::object core_add(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(c.writes);
    Staged w(c);
    auto a = bind<3>("add", {"ids", "vectors", "parallel"}, 2, args, kwargs);
    nb::handle ids = a.get(0), vectors = a.get(1);
    korvex::check_list_arg(ids, "ids");
    const bool parallel = korvex::truthy(a.get(2, Py_False));
    nb::object A = np().attr("ascontiguousarray")(np().attr("atleast_2d")(vectors), "dtype"_a = np().attr("float32"));
    if (ndim_of(A) != 2)
        raise_format(PyExc_ValueError, "vectors must be 1D or 2D, got shape %s",
                     text_of(np().attr("shape")(vectors)).c_str());
    if (ids.is_none())
        raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()");
    const int64_t n_ids = static_cast<int64_t>(nb::len(ids)), n_new = rows_of(A);
    if (n_ids != n_new)
        raise_format(PyExc_ValueError, "ids and vectors must be the same length: got %lld ids and %lld vectors",
                     (long long)n_ids, (long long)n_new);
    G("_require_finite")(A, "vectors");
    if (!is_trained(c))
        return first_add(c, ids, A, parallel);

    check_dim(c, A, nb::str("vectors"));
    const int64_t old_rows = n_rows(c);
    // Rows held without ids (a directory saved without ids.json) get their
    // default names first, so that new ids line up with their rows.
    nb::list new_ids;
    if (nb::len(c.ids) == 0 && old_rows > 0)
        new_ids = nb::list(default_ids(0, old_rows));
    new_ids.attr("extend")(ids);
    w.core_write = c.coreindex.attr("_stage_append")(A, py_bool(parallel));
    w.store = stage_store_append(w.code_store(), A, parallel);
    nb::object width = auto_k_for(c, rows_of(w.store.matrix)), scale = d_scale_of(w.store.matrix);
    // The held list grows in place, first: growing it is the one step that can fail
    // (memory), and it is undone when the binary stage refuses its commit.
    nb::handle held = c.ids;
    const Py_ssize_t held_len = PyList_GET_SIZE(held.ptr());
    if (PyList_SetSlice(held.ptr(), held_len, held_len, new_ids.ptr()) != 0)
        korvex::raise_current();
    try {
        w.commit(c);
    } catch (...) {
        PyList_SetSlice(held.ptr(), held_len, PyList_GET_SIZE(held.ptr()), nullptr);
        throw;
    }
    c.n_candidates = width;
    c.d_scale = scale;
    return nb::none();
}

nb::object core_update(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(c.writes);
    Staged w(c);
    auto a = bind<2>("update", {"ids", "vectors"}, 2, args, kwargs);
    nb::handle ids = a.get(0), vectors = a.get(1);
    korvex::check_list_arg(ids, "ids");
    nb::object rows = np().attr("atleast_2d")(vectors);
    if (is_trained(c))
        check_dim(c, rows, nb::str("vectors"));
    // Every id is looked up before anything changes: the first one not held raises
    // KeyError with the id itself. Pairs stop at the shorter side; an id held twice
    // names its later position. One pass over the held ids finds the wanted ones.
    if (ids.is_none())
        nb::iter(ids);  // the interpreter's TypeError for iterating None
    const Py_ssize_t n_pairs = std::min<Py_ssize_t>(nb::len(ids), static_cast<Py_ssize_t>(nb::len(rows)));
    nb::object paired = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_pairs));
    if (!paired.is_valid())
        korvex::raise_current();
    nb::object wanted = nb::steal(PySet_New(paired.ptr()));
    if (!wanted.is_valid())
        korvex::raise_current();
    nb::dict where;
    if (PySet_GET_SIZE(wanted.ptr()) > 0) {
        Py_ssize_t p = 0;
        for (nb::handle id : c.ids) {
            const int hit = PySet_Contains(wanted.ptr(), id.ptr());
            if (hit < 0)
                korvex::raise_current();
            if (hit)
                where[id] = nb::int_(p);
            ++p;
        }
    }
    nb::list positions;
    std::vector<int64_t> at;
    for (nb::handle id : paired) {
        PyObject *pos = PyDict_GetItemWithError(where.ptr(), id.ptr());
        if (!pos) {
            if (PyErr_Occurred())
                korvex::raise_current();
            PyErr_SetObject(PyExc_KeyError, id.ptr());
            korvex::raise_current();
        }
        positions.append(nb::handle(pos));
        at.push_back(korvex::to_int32(pos));
    }
    if (at.empty())
        return nb::none();
    nb::object block = np().attr("ascontiguousarray")(
        rows[korvex::slice(0, static_cast<Py_ssize_t>(at.size()))], "dtype"_a = np().attr("float32"));
    w.core_write = c.coreindex.attr("_stage_update")(positions, block);
    w.store = stage_store_update(w.code_store(), at, block);
    w.commit(c);
    return nb::none();
}

nb::object core_delete(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(c.writes);
    Staged w(c);
    auto a = bind<1>("delete", {"ids"}, 1, args, kwargs);
    nb::handle ids = a.get(0);
    korvex::check_list_arg(ids, "ids");
    nb::object D = nb::steal(PySet_New(ids.ptr()));
    if (!D.is_valid())
        korvex::raise_current();
    // One pass over the held ids sorts them into deleted positions and survivors
    // and notes which ids of the argument it met; the rest are missing.
    nb::object met = nb::steal(PySet_New(nullptr));
    if (!met.is_valid())
        korvex::raise_current();
    nb::list positions, survivors;
    std::vector<int64_t> at;
    Py_ssize_t p = 0;
    for (nb::handle id : c.ids) {
        const int hit = PySet_GET_SIZE(D.ptr()) > 0 ? PySet_Contains(D.ptr(), id.ptr()) : 0;
        if (hit < 0)
            korvex::raise_current();
        if (hit) {
            positions.append(nb::int_(p));
            at.push_back(p);
            if (PySet_Add(met.ptr(), id.ptr()) != 0)
                korvex::raise_current();
        } else {
            survivors.append(id);
        }
        ++p;
    }
    nb::object missing = D.attr("__sub__")(met);
    if (nb::len(missing) != 0)
        korvex::raise_ids_not_in_index(missing);
    w.core_write = c.coreindex.attr("_stage_delete")(positions);
    w.store = stage_store_delete(w.code_store(), at);
    w.commit(c);
    c.ids = survivors;
    return nb::none();
}

// --- search ---------------------------------------------------------------

// (k_h, min(k, k_h)): the shortlist width of one call and its result width.
std::pair<int64_t, int64_t> resolve_k_h(KorvexCore &c, int32_t k, nb::handle candidates, nb::handle width_arg,
                                        int32_t rows) {
    const int32_t width = korvex::to_int32(width_arg.is_none() ? c.n_candidates : nb::borrow(width_arg));
    const int64_t m = std::max<int64_t>(k, width);
    int64_t L = rows;
    if (!candidates.is_none()) {
        nb::object shape = candidates.attr("shape");
        L = nb::cast<int64_t>(shape[nb::len(shape) - 1]);
    }
    const int64_t k_h = std::min(L, m);
    return {k_h, std::min<int64_t>(k, k_h)};
}

// The distinct positions of `arr` (integers or booleans, one dimension) inside
// [0, rows), ascending, as an int64 array. A set that already is exactly that, as
// a filter's positions are and as search's own normalised set is when search_raw
// normalises it again, costs one pass: a contiguous int64 array comes back as it
// is (the binary stage copies what it reads), anything else as a new array.
nb::object normalize_integer_positions(nb::handle arr, int32_t rows) {
    nb::object a64 = np().attr("ascontiguousarray")(arr, "dtype"_a = np().attr("int64"));
    std::vector<int64_t> kept;
    {
        korvex::Buffer b = korvex::Buffer::of<int64_t>(a64, "int64_t", 1);
        const int64_t n = b.shape(0), *p = b.data<int64_t>();
        bool clean = true;
        for (int64_t i = 0; i < n && clean; ++i)
            clean = p[i] >= 0 && p[i] < rows && (i == 0 || p[i] > p[i - 1]);
        if (clean)
            return a64;
        kept.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            if (p[i] >= 0 && p[i] < rows)
                kept.push_back(p[i]);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    const int64_t m = static_cast<int64_t>(kept.size());
    nb::object out = np().attr("empty")(m, "dtype"_a = np().attr("int64"));
    korvex::Buffer ob = korvex::Buffer::of<int64_t>(out, "int64_t", 1, true);
    std::copy(kept.begin(), kept.end(), ob.data<int64_t>());
    return out;
}

// Frozen candidate arrays (a filter store's answers) found clean for a row count:
// they come back as they are without another pass while they live.
korvex::FrozenMemo<bool> &clean_positions() {
    static auto *memo = new korvex::FrozenMemo<bool>(64);  // lives as long as the module
    return *memo;
}

nb::object normalize_candidates(nb::handle candidates, int32_t rows) {
    korvex::FrozenSpan span;
    const bool frozen = korvex::is_frozen_positions(candidates, &span);
    if (frozen && clean_positions().find(candidates, span, rows))
        return nb::borrow(candidates);
    nb::object arr = np().attr("asarray")(candidates);
    const int nd = ndim_of(arr);
    if (nd == 1) {
        const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "b") {
            nb::object out = normalize_integer_positions(arr, rows);
            if (frozen && out.is(candidates))
                clean_positions().keep(candidates, span, rows, std::make_shared<const bool>(true));
            return out;
        }
        // Other types (floats are truncated) take NumPy's own cast.
        nb::object a = arr.attr("astype")(np().attr("int64"), "copy"_a = false);
        nb::object ok = a.attr("__ge__")(0).attr("__and__")(a.attr("__lt__")(rows));
        return np().attr("unique")(a[ok]);
    }
    if (nd == 2) {
        if (nb::isinstance(candidates, np().attr("ndarray")))
            return nb::borrow(candidates);
        return np().attr("array")(candidates, "dtype"_a = np().attr("int32"));
    }
    raise_format(PyExc_ValueError, "candidates must be 1D or 2D, got shape %s", shape_text(arr).c_str());
}

nb::object search_raw_chunk(KorvexCore &c, nb::handle queries, int32_t k, int64_t k_h, nb::handle candidates,
                            bool parallel) {
    nb::object res;
    if (candidates.is_none())
        res = c.coreindex.attr("search_full")(queries, nb::int_(k_h), py_bool(parallel), "want_distances"_a = false);
    else if (ndim_of(candidates) == 1)
        res = c.coreindex.attr("search_subset")(queries, nb::int_(k_h), candidates, py_bool(parallel),
                                                "want_distances"_a = false);
    else
        res = c.coreindex.attr("search")(queries, nb::int_(k_h), candidates, py_bool(parallel),
                                         "want_distances"_a = false);
    nb::object shortlist = korvex::unpack(res, 2)[0];
    return c.vectorstore.attr("search")(queries, nb::int_(std::min<int64_t>(k, k_h)), "candidates"_a = shortlist,
                                        "parallel"_a = py_bool(parallel));
}

nb::object core_search_raw(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    auto a = bind<5>("search_raw", {"vectors", "k", "candidates", "parallel", "n_candidates"}, 2, args, kwargs);
    const int32_t k = korvex::to_int32(a.get(1));
    nb::object width_arg = a.get(4).is_none() ? nb::none() : nb::object(nb::int_(korvex::to_int32(a.get(4))));
    const bool parallel = korvex::truthy(a.get(3, Py_False));
    nb::object queries = np().attr("array")(np().attr("atleast_2d")(a.get(0)), "dtype"_a = np().attr("float32"),
                                            "order"_a = "C");
    nb::object matrix = store_matrix(c);
    if (matrix.is_none())
        raise_format(PyExc_RuntimeError, "Cannot search an unfitted index.");
    check_dim(c, queries, nb::str("query vectors"));
    // A NaN or an infinity would pass both stages and come back as an arbitrary
    // ranking with ordinary-looking scores.
    G("_require_finite")(queries, "query vectors");
    const int32_t rows = static_cast<int32_t>(rows_of(matrix));
    nb::object candidates = nb::none();
    if (!a.get(2).is_none()) {
        candidates = normalize_candidates(a.get(2), rows);
        if (ndim_of(candidates) == 1 && nb::len(candidates) == 0) {
            const int64_t w = std::max<int64_t>(1, std::min<int64_t>(rows, k));
            nb::object shape = nb::make_tuple(rows_of(queries), w);
            return nb::make_tuple(np().attr("full")(shape, -1, "dtype"_a = np().attr("int64")),
                                  np().attr("full")(shape, kEmptyDistance, "dtype"_a = np().attr("float64")));
        }
    }
    const auto kh = resolve_k_h(c, k, candidates, width_arg, rows);
    return search_raw_chunk(c, queries, k, kh.first, candidates, parallel);
}

nb::object core_search(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    auto a = bind<5>("search", {"query", "k", "parallel", "batch_size", "candidates"}, 2, args, kwargs);
    const int32_t k = korvex::to_int32(a.get(1));
    const bool parallel = korvex::truthy(a.get(2, Py_False));
    nb::handle batch_size = a.get(3);
    nb::object queries = np().attr("asarray")(np().attr("atleast_2d")(a.get(0)), "dtype"_a = np().attr("float32"));
    const int64_t nq = rows_of(queries);
    const bool single = nq == 1;
    nb::object matrix = store_matrix(c);
    if (matrix.is_none())
        raise_format(PyExc_RuntimeError, "Cannot search an unfitted index.");
    const int32_t rows = static_cast<int32_t>(rows_of(matrix));
    nb::object candidates = nb::none();
    if (!a.get(4).is_none()) {
        candidates = normalize_candidates(a.get(4), rows);
        nb::object shape = candidates.attr("shape");
        if (nb::cast<int64_t>(shape[nb::len(shape) - 1]) == 0) {
            G("_require_finite")(queries, "query vectors");  // refused here as by search_raw
            nb::list out;
            if (single)
                return out;
            for (int64_t i = 0; i < nq; ++i)
                out.append(nb::list());
            return out;
        }
    }
    const int64_t dim = nb::cast<int64_t>(queries.attr("shape")[1]);
    const int32_t k_eff = std::min<int32_t>(k, rows);
    const auto kh = resolve_k_h(c, k_eff, candidates, nb::none(), rows);
    const int32_t threads = korvex::to_int32(G("resolve_num_threads")(py_bool(parallel), nb::int_(nq)));
    const int64_t bytes_per_query = 8 * (kh.first + 6 * kh.second + 2 * dim);
    const int64_t chunk = nb::cast<int64_t>(nb::int_(G("resolve_batch_size")(
        nb::int_(nq), nb::int_(bytes_per_query), "batch_size"_a = batch_size, "num_threads"_a = threads)));
    nb::object self = korvex::self_of(c);
    auto call_raw = [&](nb::handle qs, nb::handle cands, nb::object *dists) {
        nb::object res = self.attr("search_raw")(qs, k_eff, "candidates"_a = cands, "parallel"_a = py_bool(parallel));
        if (!PyTuple_Check(res.ptr()))
            raise_format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(res.ptr())->tp_name);
        auto pair = korvex::unpack(res, 2);
        *dists = pair[1];
        return pair[0];
    };
    nb::object positions, distances;
    if (chunk >= nq) {
        positions = call_raw(queries, candidates, &distances);
    } else {
        nb::object shape = nb::make_tuple(nq, kh.second);
        positions = np().attr("empty")(shape, "dtype"_a = np().attr("int64"));
        distances = np().attr("empty")(shape, "dtype"_a = np().attr("float64"));
        const bool per_query = !candidates.is_none() && ndim_of(candidates) == 2;
        for (int64_t start = 0; start < nq; start += chunk) {
            const int64_t end = std::min(nq, start + chunk);
            nb::object sl = nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(end).ptr(), nullptr));
            nb::object d;
            nb::object p = call_raw(queries[sl], per_query ? nb::object(candidates[sl]) : candidates, &d);
            positions[sl] = p;
            distances[sl] = d;
        }
    }
    const double s = c.d_scale.is_none() ? 1.0 : nb::cast<double>(nb::float_(c.d_scale));
    nb::object scores = np().attr("exp")(
        np().attr("negative")(distances.attr("astype")(np().attr("float64"))).attr("__truediv__")(s));
    nb::object pos_rows = positions.attr("tolist")(), score_rows = scores.attr("tolist")();
    korvex::RecordMaker records(G("SearchResult"), c.ids);
    nb::list out;
    const Py_ssize_t n_rows_out = static_cast<Py_ssize_t>(nb::len(pos_rows));
    for (Py_ssize_t i = 0; i < n_rows_out; ++i) {
        nb::object prow = pos_rows[i], srow = score_rows[i];
        out.append(records.row(prow, srow, static_cast<Py_ssize_t>(nb::len(prow))));
    }
    if (single)  // search_raw (a subclass's own) may have given no rows at all
        return n_rows_out > 0 ? nb::object(out[0]) : nb::object(nb::list());
    return out;
}

// --- persistence ----------------------------------------------------------

nb::object core_save(KorvexCore &c, nb::args args, nb::kwargs kwargs) {
    const korvex::WriteSnapshot since(c.writes);  // before anything of the index is read
    auto a = bind<2>("save", {"directory", "base_dir"}, 1, args, kwargs);
    korvex::check_str_arg(a.get(0), "directory");
    nb::object P = G("resolve_directory")(a.get(0), a.get(1));
    if (!is_trained(c))
        raise_format(PyExc_RuntimeError, "%s", "Cannot save an unfitted KorvexEngine \xe2\x80\x94 call fit() first.");
    // The ids' JSON is built before anything is written, so ids that cannot be
    // encoded leave the directory untouched.
    nb::object ids_text = nb::len(c.ids) != 0 ? G("json").attr("dumps")(c.ids) : nb::none();
    // One save with the two stages' own: nothing is replaced until every file is written.
    korvex::SaveScope scope(P);
    korvex::watch_writes(nb::find(&c), since, "the vector index");
    korvex::make_directory(P);
    auto join = [&](const char *name) { return korvex::child(P, name); };
    c.coreindex.attr("save")(nb::str(join("coreindex")));
    c.vectorstore.attr("save")(nb::str(join("bytes")));
    nb::dict meta;
    meta["n_candidates"] = c.n_candidates;
    meta["d_scale"] = c.d_scale;
    G("write_config")(join("index_meta.json"), meta);
    nb::dict cfg;
    cfg["index_type"] = "korvex";
    G("write_config")(join("config.json"), cfg);
    nb::object ids_path = join("ids.json");
    if (!ids_text.is_none())
        korvex::write_text(ids_path, ids_text);
    else
        korvex::remove_path(ids_path);  // an earlier save's ids would misname these rows
    scope.commit();
    return nb::none();
}

[[noreturn]] void corrupted(nb::handle directory, const std::string &what) {
    raise_format(PyExc_ValueError, "Corrupted index at '%s': %s Refusing to load a mismatched index.",
                 text_of(directory).c_str(), what.c_str());
}

nb::object core_load(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    auto a = bind<2>("load", {"directory", "base_dir"}, 1, args, kwargs);
    nb::handle directory = a.get(0);
    korvex::check_str_arg(directory, "directory");
    nb::object P = G("resolve_directory")(directory, a.get(1));
    auto join = [&](const char *name) { return korvex::child(P, name); };
    korvex::check_saved_kind(P, "korvex");
    nb::object meta_path = join("index_meta.json");
    nb::object meta = korvex::read_settings_json(meta_path);
    if (!PyDict_Check(meta.ptr()))
        corrupted(directory, "index_meta.json does not hold a JSON object.");
    nb::object inst = korvex::new_instance<KorvexCore>(cls);
    KorvexCore &c = *nb::inst_ptr<KorvexCore>(inst);
    core_fields(c, nb::none());
    nb::dict md = nb::borrow<nb::dict>(meta);
    const char *width_key = md.contains("n_candidates") ? "n_candidates" : "k_hamming";
    if (md.contains(width_key))
        c.n_candidates = nb::object(md[width_key]);
    // The width is kept as saved (an index built with n_candidates=64.0 saves 64.0 and
    // searches with 64); only a value a search could not turn into a width is refused.
    if (!c.n_candidates.is_none()) {
        try {
            korvex::to_int32(c.n_candidates);
        } catch (nb::python_error &e) {
            if (!korvex::is_builtin_error(e.value(), PyExc_TypeError) &&
                !korvex::is_builtin_error(e.value(), PyExc_ValueError) &&
                !korvex::is_builtin_error(e.value(), PyExc_OverflowError))
                throw;
            corrupted(directory, std::string("index_meta.json holds a shortlist width (\"") + width_key +
                                     "\") that is not an integer.");
        }
    }
    // The scale divides every distance: a subnormal one turns every score but an
    // exact match into 0, so only a normal positive number is a scale.
    if (md.contains("d_scale") && !md["d_scale"].is_none())
        c.d_scale = nb::float_(
            korvex::setting_float(md["d_scale"], "d_scale", meta_path, DBL_MIN, DBL_MAX, true));
    c.coreindex = G("_CoreIndex").attr("load")(nb::str(join("coreindex")));
    c.vectorstore = G("_VectorStore").attr("load")(nb::str(join("bytes")));
    nb::list ids;
    if (korvex::entry_exists(join("ids.json"))) {
        nb::object parsed = korvex::read_json(join("ids.json"));
        if (!PyList_Check(parsed.ptr()))
            corrupted(directory, "ids.json does not hold a JSON array.");
        ids = nb::borrow<nb::list>(parsed);
    } else if (korvex::path_exists(join("ids.pkl"))) {
        G("reject_legacy_pickle")(directory, "ids.pkl");
    }
    c.ids = ids;
    nb::object matrix = store_matrix(c);
    const int64_t rows = rows_of(matrix);
    if (nb::len(ids) != 0 && static_cast<int64_t>(nb::len(ids)) != rows)
        corrupted(directory, "ids.json has " + std::to_string(nb::len(ids)) + " entries but bytes/matrix.npy has " +
                                 std::to_string(rows) + " rows.");
    const int64_t core_rows = nb::cast<int64_t>(nb::int_(c.coreindex.attr("rows")));
    if (core_rows != rows)
        corrupted(directory, "coreindex has " + std::to_string(core_rows) + " rows but bytes/matrix.npy has " +
                                 std::to_string(rows) + " rows.");
    const int64_t core_dim = static_cast<int64_t>(nb::len(nb::object(c.coreindex.attr("medians"))));
    const int64_t cols = nb::cast<int64_t>(matrix.attr("shape")[1]);
    if (core_dim != cols)
        corrupted(directory, "coreindex has dimension " + std::to_string(core_dim) + " but bytes/matrix.npy has " +
                                 std::to_string(cols) + " columns.");
    resolve_auto_k(c);
    if (c.d_scale.is_none())
        resolve_d_scale(c);
    return inst;
}

nb::object params_of(KorvexCore &c) {
    nb::object boundaries = c.vectorstore.attr("boundaries");
    nb::object medians = c.coreindex.attr("medians");
    if (boundaries.is_none() || medians.is_none())
        return nb::none();
    return G("_Parameters")("boundaries"_a = boundaries, "fit_values"_a = medians);
}


}  // namespace

NB_MODULE(_korvex_impl, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::require_numpy();
    G.bind(m);
    m.doc() = "Quantised vector index (kind \"korvex\"): a Hamming shortlist from the binary stage, then an\n"
              "exact squared-L2 rerank over uint8 codes with 256 levels per dimension.";

    nb::module_ types = korvex::import_module("korvex_engine._types");
    m.attr("_Parameters") = types.attr("_Parameters");
    m.attr("SearchResult") = types.attr("SearchResult");
    nb::module_ core = korvex::import_module("korvex_engine.kernels.core");
    m.attr("_CoreIndex") = core.attr("_CoreIndex");
    m.attr("_require_finite") = core.attr("_require_finite");
    nb::module_ packing = korvex::import_module("korvex_engine.kernels.packing");
    m.attr("encode_dataset") = packing.attr("encode_dataset");
    m.attr("generate_numba") = packing.attr("generate_numba");
    m.attr("_search") = korvex::import_module("korvex_engine.kernels.distance").attr("_search");
    nb::module_ batching = korvex::import_module("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    nb::module_ persistence = korvex::import_module("korvex_engine._persistence");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("reject_legacy_pickle") = persistence.attr("reject_legacy_pickle");
    m.attr("np") = korvex::import_module("numpy");
    m.attr("json") = korvex::import_module("json");
    m.attr("math") = korvex::import_module("math");
    m.attr("time") = korvex::import_module("time");
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");

    m.attr("MAX_DEFAULT_N_CANDIDATES") = 4096;

    auto store = nb::class_<VectorStore>(m, "_VectorStore", nb::type_slots(korvex::gc_slots<VectorStore>),
                                         "Code store: per-dimension bucket boundaries and one row of uint8 codes per\n"
                                         "position; reranks candidate rows by exact squared L2 over the codes.")
        .def("__init__", &store_init, "_VectorStore(bytes_=256): a new, untrained store with `bytes_` levels.")
        .def("fit", &store_fit, "fit(embeddings, parallel=False): learn boundaries and encode the rows.")
        .def("_train_mapped", &store_train_mapped,
             "_train_mapped(embeddings, boundaries, parallel=False): encode the rows with shared boundaries.")
        .def("search", &store_search,
             "search(vectors, k, candidates=None, parallel=False) -> (int64 positions, float64 distances):\n"
             "the k nearest of each query's candidate rows by squared L2 over the codes.")
        .def("_update_row", &store_update_row, "_update_row(doc_id, vector): re-encode one row in place.")
        .def("_append_rows", &store_append_rows, "_append_rows(embeddings, parallel): append encoded rows.")
        .def("_delete_rows", &store_delete_rows, "_delete_rows(positions): drop rows, survivors keep their order.")
        .def("save", &store_save, "save(directory): write matrix.npy, boundaries.npy and config.json.")
        .def_prop_ro("boundaries", [](VectorStore &s) { return s.boundaries; })
        .def_prop_ro("matrix", [](VectorStore &s) { return s.matrix; })
        .def_prop_ro("is_trained", [](VectorStore &s) { return !s.matrix.is_none(); });
    korvex::def_classmethod(store, "load", &store_load,
                            "load(directory): load a store written by save(); the level count is always 256.");
    korvex::refuse_pickling(store);

    auto index = nb::class_<KorvexCore>(m, "_KorvexCore", nb::type_slots(korvex::gc_slots<KorvexCore>),
                                        "Quantised vector index: Hamming shortlist, exact uint8 rerank, scores\n"
                                        "exp(-d / d_scale). Documents are addressed by position (append order).")
        .def("__init__", &core_init, "_KorvexCore(n_candidates=None): a new, untrained, empty index.")
        .def("fit", &core_fit, "fit(embeddings, parallel=False, params=None): (re)build both stages.")
        .def("add", &core_add, "add(ids, vectors, parallel=False): append vectors under ids (fits first when new).")
        .def("search", &core_search,
             "search(query, k, parallel=False, batch_size=None, candidates=None) -> SearchResult lists.")
        .def("search_raw", &core_search_raw,
             "search_raw(vectors, k, candidates=None, parallel=False, n_candidates=None)\n"
             "-> (int64 positions, float64 squared distances), empty slots -1 / 2147483647.0.")
        .def("update", &core_update, "update(ids, vectors): replace the rows of held ids in place.")
        .def("delete", &core_delete, "delete(ids): remove the rows of the ids; survivors are renumbered.")
        .def("save", &core_save, "save(directory, base_dir=None): write the \"korvex\" directory.")
        .def_prop_ro("size", [](KorvexCore &c) { return n_rows(c); })
        .def_prop_ro("is_trained", [](KorvexCore &c) { return is_trained(c); })
        .def_prop_ro("index_type", [](KorvexCore &) { return "korvex"; })
        .def_prop_ro("_params", &params_of)
        .def_prop_ro("_matrix", [](KorvexCore &c) { return store_matrix(c); })
        .def_prop_ro("coreindex", [](KorvexCore &c) { return c.coreindex; })
        .def_prop_ro("ids", [](KorvexCore &c) { return c.ids; });
    korvex::def_classmethod(index, "load", &core_load,
                            "load(directory, base_dir=None): load a saved \"korvex\" directory, checking that its parts agree.");
    korvex::guard_load(index);
    korvex::refuse_pickling(index);
    korvex::account_calls(m);  // last: every function and method is defined
}
