// Hybrid index: a text index and a vector index over the same documents at the
// same positions, searched as a text->vector cascade and fused by reciprocal rank.
//
// Everything here drives other Python objects (the two sides, the fusion object,
// the tuner); the module's collaborators are read from its own namespace at call
// time so that they can be rebound (tests patch them).
#include <nanobind/nanobind.h>

#include <cfloat>
#include <climits>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/paths.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/gc.hpp"
#include "korvex/globals.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/records.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_current;
using korvex::raise_format;
using korvex::check_batch_rows;
using korvex::compare;
using korvex::getattr_or_none;
using korvex::item;
using korvex::length_of;
using korvex::to_double;
using korvex::vector_rows;

namespace {

korvex::ModuleGlobals G;

bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

// min(a, b) with the interpreter's rule: a unless b is smaller.
nb::object pymin(nb::handle a, nb::handle b) { return nb::borrow(lt(b, a) ? b : a); }

// Records of one fused row, stopping at the first empty slot. The row's length is
// the first dimension of its positions (AttributeError for positions without a shape).
nb::list to_results(nb::handle positions, nb::handle scores, nb::handle ids) {
    const Py_ssize_t m = korvex::to_index(item(positions.attr("shape"), 0));
    korvex::RecordMaker records(G("SearchResult"), nb::borrow(ids));
    return records.row(positions, scores, m);
}

struct BraidCore;

// The hybrid indexes the calling thread is writing. Code that runs inside such a
// write on the same thread (a signal handler, an id's __hash__, a side's own code)
// would find the text side written and the vector side not yet: its searches and
// writes are refused.
std::vector<const BraidCore *> &written_here() {
    thread_local std::vector<const BraidCore *> held;
    return held;
}

const BraidCore *refuse_inside_own_write(const BraidCore &s) {
    const auto &held = written_here();
    if (std::find(held.begin(), held.end(), &s) != held.end())
        raise_format(PyExc_RuntimeError,
                     "this thread is writing the hybrid index; it cannot search or write it before that write ends");
    return &s;
}

class BraidWrite {
public:
    explicit BraidWrite(BraidCore &s);
    ~BraidWrite() {
        auto &held = written_here();
        held.erase(std::find(held.begin(), held.end(), core_));
    }
    BraidWrite(const BraidWrite &) = delete;
    BraidWrite &operator=(const BraidWrite &) = delete;

private:
    const BraidCore *core_;  // first: a nested write is refused before it counts as one
    korvex::WriteMark mark_;
};

struct BraidCore {
    korvex::WriteCount writes;  // a save refuses to commit when one ran meanwhile
    nb::object text_index, vector_index, fusion, text_k, vector_k;
    int32_t top_k = 100;
    double alpha_text = 0.1, alpha_vector = 1.0;
    nb::object speed_preference, tuner;

    auto gc_fields() {
        return std::array{&text_index, &vector_index, &fusion, &text_k, &vector_k, &speed_preference, &tuner};
    }

    // ---- depths -------------------------------------------------------------
    nb::object tuned(int32_t cutoff) const {
        nb::object n = text_index.attr("size");
        int le = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_LE);
        if (le < 0)
            raise_current();
        if (le)
            return nb::none();
        return tuner.attr("predict")(n, cutoff, speed_preference);
    }

    int32_t text_sub_k(int32_t k) const {
        const int32_t n = korvex::to_int32(text_index.attr("size"));
        if (n < 1)
            return 1;
        nb::object n_obj = nb::int_(n);
        if (!text_k.is_none())
            return korvex::to_int32(pymin(text_k, n_obj));
        nb::object pred = tuned(k);
        return korvex::to_int32(pymin(n_obj, pred.attr("text_k")));
    }

    int32_t vector_sub_k(int32_t k) const {
        const int32_t n = korvex::to_int32(vector_index.attr("size"));
        if (n < 1)
            return 1;
        nb::object n_obj = nb::int_(n);
        if (!vector_k.is_none())
            return korvex::to_int32(pymin(vector_k, n_obj));
        nb::object pred = tuned(k);
        if (pred.is_none()) {
            // No prediction without text documents: ask the vector side for k hits.
            int32_t d = k < n ? k : n;
            return d < 1 ? 1 : d;
        }
        return korvex::to_int32(pymin(pred.attr("vector_k"), n_obj));
    }

    int32_t resolve_k(nb::handle k) const { return k.is_none() ? top_k : korvex::to_int32(k); }

    // ---- stages -------------------------------------------------------------
    nb::object text_search_raw(nb::handle queries, int32_t depth, bool parallel, nb::handle candidates) const {
        nb::object search_raw = text_index.attr("search_raw");
        nb::object r = candidates.is_none()
                           ? search_raw(queries, "k"_a = depth, "parallel"_a = parallel)
                           : search_raw(queries, "k"_a = depth, "parallel"_a = parallel, "candidates"_a = candidates);
        if (!PyTuple_Check(r.ptr()))
            raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple", korvex::tp_name_of(r));
        return r;
    }

    nb::object vector_search_raw(nb::handle qmat, int32_t depth, nb::handle candidates, bool parallel) const {
        return vector_index.attr("search_raw")(qmat, "k"_a = depth, "candidates"_a = candidates,
                                               "parallel"_a = parallel);
    }

    static nb::object query_matrix(nb::handle qv) {
        nb::object np = G("np");
        return np.attr("ascontiguousarray")(np.attr("atleast_2d")(qv), "dtype"_a = np.attr("float32"));
    }

    nb::list fuse_one(nb::handle pairs, nb::handle ids, int32_t k) const {
        if (pairs.is_none() || length_of(pairs) == 0)
            return nb::list();
        auto fused = korvex::unpack(fusion(pairs, "k"_a = k), 2);
        return to_results(fused[0], fused[1], ids);
    }

    nb::list search_fused(nb::handle qt, nb::handle qv, int32_t k, bool parallel, nb::handle candidates) const {
        nb::list pairs;
        nb::object ids = nb::none();
        nb::object T;
        const bool text_stage = PyUnicode_Check(qt.ptr());
        if (!qv.is_none() && text_stage)
            check_batch_rows(1, vector_rows(qv));
        if (text_stage) {
            const int32_t depth = text_sub_k(k);
            nb::list queries;
            queries.append(qt);
            auto t = korvex::unpack(text_search_raw(queries, depth, parallel, candidates), 2);
            T = t[0];
            pairs.append(nb::make_tuple(item(t[0], 0), item(t[1], 0)));
            ids = text_index.attr("ids");
        }
        if (!qv.is_none()) {
            const int32_t depth = vector_sub_k(k);
            nb::object qmat = query_matrix(qv);
            if (!text_stage && korvex::to_index(item(qmat.attr("shape"), 0)) == 0)
                return nb::list();  // a vector query of no rows asks for nothing
            auto v = korvex::unpack(vector_search_raw(qmat, depth, text_stage ? nb::handle(T) : candidates, parallel), 2);
            pairs.append(nb::make_tuple(item(v[0], 0), item(v[1], 0)));
            if (!text_stage)
                ids = vector_index.attr("ids");
        }
        return fuse_one(pairs, ids, k);
    }

    nb::list search_fused_batch(nb::handle qt, nb::handle qv, int32_t k, bool parallel, nb::handle candidates) const {
        const bool text_stage = PyList_Check(qt.ptr());
        const bool vector_stage = !qv.is_none();
        Py_ssize_t n = text_stage ? length_of(qt) : korvex::to_index(item(qv.attr("shape"), 0));
        if (text_stage && vector_stage)
            check_batch_rows(n, vector_rows(qv));
        nb::list out;
        nb::object ids = nb::none();
        nb::object T, TS, V, VS;
        if (text_stage) {
            auto t = korvex::unpack(text_search_raw(qt, text_sub_k(k), parallel, candidates), 2);
            T = t[0];
            TS = t[1];
            ids = text_index.attr("ids");
        }
        if (vector_stage) {
            const int32_t depth = vector_sub_k(k);
            nb::object qmat = query_matrix(qv);
            auto v = korvex::unpack(vector_search_raw(qmat, depth, text_stage ? nb::handle(T) : candidates, parallel), 2);
            V = v[0];
            VS = v[1];
            if (!text_stage)
                ids = vector_index.attr("ids");
        }
        if (text_stage && vector_stage) {
            int inst = PyObject_IsInstance(fusion.ptr(), G("ReciprocalRankFusion").ptr());
            if (inst < 0)
                raise_current();
            if (inst) {
                auto f = korvex::unpack(fusion.attr("fuse_batch")(T, V, k, parallel), 2);
                korvex::NumView fv;
                if (fv.open(f[0], korvex::NumView::Type::Int64, 2) && fv.shape(0) >= n) {
                    // Rows of the fused matrices without a Python view per row.
                    korvex::RecordMaker records(G("SearchResult"), ids);
                    korvex::NumView sv;
                    const bool fast_s = sv.open(f[1], korvex::NumView::Type::Float64, 2) && sv.shape(0) >= n &&
                                        sv.shape(1) >= fv.shape(1);
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        nb::object srow = fast_s ? nb::object() : item(f[1], i);
                        out.append(records.row_of(
                            fv.shape(1), [&](int64_t j) { return korvex::position_from(fv.at<int64_t>(i, j)); },
                            [&](int64_t j) { return fast_s ? sv.at<double>(i, j) : to_double(item(srow, j)); }));
                    }
                    return out;
                }
                for (Py_ssize_t i = 0; i < n; ++i)
                    out.append(to_results(item(f[0], i), item(f[1], i), ids));
                return out;
            }
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::list pairs;
            if (text_stage)
                pairs.append(nb::make_tuple(item(T, i), item(TS, i)));
            if (vector_stage)
                pairs.append(nb::make_tuple(item(V, i), item(VS, i)));
            out.append(fuse_one(pairs, ids, k));
        }
        return out;
    }

    nb::object search(nb::handle qt, nb::handle qv, nb::handle k_obj, nb::handle parallel_obj, nb::handle batch_size,
                      nb::handle candidates) const {
        const int32_t k = resolve_k(k_obj);
        const bool parallel = korvex::truthy(parallel_obj);
        const bool text_list = PyList_Check(qt.ptr());
        bool vector_batch = false;
        nb::object shape;
        if (!qv.is_none()) {
            nb::object ndim = qv.attr("ndim");
            shape = qv.attr("shape");
            if (compare(ndim, nb::int_(2), Py_EQ))
                vector_batch = lt(nb::int_(1), item(shape, 0));
        }
        if (!text_list && !vector_batch)
            return search_fused(qt, qv, k, parallel, candidates);

        const Py_ssize_t n = text_list ? length_of(qt) : korvex::to_index(item(shape, 0));
        if (text_list && !qv.is_none())
            check_batch_rows(n, vector_rows(qv));
        if (n == 0)
            return nb::list();
        const int64_t text_term = text_list ? text_sub_k(k) : 0;
        const int64_t vector_term = vector_batch ? vector_sub_k(k) : 0;
        const int64_t bytes_per_query = 32 * (text_term + static_cast<int64_t>(k) + vector_term);
        nb::object threads = G("resolve_num_threads")(parallel, n);
        const Py_ssize_t width = korvex::to_index(
            G("resolve_batch_size")(n, bytes_per_query, "batch_size"_a = batch_size, "num_threads"_a = threads));
        if (width >= n)
            return search_fused_batch(qt, qv, k, parallel, candidates);
        nb::list out;
        for (Py_ssize_t start = 0; start < n; start += width) {
            const Py_ssize_t end = start + width < n ? start + width : n;
            nb::object texts = text_list ? korvex::getitem(qt, korvex::slice(start, end)) : nb::borrow(qt);
            nb::object vectors = qv.is_none() ? nb::none() : korvex::getitem(qv, korvex::slice(start, end));
            nb::list part = search_fused_batch(texts, vectors, k, parallel, candidates);
            for (nb::handle row : part)
                out.append(row);
        }
        return out;
    }

    nb::tuple retrieve_raw(nb::handle qt, nb::handle qv, nb::handle k_obj, nb::handle parallel_obj,
                           nb::handle candidates) const {
        const int32_t k = resolve_k(k_obj);
        const bool parallel = korvex::truthy(parallel_obj);
        const int32_t text_depth = text_sub_k(k);
        const int32_t vector_depth = vector_sub_k(k);
        if ((PyList_Check(qt.ptr()) || PyTuple_Check(qt.ptr())) && !qv.is_none())
            check_batch_rows(length_of(qt), vector_rows(qv));
        auto t = korvex::unpack(text_search_raw(qt, text_depth, parallel, candidates), 2);
        auto v = korvex::unpack(vector_search_raw(qv, vector_depth, t[0], parallel), 2);
        return nb::make_tuple(t[0], t[1], v[0], v[1]);
    }

    nb::tuple search_raw(nb::handle self_obj, nb::handle qt, nb::handle qv, nb::handle k_obj,
                         nb::handle parallel_obj, nb::handle candidates) const {
        const int32_t k = resolve_k(k_obj);
        const bool parallel = korvex::truthy(parallel_obj);
        auto r = korvex::unpack(self_obj.attr("_retrieve_raw")(qt, qv, k, parallel, candidates), 4);
        nb::object np = G("np");
        nb::object T = np.attr("array")(r[0], "dtype"_a = np.attr("int64"));
        nb::object V = np.attr("array")(r[2], "dtype"_a = np.attr("int64"));
        auto f = korvex::unpack(G("fuse_results")(T, V, "k"_a = 60, "top_k"_a = k, "alpha_distance"_a = alpha_vector,
                                                  "alpha_bm25"_a = alpha_text, "parallel"_a = parallel),
                                2);
        return nb::make_tuple(f[0], f[1]);
    }
};

// ---- writes -------------------------------------------------------------------

void check_same_length(Py_ssize_t n_ids, Py_ssize_t n_other, const char *what) {
    if (n_ids != n_other)
        raise_format(PyExc_ValueError, "ids and %s must be the same length: got %zd ids and %zd %s", what, n_ids,
                     n_other, what);
}

// What the quantised vector side would refuse, checked before the text side is
// touched so that a bad batch leaves both sides as they were.
void precheck_vectors(const BraidCore &self, nb::handle vectors) {
    int inst = PyObject_IsInstance(self.vector_index.ptr(), G("_KorvexCore").ptr());
    if (inst < 0)
        raise_current();
    if (!inst)
        return;
    nb::object np = G("np");
    nb::object arr = np.attr("atleast_2d")(np.attr("asarray")(vectors, "dtype"_a = np.attr("float32")));
    nb::object shape = arr.attr("shape");
    if (length_of(shape) != 2)
        raise_format(PyExc_ValueError, "vectors must be 1D or 2D, got shape %S", np.attr("shape")(vectors).ptr());
    if (!korvex::truthy(np.attr("isfinite")(arr).attr("all")()))
        raise_format(PyExc_ValueError, "vectors must not contain NaN or infinity");
    nb::object matrix = getattr_or_none(self.vector_index, "_matrix");
    if (!matrix.is_none() && korvex::truthy(self.vector_index.attr("is_trained"))) {
        nb::object dim = item(matrix.attr("shape"), 1);
        if (!compare(item(shape, 1), dim, Py_EQ))
            raise_format(PyExc_ValueError, "vectors must have dimension %S to match the index, got shape %S",
                         dim.ptr(), shape.ptr());
    }
}

// The built-in text index class that `side` is an instance of (None for a class
// of the user's own), and whether a subclass between them redefines a write.
struct TextKind {
    bool builtin = false, overridden = false;
    bool refuses_held = false;  // its own add refuses ids it holds (postings, hash-match)
};

TextKind text_kind(nb::handle side) {
    TextKind kind;
    nb::handle cls = nb::handle((PyObject *)Py_TYPE(side.ptr()));
    nb::object base;
    // By type, not isinstance: an object may claim any class through __class__.
    for (const char *name : {"_TextCore", "_HashMatchCore", "_RelevanceCore"}) {
        nb::object candidate = G(name);
        if (PyType_Check(candidate.ptr()) &&
            PyType_IsSubtype(Py_TYPE(side.ptr()), reinterpret_cast<PyTypeObject *>(candidate.ptr()))) {
            base = candidate;
            break;
        }
    }
    if (!base.is_valid())
        return kind;
    kind.builtin = true;
    const bool checks_held = !base.is(G("_RelevanceCore"));
    for (nb::handle klass : cls.attr("__mro__")) {
        if (klass.is(base))
            break;
        nb::object own = klass.attr("__dict__");
        for (const char *name : {"fit", "add", "update", "delete", "_savepoint", "_rollback"}) {
            int has = PySequence_Contains(own.ptr(), nb::str(name).ptr());
            if (has < 0)
                raise_current();
            kind.overridden = kind.overridden || has;
        }
    }
    kind.refuses_held = checks_held && !kind.overridden;
    return kind;
}

// True when every id is new to `held` and none repeats within `ids`.
bool all_new_and_distinct(nb::handle held, nb::handle ids) {
    nb::object seen = nb::steal(PySet_New(held.ptr()));
    if (!seen.is_valid())
        raise_current();
    for (nb::handle id : ids) {
        int c = PySet_Contains(seen.ptr(), id.ptr());
        if (c < 0)
            raise_current();
        if (c)
            return false;
        if (PySet_Add(seen.ptr(), id.ptr()) < 0)
            raise_current();
    }
    return true;
}

// Puts the text side back as it was before a write that did not go through on
// both sides: its vector half failed, or the text side's own write raised (which
// an interrupt in its last Python call can make it do after its change went in).
//
// A built-in text index records what the one write can change (`_savepoint`), at
// the cost of the write's own ids; rolling back to it when nothing changed changes
// nothing, so it is done after every failure. A subclass of one that redefines a
// write gets a whole in-memory copy, since its write may be several. A text side
// of the user's own class is undone through its own methods: `delete` of the ids
// an add brought (all new and distinct) that it holds by then, else a copy saved
// to a temporary directory and loaded back. Nothing is logged unless a write fails
// and cannot be undone.
class TextUndo {
public:
    // `write` names the text side's write ("add", "update", "delete" or "fit");
    // `ids` are the ids of an add or update, None otherwise.
    TextUndo(BraidCore &self, const char *write, nb::handle ids) : self_(self) {
        const bool adding = std::string(write) == "add" && !ids.is_none();
        TextKind kind = text_kind(self.text_index);
        if (kind.builtin) {
            if (kind.overridden)
                savepoint_ = self.text_index.attr("_savepoint")();
            else
                savepoint_ = self.text_index.attr("_savepoint")(ids, write);
            return;
        }
        nb::object held = adding ? getattr_or_none(self.text_index, "ids") : nb::none();
        const bool fresh = !held.is_none() && !korvex::truthy(held);
        if (adding && !held.is_none() && !fresh && all_new_and_distinct(held, ids)) {
            delete_ids_ = nb::borrow(ids);
            return;
        }
        if (adding && length_of(ids) == 0) {
            nothing_to_undo_ = true;  // an empty append changes no document
            return;
        }
        save_copy();
        if (!backup_path_.is_valid() && fresh && all_new_and_distinct(held, ids))
            delete_ids_ = nb::borrow(ids);  // an empty side that cannot be saved
    }
    ~TextUndo() {
        try {
            cleanup();
        } catch (...) {
        }
    }

    // After the text side's own write raised: whatever of it went in is taken
    // back. False when nothing can take it back (a side of the user's own class
    // that could not be copied).
    bool after_failed_text_write() {
        if (!savepoint_.is_valid() && !delete_ids_.is_valid() && !backup_path_.is_valid())
            return false;
        run();
        return true;
    }

    // After the vector half failed (or the text write itself, above).
    void run() {
        try {
            if (savepoint_.is_valid()) {
                self_.text_index.attr("_rollback")(savepoint_);
            } else if (delete_ids_.is_valid()) {
                nb::object held = held_of(delete_ids_);
                if (korvex::truthy(held))
                    self_.text_index.attr("delete")(held);
            } else if (backup_path_.is_valid()) {
                nb::handle cls = nb::handle((PyObject *)Py_TYPE(self_.text_index.ptr()));
                nb::object load = getattr_or_none(cls, "load");
                if (load.is_none())
                    load = korvex::import_module("korvex_engine._registry").attr("load_engine_from_directory");
                self_.text_index = load(backup_path_);
            } else if (!nothing_to_undo_) {
                G("logger").attr("error")("text side of %s could not be copied before the write; after the failed "
                                          "vector write the two sides are out of step",
                                          nb::str(nb::handle((PyObject *)Py_TYPE(self_.text_index.ptr()))));
            }
        } catch (nb::python_error &e) {
            G("logger").attr("error")("could not undo the text side after a failed write: %s", nb::str(e.value()));
        }
    }

private:
    // Those of `ids` (new and distinct before the add) that the text side holds now.
    nb::object held_of(nb::handle ids) {
        nb::object now = nb::steal(PySet_New(self_.text_index.attr("ids").ptr()));
        if (!now.is_valid())
            raise_current();
        nb::list out;
        for (nb::handle id : ids) {
            int c = PySet_Contains(now.ptr(), id.ptr());
            if (c < 0)
                raise_current();
            if (c)
                out.append(id);
        }
        return out;
    }
    // A copy of a text side of the user's own class through its own save; a side
    // that cannot be saved is only reported if the write then fails.
    void save_copy() {
        try {
            nb::object tempfile = korvex::import_module("tempfile");
            backup_ = tempfile.attr("TemporaryDirectory")("prefix"_a = "korvex-braid-undo-");
            backup_path_ = nb::str(backup_.attr("name")) + nb::str("/text");
            korvex::SaveScope scope(backup_path_, false);  // a throwaway copy: it need not reach the disk
            self_.text_index.attr("save")(backup_path_);
            scope.commit();
        } catch (nb::python_error &e) {
            cleanup();
            backup_path_ = nb::object();
            if (!e.matches(PyExc_Exception))
                throw;  // an interrupt stops the write here, before either side changed
        }
    }
    void cleanup() {
        if (backup_.is_valid() && !backup_.is_none())
            backup_.attr("cleanup")();
        backup_ = nb::object();
    }
    BraidCore &self_;
    nb::object savepoint_, delete_ids_, backup_, backup_path_;
    bool nothing_to_undo_ = false;
};

// The vector side as a write found it, to tell afterwards whether a vector write
// that raised went in all the same (its exception came after its change: its ids
// or code matrix are no longer those it had). The write then stands on both
// sides and only its exception is passed on. The built-in vector index binds a
// new ids list or matrix, or grows its list, on every add, delete and fit; for a
// side of the user's own class only a change in the number of its ids shows.
class VectorMark {
public:
    explicit VectorMark(nb::handle side) {
        int builtin = PyObject_IsInstance(side.ptr(), G("_KorvexCore").ptr());
        if (builtin < 0)
            raise_current();
        by_identity_ = builtin;
        ids_ = getattr_or_none(side, "ids");
        n_ids_ = count(ids_);
        if (by_identity_)
            matrix_ = getattr_or_none(side, "_matrix");
    }

    // Never raises: it runs while the write's own exception is on its way out.
    bool changed(nb::handle side) const {
        try {
            nb::object ids = getattr_or_none(side, "ids");
            if (count(ids) != n_ids_)
                return true;
            return by_identity_ && (!ids.is(ids_) || !getattr_or_none(side, "_matrix").is(matrix_));
        } catch (nb::python_error &) {
            return false;
        }
    }

private:
    static Py_ssize_t count(nb::handle ids) {
        if (ids.is_none())
            return -1;
        const Py_ssize_t n = PyObject_Length(ids.ptr());
        if (n < 0)
            PyErr_Clear();
        return n;
    }
    nb::object ids_, matrix_;
    Py_ssize_t n_ids_ = -1;
    bool by_identity_ = false;
};

// Never a text side that went in whole (see write_both).
struct NotKnownWhole {
    bool operator()() const { return false; }
};

// Text side first, then the vector side. Any exception of the text write (an
// interrupt included) takes the text side back before it propagates, and the
// vector side is not called; a vector write that fails without having gone in
// takes the text write back. Either way both sides hold the same documents. A
// text write that cannot be taken back but is seen to have gone in whole
// (`text_went_in`) is finished on the vector side instead.
template <class TextCall, class VectorCall, class WentIn = NotKnownWhole>
void write_both(BraidCore &self, const char *write, nb::handle ids, TextCall text_call, VectorCall vector_call,
                WentIn text_went_in = WentIn()) {
    TextUndo undo(self, write, ids);
    const VectorMark before(self.vector_index);
    try {
        text_call();
    } catch (nb::python_error &e) {
        if (undo.after_failed_text_write() || !text_went_in())
            throw;
        nb::python_error first = e;
        vector_call();
        throw first;
    } catch (...) {
        undo.after_failed_text_write();
        throw;
    }
    try {
        vector_call();
    } catch (...) {
        if (!before.changed(self.vector_index))
            undo.run();
        throw;
    }
}

BraidWrite::BraidWrite(BraidCore &s) : core_(refuse_inside_own_write(s)), mark_(s.writes) {
    written_here().push_back(core_);
}

void braid_fit(BraidCore &self, nb::handle corpus, nb::handle vectors, nb::handle parallel_obj, nb::handle params) {
    BraidWrite mark(self);
    korvex::check_list_arg(corpus, "corpus");
    const bool parallel = korvex::truthy(parallel_obj);
    if (!corpus.is_none() && !vectors.is_none()) {
        const Py_ssize_t n = length_of(corpus), rows = vector_rows(vectors);
        if (n != rows)
            raise_format(PyExc_ValueError,
                         "corpus and vectors must be the same length: got %zd texts and %zd vectors", n, rows);
    }
    write_both(
        self, "fit", nb::none(), [&] { self.text_index.attr("fit")(corpus, "parallel"_a = parallel); },
        [&] {
            if (params.is_none())
                self.vector_index.attr("fit")(vectors, "parallel"_a = parallel);
            else
                self.vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = params);
        });
}

// Checks shared by add and update, made before either side is touched; returns
// the texts as a new list, or an invalid object when no texts were given.
nb::object checked_write_args(BraidCore &self, nb::handle ids, nb::handle texts, nb::handle vectors) {
    korvex::check_list_arg(ids, "ids");
    nb::object text_list = texts.is_none() ? nb::object() : korvex::to_list(texts);
    if (!ids.is_none()) {
        const Py_ssize_t n = length_of(ids);
        if (text_list.is_valid())
            check_same_length(n, length_of(text_list), "texts");
        if (!vectors.is_none())
            check_same_length(n, vector_rows(vectors), "vectors");
    }
    if (!vectors.is_none())
        precheck_vectors(self, vectors);
    return text_list;
}

// Text side first, then the vector side; when both are written, they are written
// together or not at all (write_both).
template <class TextCall, class VectorCall>
void write_sides(BraidCore &self, const char *write, nb::handle ids, bool has_texts, nb::handle vectors,
                 TextCall text_call, VectorCall vector_call) {
    if (has_texts && !vectors.is_none())
        return write_both(self, write, ids, text_call, vector_call);
    if (has_texts)
        text_call();
    if (!vectors.is_none())
        vector_call();
}

// How many times a side's ids (`held`) hold each id of `given` (a set), for the
// ids held at all. One pass of lookups in the small set of given ids: a delete of
// a few documents would spend longer hashing a whole set of the held ids.
nb::dict held_counts(nb::handle held, nb::handle given) {
    nb::dict counts;
    auto count = [&](PyObject *id) {
        int c = PySet_Contains(given.ptr(), id);
        if (c < 0)
            raise_current();
        if (!c)
            return;
        PyObject *n = PyDict_GetItemWithError(counts.ptr(), id);
        if (!n && PyErr_Occurred())
            raise_current();
        nb::object next = nb::int_(n ? PyLong_AsSsize_t(n) + 1 : 1);
        if (PyDict_SetItem(counts.ptr(), id, next.ptr()) != 0)
            raise_current();
    };
    if (PyList_Check(held.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i)
            count(nb::borrow(PyList_GET_ITEM(held.ptr(), i)).ptr());
    } else {
        for (nb::handle id : held)
            count(id.ptr());
    }
    return counts;
}

// An id held twice is where the sides part ways (the postings side deletes one of
// its documents, the others all of them), so an add never makes one: it refuses an
// id repeated in its batch, and one that the side it writes first already holds.
// The postings and hash-match sides refuse held ids themselves, with the same
// error and before they change, so their ids are not gathered here again.
void refuse_ids_held_twice(BraidCore &self, nb::handle ids, bool has_texts, nb::handle vectors) {
    if (!PyList_Check(ids.ptr()))
        return;  // None: each side refuses it
    nb::object batch = nb::steal(PySequence_List(ids.ptr()));
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!batch.is_valid() || !seen.is_valid())
        raise_current();
    nb::list repeated;
    for (nb::handle id : batch) {
        int c = PySet_Contains(seen.ptr(), id.ptr());
        if (c < 0 || (!c && PySet_Add(seen.ptr(), id.ptr()) < 0))
            raise_current();
        if (c)
            repeated.append(id);
    }
    if (repeated.size() != 0)
        raise_format(PyExc_ValueError, "IDs repeated in ids: %S. Each id may be added once.",
                     nb::repr(repeated).ptr());
    if (!has_texts && vectors.is_none())
        return;
    if (has_texts && text_kind(self.text_index).refuses_held)
        return;
    nb::object held = getattr_or_none(has_texts ? self.text_index : self.vector_index, "ids");
    if (held.is_none() || !korvex::truthy(held))
        return;
    const nb::dict counts = held_counts(held, seen);
    if (counts.size() == 0)
        return;
    nb::list dupes;
    for (nb::handle id : batch)
        if (counts.contains(id))
            dupes.append(id);
    korvex::raise_ids_already_in("index", dupes);
}

void braid_add(BraidCore &self, nb::handle ids, nb::handle texts, nb::handle vectors, nb::handle parallel_obj) {
    BraidWrite mark(self);
    const bool parallel = korvex::truthy(parallel_obj);
    nb::object text_list = checked_write_args(self, ids, texts, vectors);
    refuse_ids_held_twice(self, ids, text_list.is_valid(), vectors);
    write_sides(
        self, "add", ids, text_list.is_valid(), vectors,
        [&] { self.text_index.attr("add")(ids, text_list, parallel); },
        [&] { self.vector_index.attr("add")(ids, vectors, parallel); });
}

// KeyError (the vector side's own) for the first id that the text side holds and
// the vector side does not; ids unknown to the text side are left for its own error.
// The quantised vector side refuses them even when it holds nothing at all.
void check_vector_side_holds(BraidCore &self, nb::handle ids) {
    nb::object held = getattr_or_none(self.vector_index, "ids");
    int builtin = PyObject_IsInstance(self.vector_index.ptr(), G("_KorvexCore").ptr());
    if (builtin < 0)
        raise_current();
    if (held.is_none() || (!builtin && !korvex::truthy(held)))
        return;
    // Sides in step hold the same id objects in the same order: one pass of identity
    // tests, where the sets below would hash every id of the corpus.
    nb::object text_ids = self.text_index.attr("ids");
    if (PyList_Check(held.ptr()) && PyList_Check(text_ids.ptr()) &&
        PyList_GET_SIZE(held.ptr()) == PyList_GET_SIZE(text_ids.ptr())) {
        bool same = true;
        for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(held.ptr()); ++i)
            same = PyList_GET_ITEM(held.ptr(), i) == PyList_GET_ITEM(text_ids.ptr(), i);
        if (same)
            return;
    }
    nb::object vector_held = nb::steal(PySet_New(held.ptr()));
    nb::object text_held = nb::steal(PySet_New(text_ids.ptr()));
    if (!vector_held.is_valid() || !text_held.is_valid())
        raise_current();
    for (nb::handle id : ids) {
        int in_text = PySet_Contains(text_held.ptr(), id.ptr());
        int in_vector = in_text > 0 ? PySet_Contains(vector_held.ptr(), id.ptr()) : 1;
        if (in_text < 0 || in_vector < 0)
            raise_current();
        if (!in_vector) {
            PyErr_SetObject(PyExc_KeyError, id.ptr());
            raise_current();
        }
    }
}

void braid_update(BraidCore &self, nb::handle ids, nb::handle texts, nb::handle vectors) {
    BraidWrite mark(self);
    nb::object text_list = checked_write_args(self, ids, texts, vectors);
    if (!ids.is_none() && !vectors.is_none())
        check_vector_side_holds(self, ids);
    write_sides(
        self, "update", ids, text_list.is_valid(), vectors, [&] { self.text_index.attr("update")(ids, text_list); },
        [&] { self.vector_index.attr("update")(ids, vectors); });
}

// Whether two lists hold the same id objects in the same order: the sides of a
// hybrid written only through it do, and one side's ids then answer for both.
bool same_id_objects(nb::handle a, nb::handle b) {
    if (!PyList_Check(a.ptr()) || !PyList_Check(b.ptr()) || PyList_GET_SIZE(a.ptr()) != PyList_GET_SIZE(b.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.ptr()); ++i)
        if (PyList_GET_ITEM(a.ptr(), i) != PyList_GET_ITEM(b.ptr(), i))
            return false;
    return true;
}

// Adds to `missing` the given ids that a side's `counts` (held_counts) lack.
void add_missing(nb::handle given, const nb::dict &counts, nb::handle missing) {
    for (nb::handle id : given)
        if (!counts.contains(id) && PySet_Add(missing.ptr(), id.ptr()) < 0)
            raise_current();
}

// Refuses ids a side holds more than once: an index written through its sides
// directly, or saved so by an older version. The sides would delete different
// documents for them (one of the id's positions, or all).
void refuse_held_twice(const nb::dict &counts) {
    nb::list twice;
    for (auto [id, n] : counts)
        if (PyLong_AsSsize_t(n.ptr()) > 1)
            twice.append(id);
    if (twice.size() != 0)
        raise_format(PyExc_ValueError,
                     "IDs held more than once: %S. Refusing to delete them: the text and vector sides would not "
                     "remove the same documents.",
                     nb::repr(twice).ptr());
}

void braid_delete(BraidCore &self, nb::handle ids) {
    BraidWrite mark(self);
    korvex::check_list_arg(ids, "ids");
    nb::object given = nb::steal(PySet_New(ids.ptr()));
    nb::object missing = nb::steal(PySet_New(nullptr));
    if (!given.is_valid() || !missing.is_valid())
        raise_current();
    nb::object text_ids = self.text_index.attr("ids");
    nb::object vector_ids = getattr_or_none(self.vector_index, "ids");
    const nb::dict text_counts = held_counts(text_ids, given);
    add_missing(given, text_counts, missing);
    const bool vector_named = !vector_ids.is_none() && korvex::truthy(vector_ids);
    const bool own_count = vector_named && !same_id_objects(text_ids, vector_ids);
    nb::dict vector_counts;
    if (own_count) {
        vector_counts = held_counts(vector_ids, given);
        add_missing(given, vector_counts, missing);
    }
    if (korvex::truthy(missing)) {
        korvex::raise_ids_not_in_index(missing);
    }
    refuse_held_twice(text_counts);
    if (own_count)
        refuse_held_twice(vector_counts);
    // A text side that deleted the ids and then raised, and that nothing can put
    // back, holds none of them: the vector side deletes them too.
    auto text_went_in = [&] {
        try {
            return !korvex::truthy(held_counts(self.text_index.attr("ids"), given));
        } catch (nb::python_error &) {
            return false;
        }
    };
    write_both(
        self, "delete", nb::none(), [&] { self.text_index.attr("delete")(ids); },
        [&] { self.vector_index.attr("delete")(ids); }, text_went_in);
}

// ---- persistence ----------------------------------------------------------------

void braid_save(BraidCore &self, nb::handle directory, nb::handle base_dir) {
    const korvex::WriteSnapshot since(self.writes);  // before anything of the index is read
    korvex::check_str_arg(directory, "directory");
    int inst = PyObject_IsInstance(self.fusion.ptr(), G("ReciprocalRankFusion").ptr());
    if (inst < 0)
        raise_current();
    if (!inst) {
        nb::object name = nb::handle((PyObject *)Py_TYPE(self.fusion.ptr())).attr("__name__");
        raise_format(PyExc_TypeError,
                     "Cannot save a BraidIndex with a custom fusion (%S); only ReciprocalRankFusion is persisted.",
                     name.ptr());
    }
    nb::object D = G("resolve_directory")(directory, base_dir);
    // The sides' saves join this one: a side that fails leaves the other's files untouched too.
    korvex::SaveScope scope(D);
    korvex::watch_writes(nb::find(&self), since, "the hybrid index");
    korvex::make_directory(D);
    self.text_index.attr("save")(nb::str(korvex::child(D, "text")));
    self.vector_index.attr("save")(nb::str(korvex::child(D, "vector")));
    nb::dict cfg;
    cfg["index_type"] = "braid";
    cfg["text_index_type"] = self.text_index.attr("index_type");
    cfg["vector_index_type"] = self.vector_index.attr("index_type");
    cfg["text_k"] = self.text_k;
    cfg["vector_k"] = self.vector_k;
    cfg["top_k"] = self.top_k;
    cfg["alpha_text"] = self.alpha_text;
    cfg["alpha_vector"] = self.alpha_vector;
    cfg["speed_preference"] = self.speed_preference;
    cfg["fusion"] = self.fusion.attr("config")();
    G("write_config")(korvex::child(D, "config.json"), cfg);
    scope.commit();
}

nb::object braid_load(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    korvex::check_str_arg(directory, "directory");
    nb::object D = G("resolve_directory")(directory, base_dir);
    nb::object load_engine = korvex::import_module("korvex_engine._registry").attr("load_engine_from_directory");
    nb::object cfg_path = korvex::child(D, "config.json");
    nb::object cfg = G("read_config")(cfg_path);
    korvex::require_kind(cfg, D, "braid");
    nb::object get = cfg.attr("get");
    // Settings are checked before either side is read: a depth or weight the
    // search cannot use would otherwise fail every search of the loaded index.
    // A fixed depth is kept as given (7.9 searches as 7); below 1 no side can search.
    for (const char *key : {"text_k", "vector_k"})
        if (!get(key).is_none())
            korvex::setting_truncated(get(key), key, cfg_path, 1, INT32_MAX);
    korvex::setting_int(get("top_k", 100), "top_k", cfg_path, 1, INT32_MAX);
    for (const char *key : {"alpha_text", "alpha_vector"})
        korvex::setting_float(get(key, 1.0), key, cfg_path, -DBL_MAX, DBL_MAX);
    nb::object fusion_cfg = get("fusion");
    if (korvex::truthy(fusion_cfg) && PyDict_Check(fusion_cfg.ptr())) {
        // The fusion fuses the two sides' lists with a native int rank constant:
        // a constant beyond it, or weights for another number of lists, would
        // load and then fail every search.
        nb::object fget = fusion_cfg.attr("get");
        if (!fget("k").is_none())
            korvex::setting_truncated(fget("k"), "fusion.k", cfg_path, 0, INT32_MAX);
        nb::object weights = fget("weights");
        if (!weights.is_none()) {
            if (!PyList_Check(weights.ptr()) || PyList_GET_SIZE(weights.ptr()) != 2)
                korvex::bad_setting(weights, "fusion.weights", cfg_path, "a list of two finite numbers");
            for (nb::handle w : weights)
                korvex::setting_float(w, "fusion.weights", cfg_path, -DBL_MAX, DBL_MAX);
        }
    }
    nb::object text = load_engine(nb::str(korvex::child(D, "text")));
    nb::object vector = load_engine(nb::str(korvex::child(D, "vector")));
    // A side of another kind than the config names (another save's folder put
    // in its place) would load and fail every search.
    for (auto [key, side, folder] : {std::tuple{"text_index_type", text, "text"},
                                     std::tuple{"vector_index_type", vector, "vector"}}) {
        nb::object saved = get(key), found = korvex::getattr_or_none(side, "index_type");
        if (PyUnicode_Check(saved.ptr()) && PyUnicode_Check(found.ptr()) && !saved.equal(found))
            korvex::refuse_mismatch(directory, std::string("config.json names a ") + korvex::repr_of(saved) + " " +
                                                   folder + " side but '" + folder + "' holds a " +
                                                   korvex::repr_of(found) + " index.");
    }
    korvex::require_sides_agree(text, vector, directory, "");
    nb::object fusion = korvex::truthy(fusion_cfg) ? G("ReciprocalRankFusion").attr("from_config")(fusion_cfg)
                                                   : nb::none();
    return cls("text_index"_a = text, "vector_index"_a = vector, "fusion"_a = fusion,
               "text_k"_a = get("text_k"), "vector_k"_a = get("vector_k"), "top_k"_a = get("top_k", 100),
               "alpha_text"_a = get("alpha_text", 0.1), "alpha_vector"_a = get("alpha_vector", 1.0),
               "speed_preference"_a = get("speed_preference", "balanced"));
}

// ---- construction -------------------------------------------------------------

void braid_init(BraidCore *self, nb::handle text_index, nb::handle vector_index, nb::handle fusion,
                nb::handle text_k, nb::handle vector_k, nb::handle top_k, nb::handle alpha_text,
                nb::handle alpha_vector, nb::handle speed_preference) {
    const int32_t tk = korvex::to_int32(top_k);
    const double at = to_double(alpha_text);
    const double av = to_double(alpha_vector);
    korvex::check_str_arg(speed_preference, "speed_preference");
    nb::object text = text_index.is_none() ? G("_RelevanceCore")() : nb::borrow(text_index);
    nb::object vector = vector_index.is_none() ? G("_KorvexCore")() : nb::borrow(vector_index);
    nb::object fuse;
    if (fusion.is_none()) {
        nb::list weights;
        weights.append(at);
        weights.append(av);
        fuse = G("ReciprocalRankFusion")("weights"_a = weights);
    } else {
        fuse = nb::borrow(fusion);
    }
    nb::object default_tuner = G("default_tuner");
    nb::object tuner = default_tuner(getattr_or_none(text, "index_type"));
    if (tuner.is_none())
        tuner = default_tuner("relevance");
    int contains = PySequence_Contains(tuner.attr("speed_preferences").ptr(), speed_preference.ptr());
    if (contains < 0)
        raise_current();
    if (!contains)
        raise_format(PyExc_ValueError, "unknown speed preference %R; pick one of %S", speed_preference.ptr(),
                     tuner.attr("speed_preferences").ptr());
    new (self) BraidCore();
    self->text_index = text;
    self->vector_index = vector;
    self->fusion = fuse;
    self->text_k = nb::borrow(text_k);
    self->vector_k = nb::borrow(vector_k);
    self->top_k = tk;
    self->alpha_text = at;
    self->alpha_vector = av;
    self->speed_preference = nb::borrow(speed_preference);
    self->tuner = tuner;
}

}  // namespace

NB_MODULE(_braid_impl, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::setting_range_error();  // its errors unpickle anywhere
    korvex::require_numpy();
    G.bind(m);
    m.doc() = "Hybrid index: a text index and a vector index searched as a text->vector cascade and fused by\n"
              "reciprocal rank (index kind \"braid\").";

    m.attr("np") = korvex::import_module("numpy");
    m.attr("logger") = korvex::import_module("logging").attr("getLogger")("korvex_engine.indexes._braid_impl");
    m.attr("_RelevanceCore") = korvex::import_module("korvex_engine.indexes._bm25_impl").attr("_RelevanceCore");
    m.attr("_KorvexCore") = korvex::import_module("korvex_engine.indexes._korvex_impl").attr("_KorvexCore");
    // The built-in text sides, which can record one write to take it back.
    m.attr("_TextCore") = korvex::import_module("korvex_engine.indexes._posting_impl").attr("_TextCore");
    m.attr("_HashMatchCore") = korvex::import_module("korvex_engine.indexes._keyword_impl").attr("_HashMatchCore");
    m.attr("ReciprocalRankFusion") = korvex::import_module("korvex_engine.fusion.rrf").attr("ReciprocalRankFusion");
    m.attr("default_tuner") = korvex::import_module("korvex_engine.tuning._depth_tuner").attr("default_tuner");
    nb::module_ batching = korvex::import_module("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    m.attr("fuse_results") = korvex::import_module("korvex_engine.kernels.fusion").attr("merge");
    m.attr("SearchResult") = korvex::import_module("korvex_engine._types").attr("SearchResult");
    nb::module_ persistence = korvex::import_module("korvex_engine._persistence");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("read_config") = persistence.attr("read_config");
    // Deepest text or vector depth the streaming index budgets memory for per shard.
    m.attr("MAX_DEFAULT_SUB_K") = 4096;

    auto none = nb::none();
    nb::class_<BraidCore> cls(m, "_BraidCore", nb::type_slots(korvex::gc_slots<BraidCore>),
                              "Hybrid text + vector index searched as a text->vector cascade.\n\n"
                              "The text side runs first; the vector side is restricted to the text hits; the two\n"
                              "ranked lists are fused by reciprocal rank. Search depths are fixed (``text_k``,\n"
                              "``vector_k``) or predicted by the tuner of the text side's kind.");
    cls.def("__init__", &braid_init, nb::arg("text_index").none() = none, nb::arg("vector_index").none() = none, nb::arg("fusion").none() = none,
            nb::arg("text_k").none() = none, nb::arg("vector_k").none() = none, nb::arg("top_k").none() = nb::int_(100), nb::arg("alpha_text").none() = nb::float_(0.1),
            nb::arg("alpha_vector").none() = nb::float_(1.0), nb::arg("speed_preference").none() = nb::str("balanced"));

    cls.def_prop_ro("size", [](BraidCore &s) { return s.text_index.attr("size"); }, "Document count of the text side.");
    cls.def_prop_ro(
        "is_trained",
        [](BraidCore &s) -> nb::object {
            nb::object t = s.text_index.attr("is_trained");
            if (!korvex::truthy(t))
                return t;
            return s.vector_index.attr("is_trained");
        },
        "True once both sides are trained.");
    cls.def_prop_ro("index_type", [](BraidCore &) { return nb::str("braid"); });
    cls.def_prop_ro("boundaries", [](BraidCore &s) { return getattr_or_none(s.vector_index, "boundaries"); });
    cls.def_prop_ro("fit_values", [](BraidCore &s) { return getattr_or_none(s.vector_index, "fit_values"); });
    cls.def_prop_ro("_params", [](BraidCore &s) { return getattr_or_none(s.vector_index, "_params"); });
    cls.def_prop_ro("text_index", [](BraidCore &s) { return s.text_index; });
    cls.def_prop_ro("vector_index", [](BraidCore &s) { return s.vector_index; });
    cls.def_prop_ro("text_k", [](BraidCore &s) { return s.text_k; });
    cls.def_prop_ro("vector_k", [](BraidCore &s) { return s.vector_k; });
    cls.def_prop_ro("speed_preference", [](BraidCore &s) { return s.speed_preference; });
    cls.def_prop_ro(
        "expected_recall",
        [](BraidCore &s) -> nb::object {
            nb::object pred = s.tuned(s.top_k);
            return pred.is_none() ? nb::none() : nb::object(pred.attr("expected_recall"));
        },
        "Recall the tuner expects at ``top_k`` for the current corpus, or None.");

    cls.def("fit", &braid_fit, nb::arg("corpus").none(), nb::arg("vectors").none(), nb::arg("parallel").none() = false, nb::arg("params").none() = none,
            "Build both sides from scratch: the text side on ``corpus``, then the vector side on ``vectors``.");
    cls.def("add", &braid_add, nb::arg("ids").none(), nb::arg("texts").none() = none, nb::arg("vectors").none() = none, nb::arg("parallel").none() = false,
            "Append documents to both sides (text side first). Lengths, and ids repeated in the batch or\n"
            "already held, are refused before either side changes; a failed write takes the text append back.");
    cls.def("update", &braid_update, nb::arg("ids").none(), nb::arg("texts").none() = none, nb::arg("vectors").none() = none,
            "Replace the texts and/or vectors of existing ids in place; positions do not change.");
    cls.def("delete", &braid_delete, nb::arg("ids").none(),
            "Remove documents from both sides; ids unknown to either side raise KeyError first, and ids a\n"
            "side holds more than once ValueError.");
    cls.def(
        "search",
        [](BraidCore &s, nb::handle qt, nb::handle qv, nb::handle k, nb::handle parallel, nb::handle batch_size,
           nb::handle candidates) {
            refuse_inside_own_write(s);
            return s.search(qt, qv, k, parallel, batch_size, candidates);
        },
        nb::arg("query_text").none() = none, nb::arg("query_vector").none() = none, nb::arg("k").none() = none, nb::arg("parallel").none() = false, nb::arg("batch_size").none() = none,
        nb::arg("candidates").none() = none,
        "Search one query (a str and/or a 1-D vector) or a batch (a list of str and/or a 2-D array).\n"
        "Returns a list of SearchResult, or one such list per query for a batch.");
    cls.def(
        "_retrieve_raw",
        [](BraidCore &s, nb::handle qt, nb::handle qv, nb::handle k, nb::handle parallel, nb::handle candidates) {
            refuse_inside_own_write(s);
            return s.retrieve_raw(qt, qv, k, parallel, candidates);
        },
        nb::arg("query_text").none(), nb::arg("query_vector").none(), nb::arg("k").none() = none, nb::arg("parallel").none() = false, nb::arg("candidates").none() = none,
        "Run the cascade for a batch and return both sides' raw results unfused:\n"
        "(text positions, text scores, vector positions, vector distances).");
    cls.def(
        "_search_raw",
        [](BraidCore &s, nb::handle qt, nb::handle qv, nb::handle k, nb::handle parallel, nb::handle candidates) {
            refuse_inside_own_write(s);
            return s.search_raw(korvex::self_of(s), qt, qv, k, parallel, candidates);
        },
        nb::arg("query_text").none(), nb::arg("query_vector").none(), nb::arg("k").none() = none, nb::arg("parallel").none() = false, nb::arg("candidates").none() = none,
        "Run the cascade through ``_retrieve_raw`` and fuse the two position lists by reciprocal rank\n"
        "with constant 60: returns (positions, scores) of shape (queries, k).");
    cls.def("save", &braid_save, nb::arg("directory").none(), nb::arg("base_dir").none() = none,
            "Save to a \"braid\" directory: the sides in \"text\" and \"vector\", then config.json.");
    korvex::def_classmethod(cls, "load", &braid_load, nb::arg("cls").none(), nb::arg("directory").none(), nb::arg("base_dir").none() = none);
    korvex::guard_load(cls);
    korvex::refuse_pickling(cls);
    korvex::account_calls(m);  // last: every function and method is defined
}
