// Streaming sharded index: one hybrid shard per added batch, all shards sharing
// the first shard's quantisation, searched together and fused in one pass.
//
// Concurrency model: every call on an index (search, add_batch, save) holds the
// module's `g_calls` lock shared for its whole run, so a fork waits for the calls
// under way and new ones wait behind it (a load builds an index no other thread
// has yet, so a fork does not wait for it); add_batch also holds the index's `appends`
// exclusively, so appends run one at a time. Searches and saves never wait for an
// append: they read a snapshot of six references, copied with the interpreter lock
// held and no code run in between, and an append binds new objects in the same way
// (it never changes a list or matrix a field already holds), so a snapshot stays
// whole -- at batch granularity -- for as long as it is kept.
#include <nanobind/nanobind.h>

#include <cfloat>
#include <climits>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvex/shared_lock.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/gc.hpp"
#include "korvex/globals.hpp"
#include "korvex/files.hpp"
#include "korvex/frozen.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/paths.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_current;
using korvex::raise_format;
using korvex::compare;
using korvex::getitem;
using korvex::item;
using korvex::length_of;
using korvex::setitem;
using korvex::slice;
using korvex::to_double;
using korvex::vector_rows;

namespace {

korvex::ModuleGlobals G;
// One lock for the calls of every streaming index, not one per index: a fork joins
// the line of the locks that exist when it starts, so calls on an index made
// meanwhile (a load's, a fresh index's first append) would otherwise not queue
// behind it, and a thread making such calls back to back could hold the fork off.
// Reentrant, so a call made inside another on the same thread (an inner index's
// code, a signal handler) goes ahead. Lives as long as the process.
korvex::SharedLock *g_calls = nullptr;

nb::object new_list_plus(nb::handle list, nb::handle extra) {
    nb::object out = korvex::to_list(list);
    if (PyList_Append(out.ptr(), extra.ptr()) != 0)
        raise_current();
    return out;
}

// A hold of one of the index's locks for a scope. The locks are in the fork line
// of every index: a fork waits for the calls under way (an append may be inside an
// OpenMP region, a search inside the JIT's first compile under its global lock: a
// child copied then would wait for either for good) and new calls wait behind the
// fork. A wait for them is quiet for the exit hook, and once the exit has begun a
// lock held elsewhere is refused.
using LockGuard = korvex::SharedLockGuard;

struct Snapshot {
    nb::object shards, shard_sizes, cumulative_offsets, boundaries, fit_values, all_bytes;
};

std::string shard_dir_name(Py_ssize_t i) {
    char buf[32];
    snprintf(buf, sizeof buf, "shard_%04zd", i);
    return buf;
}

struct StreamingCore;

// The streaming indexes the calling thread is appending to. An append made inside
// another on the same thread (a signal handler, a text side's own code) would
// build on the layout the outer one read, and the outer one would then commit
// over it with stale offsets: it is refused.
std::vector<const StreamingCore *> &appended_here() {
    thread_local std::vector<const StreamingCore *> held;
    return held;
}

class AppendMark {
public:
    explicit AppendMark(const StreamingCore *core) : core_(core) {
        auto &held = appended_here();
        if (std::find(held.begin(), held.end(), core) != held.end())
            raise_format(PyExc_RuntimeError, "this thread is appending to the streaming index; it cannot append to "
                                             "it again before that append ends");
        held.push_back(core);
    }
    ~AppendMark() {
        auto &held = appended_here();
        held.erase(std::find(held.begin(), held.end(), core_));
    }
    AppendMark(const AppendMark &) = delete;
    AppendMark &operator=(const AppendMark &) = delete;

private:
    const StreamingCore *core_;
};

struct StreamingCore {
    nb::object shards, shard_sizes, cumulative_offsets, boundaries, fit_values, all_bytes;
    mutable korvex::SharedLock appends{true};  // reentrant, as g_calls
    nb::object text_index_cls, vector_index_cls, speed_preference;
    int32_t top_k = 100;
    double alpha_text = 0.1, alpha_vector = 1.0;
    int32_t rrf_k = 2;
    int32_t n_candidates = 5000;
    bool vector_is_korvex = true;

    auto gc_fields() {
        return std::array{&shards,     &shard_sizes, &cumulative_offsets, &boundaries,      &fit_values,
                          &all_bytes, &text_index_cls,     &vector_index_cls};
    }

    // Six new references and nothing else: no other thread runs while they are
    // taken, so they are all from before an append's commit or all from after it.
    Snapshot snapshot() const {
        return Snapshot{shards, shard_sizes, cumulative_offsets, boundaries, fit_values, all_bytes};
    }

    nb::object make_shard(nb::handle text_index, nb::handle vector_index) const {
        return G("_BraidCore")("text_index"_a = text_index, "vector_index"_a = vector_index, "top_k"_a = top_k,
                               "alpha_text"_a = alpha_text, "alpha_vector"_a = alpha_vector,
                               "speed_preference"_a = speed_preference);
    }

    nb::object make_vector_index() const {
        return vector_is_korvex ? vector_index_cls("n_candidates"_a = n_candidates) : vector_index_cls();
    }


    nb::object get_frozen_params() const {
        if (boundaries.is_none() || fit_values.is_none())
            return nb::none();
        return G("_Parameters")("boundaries"_a = boundaries, "fit_values"_a = fit_values);
    }

    nb::object concat_bytes_matrix(nb::handle vector_index) const {
        nb::object m = vector_index.attr("_matrix");
        if (m.is_none())
            return all_bytes;
        if (all_bytes.is_none())
            return m.attr("copy")();
        nb::list parts;
        parts.append(all_bytes);
        parts.append(m);
        return G("np").attr("concatenate")(parts, "axis"_a = 0);
    }

    void add_batch(nb::handle corpus, nb::handle vectors, nb::handle parallel_obj) {
        LockGuard call(*g_calls, false);
        korvex::check_list_arg(corpus, "corpus");
        const bool parallel = korvex::truthy(parallel_obj);
        if (!corpus.is_none() && !vectors.is_none()) {
            const Py_ssize_t n = length_of(corpus), rows = vector_rows(vectors);
            if (n != rows)
                raise_format(PyExc_ValueError,
                             "vectors must hold one row per text: got %zd texts and %zd vector rows", n, rows);
        }
        LockGuard append(appends, true);
        AppendMark mark(this);
        nb::object text_index = text_index_cls();
        nb::object vector_index = make_vector_index();
        nb::object shard = make_shard(text_index, vector_index);
        const Py_ssize_t n = length_of(shards);
        text_index.attr("fit")(corpus, "parallel"_a = parallel);
        nb::object matrix;
        nb::object new_boundaries = boundaries, new_fit_values = fit_values;
        int32_t offset = 0;
        if (n == 0) {
            vector_index.attr("fit")(vectors, "parallel"_a = parallel);
            // The first shard's quantisation, shared by every later one.
            nb::object params = vector_index.attr("_params");
            if (!params.is_none()) {
                new_boundaries = params.attr("boundaries");
                new_fit_values = params.attr("fit_values");
            }
            matrix = concat_bytes_matrix(vector_index);
        } else {
            vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = get_frozen_params());
            matrix = concat_bytes_matrix(vector_index);
            offset = korvex::to_int32(item(cumulative_offsets, n - 1) + item(shard_sizes, n - 1));
        }
        nb::object size = nb::int_(length_of(corpus));
        // Commit: every field gets a new object, so snapshots taken earlier stay
        // valid. Nothing the index holds changes before the swaps, which run no
        // Python code and cannot fail; the old objects are let go only after the
        // last one (freeing one could run code, and a search's snapshot in another
        // thread would then see some fields old and some new).
        nb::object new_shards = new_list_plus(shards, shard);
        nb::object new_sizes = new_list_plus(shard_sizes, size);
        nb::object new_offsets = new_list_plus(cumulative_offsets, nb::int_(offset));
        std::swap(boundaries, new_boundaries);
        std::swap(fit_values, new_fit_values);
        std::swap(all_bytes, matrix);
        std::swap(shards, new_shards);
        std::swap(shard_sizes, new_sizes);
        std::swap(cumulative_offsets, new_offsets);
    }

    nb::object expected_recall() const {
        LockGuard call(*g_calls, false);
        Snapshot s = snapshot();
        const Py_ssize_t n = length_of(s.shards);
        if (n == 0)
            return nb::none();
        std::vector<nb::object> recalls;
        for (nb::handle shard : s.shards)
            recalls.push_back(shard.attr("expected_recall"));
        nb::object best;
        for (auto &r : recalls) {
            if (r.is_none())
                return nb::none();
            if (!best.is_valid() || compare(r, best, Py_LT))
                best = r;
        }
        return best;
    }

    // Each shard's local positions among `candidates`. For a frozen array (a
    // filter's answer) the split is made once per shard layout while the array
    // lives: its parts are frozen too, so each shard keeps what it derives from
    // its part as well. A part reaches each shard's sides, any of which may
    // change the array object (its dtype, its shape), so a kept split is used
    // only while every part is as made. `layout` is the snapshot's offsets
    // list, a new object after every add_batch.
    nb::object split_candidates(nb::handle candidates, nb::handle offsets, nb::handle sizes,
                                nb::handle layout) const {
        if (candidates.is_none())
            return nb::none();
        static auto *memo = new korvex::FrozenMemo<Split>(16);  // lives as long as the module
        const int64_t tag = static_cast<int64_t>(reinterpret_cast<intptr_t>(layout.ptr()));
        std::shared_ptr<const Split> split = korvex::derived(*memo, candidates, tag, [&](bool frozen) {
            auto made = std::make_shared<Split>();
            made->layout = nb::borrow(layout);  // keeps the tag's address from naming another layout
            made->parts = split_once(candidates, offsets, sizes, frozen);
            return made;
        }, [](const Split &kept) {
            for (nb::handle part : kept.parts)
                if (!korvex::is_intact_frozen(part))
                    return false;
            return true;
        });
        return split->parts;
    }

    struct Split {
        nb::object layout, parts;
    };

    nb::object split_once(nb::handle candidates, nb::handle offsets, nb::handle sizes, bool frozen) const {
        nb::object np = G("np");
        nb::object c = np.attr("unique")(np.attr("asarray")(candidates, "dtype"_a = np.attr("int64")).attr("ravel")());
        nb::list out;
        const Py_ssize_t S = length_of(sizes);
        for (Py_ssize_t i = 0; i < S; ++i) {
            nb::object off = item(offsets, i);
            nb::object size = item(sizes, i);
            const Py_ssize_t lo = korvex::to_index(c.attr("searchsorted")(off, "side"_a = "left"));
            const Py_ssize_t hi = korvex::to_index(c.attr("searchsorted")(off + size, "side"_a = "left"));
            nb::object part = getitem(c, slice(lo, hi)) - off;
            out.append(frozen ? korvex::frozen_copy(part) : part);
        }
        return out;
    }

    nb::object search_chunk(nb::handle shards_list, nb::handle offsets, nb::handle texts, nb::handle qrows,
                            int32_t k, bool parallel, nb::handle local) const {
        nb::object np = G("np");
        const Py_ssize_t n = length_of(texts);
        const Py_ssize_t S = length_of(shards_list);
        int64_t Wt = 1, Wv = 1;
        std::vector<std::vector<nb::object>> results(S);
        for (Py_ssize_t i = 0; i < S; ++i) {
            nb::object cand = local.is_none() ? nb::none() : item(local, i);
            if (!cand.is_none() && length_of(cand) == 0)
                continue;  // no allowed document in this shard: it is not searched
            nb::object shard = item(shards_list, i);
            results[i] = korvex::unpack(shard.attr("_retrieve_raw")(texts, qrows, k, parallel, cand), 4);
            const int64_t wt = korvex::to_index(item(results[i][0].attr("shape"), 1));
            const int64_t wv = korvex::to_index(item(results[i][2].attr("shape"), 1));
            if (wt > Wt)
                Wt = wt;
            if (wv > Wv)
                Wv = wv;
        }
        nb::object vp = np.attr("full")(nb::make_tuple(S, n, Wv), -1, "dtype"_a = np.attr("int64"));
        nb::object vv = np.attr("zeros")(nb::make_tuple(S, n, Wv), "dtype"_a = np.attr("float32"));
        nb::object tp = np.attr("full")(nb::make_tuple(S, n, Wt), -1, "dtype"_a = np.attr("int64"));
        nb::object ts = np.attr("zeros")(nb::make_tuple(S, n, Wt), "dtype"_a = np.attr("float64"));
        nb::object all = slice(0, n);
        for (Py_ssize_t i = 0; i < S; ++i) {
            if (results[i].empty())
                continue;
            auto &r = results[i];
            const Py_ssize_t wt = korvex::to_index(item(r[0].attr("shape"), 1));
            const Py_ssize_t wv = korvex::to_index(item(r[2].attr("shape"), 1));
            nb::object tkey = nb::make_tuple(i, all, slice(0, wt));
            nb::object vkey = nb::make_tuple(i, all, slice(0, wv));
            setitem(tp, tkey, r[0]);
            setitem(ts, tkey, r[1]);
            setitem(vp, vkey, r[2]);
            setitem(vv, vkey, r[3]);
        }
        nb::object out = G("_process_batch")(vp, vv, tp, ts, offsets, "top_k"_a = k, "rrf_k"_a = rrf_k,
                                             "alpha_distance"_a = alpha_vector, "alpha_bm25"_a = alpha_text);
        if (!PyTuple_Check(out.ptr()))
            raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple", korvex::tp_name_of(out));
        return out;
    }

    nb::object search(nb::handle qt, nb::handle qv, nb::handle k_obj, nb::handle parallel_obj,
                      nb::handle batch_size, nb::handle candidates) const {
        LockGuard call(*g_calls, false);
        nb::object np = G("np");
        Snapshot s = snapshot();
        if (length_of(s.shards) == 0)
            return nb::make_tuple(np.attr("empty")(0, "dtype"_a = np.attr("int64")),
                                  np.attr("empty")(0, "dtype"_a = np.attr("float64")));
        const int32_t k = k_obj.is_none() ? top_k : korvex::to_int32(k_obj);
        if (k <= 0)
            raise_format(PyExc_ValueError, "k must be a positive number of results, got %d", k);
        const bool parallel = korvex::truthy(parallel_obj);
        const bool single = PyUnicode_Check(qt.ptr());
        nb::object texts, qrows = nb::borrow(qv);
        if (single) {
            nb::list l;
            l.append(qt);
            texts = l;
            if (!qv.is_none() && PyObject_HasAttrString(qv.ptr(), "ndim") &&
                compare(qv.attr("ndim"), nb::int_(1), Py_EQ))
                qrows = getitem(qv, nb::make_tuple(nb::none(), nb::ellipsis()));
        } else {
            texts = korvex::to_list(qt);
        }
        const Py_ssize_t n = length_of(texts);
        if (!qrows.is_none()) {
            korvex::check_batch_rows(n, vector_rows(qrows));
            // Refused up front, also when the candidates leave no shard to search.
            korvex::import_module("korvex_engine.kernels.core").attr("_require_finite")(qrows, "query vectors");
        }
        const Py_ssize_t S = length_of(s.shards);
        nb::object offsets = np.attr("asarray")(s.cumulative_offsets, "dtype"_a = np.attr("int64"));
        nb::object local = split_candidates(candidates, offsets, s.shard_sizes, s.cumulative_offsets);
        nb::object sub_k = G("MAX_DEFAULT_SUB_K");
        const int64_t per_shard = korvex::to_index(sub_k + sub_k);
        nb::object threads = G("resolve_num_threads")(parallel, n);
        const int64_t bytes_per_query = 32 * (static_cast<int64_t>(S) * per_shard + k);
        const Py_ssize_t width = korvex::to_index(
            G("resolve_batch_size")(n, bytes_per_query, "batch_size"_a = batch_size, "num_threads"_a = threads));
        if (n == 0)
            return nb::make_tuple(np.attr("full")(nb::make_tuple(0, k), -1, "dtype"_a = np.attr("int64")),
                                  np.attr("zeros")(nb::make_tuple(0, k), "dtype"_a = np.attr("float64")));
        if (width >= n) {
            nb::object r = search_chunk(s.shards, offsets, texts, qrows, k, parallel, local);
            if (single) {
                auto pr = korvex::unpack(r, 2);
                return nb::make_tuple(item(pr[0], 0), item(pr[1], 0));
            }
            return r;
        }
        nb::object positions = np.attr("full")(nb::make_tuple(n, k), -1, "dtype"_a = np.attr("int64"));
        nb::object scores = np.attr("zeros")(nb::make_tuple(n, k), "dtype"_a = np.attr("float64"));
        for (Py_ssize_t start = 0; start < n; start += width) {
            const Py_ssize_t end = start + width < n ? start + width : n;
            nb::object rows = slice(start, end);
            nb::object chunk_rows = qrows.is_none() ? nb::none() : getitem(qrows, rows);
            auto pr = korvex::unpack(
                search_chunk(s.shards, offsets, getitem(texts, rows), chunk_rows, k, parallel, local), 2);
            setitem(positions, rows, pr[0]);
            setitem(scores, rows, pr[1]);
        }
        return nb::make_tuple(positions, scores);
    }

    // ---- persistence ------------------------------------------------------------

    // Saves the batches the index holds when its snapshot is taken, whole: appends
    // go on beside the save (none of them changes what the snapshot holds) and the
    // next save takes them.
    void save(nb::handle directory, nb::handle base_dir) const {
        LockGuard call(*g_calls, false);
        korvex::check_str_arg(directory, "directory");
        nb::object D = G("resolve_directory")(directory, base_dir);
        // Every shard's save joins this one; nothing is replaced before all are written.
        korvex::SaveScope scope(D);
        korvex::make_directory(D);
        Snapshot s = snapshot();
        const Py_ssize_t n = length_of(s.shards);
        for (Py_ssize_t i = 0; i < n; ++i)
            item(s.shards, i).attr("save")(nb::str(korvex::child(D, shard_dir_name(i).c_str())));
        nb::dict names;
        for (nb::handle pair : G("_ENGINE_REGISTRY").attr("items")()) {
            auto kv = korvex::unpack(pair, 2);
            names[kv[1]] = kv[0];
        }
        nb::dict cfg;
        cfg["index_type"] = "streaming_hybrid";
        cfg["text_index_type"] = names.attr("get")(text_index_cls, "relevance");
        cfg["vector_index_type"] = names.attr("get")(vector_index_cls, "korvex");
        cfg["n_shards"] = n;
        cfg["shard_sizes"] = s.shard_sizes;
        cfg["cumulative_offsets"] = s.cumulative_offsets;
        cfg["speed_preference"] = speed_preference;
        cfg["top_k"] = top_k;
        cfg["rrf_k"] = rrf_k;
        cfg["alpha_text"] = alpha_text;
        cfg["alpha_vector"] = alpha_vector;
        cfg["n_candidates"] = n_candidates;
        // Arrays first, config.json last: a directory is complete once its config exists.
        // Arrays this state does not have are removed, so load cannot read back stale ones.
        std::vector<std::pair<const char *, nb::object>> arrays = {
            {"bin_edges.npy", s.boundaries.is_none() ? nb::none() : s.boundaries},
            {"medians.npy", s.boundaries.is_none() ? nb::none() : s.fit_values},
            {"all_bytes.npy", s.all_bytes}};
        for (auto &[name, array] : arrays) {
            if (!array.is_none())
                korvex::write_npy(korvex::child(D, name), array);
            else
                korvex::remove_path(korvex::child(D, name));
        }
        G("write_config")(korvex::child(D, "config.json"), cfg);
        remove_stale_shards(D, n);
        scope.commit();
    }

    // Shard directories numbered n and above are left from an earlier, larger save.
    // Only a directory that holds a saved shard (its config.json names the shard's
    // kind) is removed: a folder of the user's that happens to bear such a name stays.
    static bool holds_saved_shard(nb::handle entry) {
        return compare(G("saved_kind")(entry), nb::str("braid"), Py_EQ);
    }

    static void remove_stale_shards(nb::handle D, Py_ssize_t n) {
        nb::object re = korvex::import_module("re");
        nb::object pattern = re.attr("compile")("shard_([0-9]{4,})");
        for (nb::handle entry : D.attr("iterdir")()) {
            nb::object name = entry.attr("name");
            nb::object m = pattern.attr("fullmatch")(name);
            if (m.is_none() || !korvex::path_is_dir(entry) || korvex::path_is_symlink(entry))
                continue;
            const Py_ssize_t i = korvex::to_index(nb::int_(m.attr("group")(1)));
            if (i >= n && compare(name, nb::str(shard_dir_name(i).c_str()), Py_EQ) && holds_saved_shard(entry))
                korvex::remove_path(entry);
        }
    }
};

int32_t checked_int32_list_entry(nb::handle value, const char *key) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise_format(PyExc_ValueError, "\"%s\" must hold integers, got %R", key, value.ptr());
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        korvex::raise_current();
    if (overflow || v < INT32_MIN || v > INT32_MAX)
        raise_format(PyExc_ValueError, "\"%s\" must hold integers within 32 bits, got %R", key, value.ptr());
    return static_cast<int32_t>(v);
}

// The saved bookkeeping must describe the saved shards; a crafted or damaged
// config would otherwise map positions to the wrong documents.
void validate_layout(nb::handle sizes, nb::handle offsets, Py_ssize_t n_shards) {
    if (!PyList_Check(sizes.ptr()) || !PyList_Check(offsets.ptr()))
        raise_format(PyExc_ValueError, "\"shard_sizes\" and \"cumulative_offsets\" must be lists");
    if (length_of(sizes) != n_shards || length_of(offsets) != n_shards)
        raise_format(PyExc_ValueError,
                     "\"shard_sizes\" and \"cumulative_offsets\" must hold one entry per shard (%zd)", n_shards);
    int64_t expected = 0;
    for (Py_ssize_t i = 0; i < n_shards; ++i) {
        const int64_t size = checked_int32_list_entry(item(sizes, i), "shard_sizes");
        const int64_t offset = checked_int32_list_entry(item(offsets, i), "cumulative_offsets");
        if (size < 0 || offset != expected)
            raise_format(PyExc_ValueError,
                         "inconsistent shard layout at shard %zd: size %lld, offset %lld (expected offset %lld)", i,
                         (long long)size, (long long)offset, (long long)expected);
        expected += size;
    }
}

// One loaded shard against the saved layout: both sides describe the same
// documents, as many as the layout gives the shard. A side that reports no
// documents (a postings text index kept without ids counts none) has nothing to
// compare.
void check_shard(nb::handle directory, Py_ssize_t i, nb::handle text, nb::handle vector, int64_t size) {
    const std::string where = "shard " + std::to_string(i) + ": ";
    korvex::require_sides_agree(text, vector, directory, where);
    for (nb::handle side : {text, vector}) {
        const int64_t held = korvex::reported_size(side);
        if (held > 0 && held != size)
            korvex::refuse_mismatch(directory, where + "the " + (side.ptr() == text.ptr() ? "text" : "vector") +
                                                   " side holds " + std::to_string(held) +
                                                   " documents but the saved layout gives the shard " +
                                                   std::to_string(size) + ".");
    }
}

// The shared quantisation is the one the first shard was built with, and the
// matrix of all codes is the shards' codes in order.
void check_shared_arrays(nb::handle directory, nb::handle shards, nb::handle sizes, nb::handle boundaries,
                         nb::handle fit_values, nb::handle all_bytes) {
    const Py_ssize_t n = length_of(shards);
    if (n == 0) {
        // No shard: a matrix of codes left here belongs to another save, and shards
        // added after this load would be appended to it.
        if (!all_bytes.is_none() && korvex::to_index(all_bytes.attr("size")) != 0)
            korvex::refuse_mismatch(directory, "all_bytes.npy holds codes but the saved layout has no shard.");
        return;
    }
    nb::object first = korvex::getattr_or_none(item(shards, 0), "vector_index");
    nb::object params = first.is_none() ? nb::none() : korvex::getattr_or_none(first, "_params");
    if (!boundaries.is_none() && !params.is_none() &&
        (!korvex::arrays_equal(boundaries, params.attr("boundaries")) ||
         !korvex::arrays_equal(fit_values, params.attr("fit_values"))))
        korvex::refuse_mismatch(directory, "bin_edges.npy and medians.npy are not the first shard's quantisation.");
    if (all_bytes.is_none())
        return;
    int64_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        total += korvex::to_index(item(sizes, i));
    nb::object shape = all_bytes.attr("shape");
    if (length_of(shape) != 2 || korvex::to_index(item(shape, 0)) != total)
        korvex::refuse_mismatch(directory, "all_bytes.npy does not hold one row per document of the shards (" +
                                               std::to_string(total) + ").");
    int64_t offset = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t size = korvex::to_index(item(sizes, i));
        nb::object vector = korvex::getattr_or_none(item(shards, i), "vector_index");
        nb::object m = vector.is_none() ? nb::none() : korvex::getattr_or_none(vector, "_matrix");
        if (!m.is_none()) {
            nb::object rows = all_bytes[nb::slice(nb::int_(offset), nb::int_(offset + size), nb::none())];
            if (!korvex::arrays_equal(rows, m))
                korvex::refuse_mismatch(directory, "all_bytes.npy does not hold shard " + std::to_string(i) +
                                                       "'s codes.");
        }
        offset += size;
    }
}

nb::object streaming_load(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    korvex::check_str_arg(directory, "directory");
    nb::object D = G("resolve_directory")(directory, base_dir);
    nb::object config_path = korvex::child(D, "config.json");
    nb::object S;
    nb::object S_path = config_path;
    if (korvex::path_exists(config_path)) {
        S = G("read_config")(config_path);
        korvex::require_kind(S, D, "streaming_hybrid");
    } else {
        S_path = korvex::child(D, "meta.json");
        S = korvex::read_settings_json(S_path);
        if (!PyDict_Check(S.ptr()))
            raise_format(PyExc_ValueError, "%S does not hold a JSON object", S_path.ptr());
    }
    nb::object get = S.attr("get");
    nb::object registry = G("_ENGINE_REGISTRY");
    nb::object text_cls = registry.attr("get")(get("text_index_type", "relevance"), G("_RelevanceCore"));
    nb::object vector_cls = registry.attr("get")(get("vector_index_type", "korvex"), G("_KorvexCore"));
    nb::object saved_text_k = get("text_k"), saved_vector_k = get("vector_k");
    if (!saved_text_k.is_none() || !saved_vector_k.is_none())
        G("logger").attr("warning")("Index at '%s' was saved with text_k=%s, vector_k=%s. Streaming indexes now take "
                                    "their search depths from the tuner only; the saved values are ignored.",
                                    D, saved_text_k, saved_vector_k);
    auto required = [&](const char *key) { return getitem(S, nb::str(key)); };
    nb::object top_k = required("top_k"), rrf_k = required("rrf_k"), alpha_text = required("alpha_text"),
               alpha_vector = required("alpha_vector");
    const char *width_key = korvex::truthy(S.attr("__contains__")("n_candidates")) ? "n_candidates" : "k_hamming";
    nb::object n_candidates = get(width_key, 5000);
    // Settings a search could not use are refused here rather than by every search.
    korvex::setting_int(top_k, "top_k", S_path, 0, INT32_MAX);
    korvex::setting_int(rrf_k, "rrf_k", S_path, 0, INT32_MAX);  // a negative one divides by zero in fusion
    korvex::setting_float(alpha_text, "alpha_text", S_path, -DBL_MAX, DBL_MAX);
    korvex::setting_float(alpha_vector, "alpha_vector", S_path, -DBL_MAX, DBL_MAX);
    korvex::setting_int_or_null(n_candidates, width_key, S_path, INT32_MIN, INT32_MAX);
    nb::object index = cls("text_index_cls"_a = text_cls, "vector_index_cls"_a = vector_cls, "top_k"_a = top_k,
                           "rrf_k"_a = rrf_k, "alpha_text"_a = alpha_text, "alpha_vector"_a = alpha_vector,
                           "n_candidates"_a = n_candidates,
                           "speed_preference"_a = get("speed_preference", "balanced"));
    StreamingCore &core = nb::cast<StreamingCore &>(index);
    nb::object sizes = required("shard_sizes"), offsets = required("cumulative_offsets");
    nb::object n_obj = required("n_shards");
    if (!PyLong_Check(n_obj.ptr()) || PyBool_Check(n_obj.ptr()))
        raise_format(PyExc_TypeError, "\"n_shards\" must be an integer, got %R", n_obj.ptr());
    int overflow = 0;
    Py_ssize_t n_shards = static_cast<Py_ssize_t>(PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow));
    if (overflow || n_shards > INT32_MAX)
        raise_format(PyExc_ValueError, "\"n_shards\" holds %R, more shards than an index can hold", n_obj.ptr());
    if (n_shards < 0)
        n_shards = 0;
    validate_layout(sizes, offsets, n_shards);
    nb::object load_engine = korvex::import_module("korvex_engine._registry").attr("load_engine_from_directory");
    nb::list shards;
    for (Py_ssize_t i = 0; i < n_shards; ++i) {
        nb::object shard_dir = korvex::child(D, shard_dir_name(i).c_str());
        nb::object text = load_engine(nb::str(korvex::child(shard_dir, "text")));
        nb::object vector = load_engine(nb::str(korvex::child(shard_dir, "vector")));
        check_shard(directory, i, text, vector, korvex::to_index(item(sizes, i)));
        shards.append(core.make_shard(text, vector));
    }
    nb::object boundaries = nb::none(), fit_values = nb::none(), all_bytes = nb::none();
    if (korvex::path_exists(korvex::child(D, "bin_edges.npy"))) {
        boundaries = korvex::load_npy(korvex::child(D, "bin_edges.npy"));
        fit_values = korvex::load_npy(korvex::child(D, "medians.npy"));
    }
    if (korvex::path_exists(korvex::child(D, "all_bytes.npy")))
        all_bytes = korvex::load_npy(korvex::child(D, "all_bytes.npy"));
    check_shared_arrays(directory, shards, sizes, boundaries, fit_values, all_bytes);
    core.shard_sizes = sizes;
    core.cumulative_offsets = offsets;
    core.shards = shards;
    core.boundaries = boundaries;
    core.fit_values = fit_values;
    core.all_bytes = all_bytes;
    return index;
}

void streaming_init(StreamingCore *self, nb::handle text_index_cls, nb::handle vector_index_cls, nb::handle top_k,
                    nb::handle alpha_text, nb::handle alpha_vector, nb::handle rrf_k, nb::handle n_candidates,
                    nb::handle speed_preference) {
    const int32_t tk = korvex::to_int32(top_k);
    const double at = to_double(alpha_text);
    const double av = to_double(alpha_vector);
    const int32_t rk = korvex::to_int32(rrf_k);
    korvex::check_str_arg(speed_preference, "speed_preference");
    nb::object text_cls = text_index_cls.is_none() ? G("_RelevanceCore") : nb::borrow(text_index_cls);
    nb::object vector_cls = vector_index_cls.is_none() ? G("_KorvexCore") : nb::borrow(vector_index_cls);
    nb::object prefs = G("default_tuner")("relevance").attr("speed_preferences");
    int contains = PySequence_Contains(prefs.ptr(), speed_preference.ptr());
    if (contains < 0)
        raise_current();
    if (!contains)
        raise_format(PyExc_ValueError, "unknown speed preference %R; pick one of %S", speed_preference.ptr(),
                     prefs.ptr());
    const int32_t nc = n_candidates.is_none() ? 5000 : korvex::to_int32(n_candidates);
    int is_korvex = PyObject_IsSubclass(vector_cls.ptr(), G("_KorvexCore").ptr());
    if (is_korvex < 0)
        raise_current();
    new (self) StreamingCore();
    self->shards = nb::list();
    self->shard_sizes = nb::list();
    self->cumulative_offsets = nb::list();
    self->boundaries = nb::none();
    self->fit_values = nb::none();
    self->all_bytes = nb::none();
    self->text_index_cls = text_cls;
    self->vector_index_cls = vector_cls;
    self->speed_preference = nb::borrow(speed_preference);
    self->top_k = tk;
    self->alpha_text = at;
    self->alpha_vector = av;
    self->rrf_k = rk;
    self->n_candidates = nc;
    self->vector_is_korvex = is_korvex != 0;
}

}  // namespace

NB_MODULE(_sharded_impl, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::setting_range_error();  // its errors unpickle anywhere
    korvex::require_numpy();
    G.bind(m);
    m.doc() = "Streaming sharded index: one hybrid shard per added batch, searched and fused across all shards\n"
              "in one pass (index kind \"streaming_hybrid\").";

    m.attr("json") = korvex::import_module("json");
    m.attr("logging") = korvex::import_module("logging");
    m.attr("threading") = korvex::import_module("threading");
    korvex::SharedLock::register_fork_hooks();
    g_calls = new korvex::SharedLock(true);
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    m.attr("np") = korvex::import_module("numpy");
    m.attr("_Parameters") = korvex::import_module("korvex_engine._types").attr("_Parameters");
    m.attr("_ENGINE_REGISTRY") = korvex::import_module("korvex_engine._registry").attr("_ENGINE_REGISTRY");
    nb::module_ persistence = korvex::import_module("korvex_engine._persistence");
    m.attr("read_config") = persistence.attr("read_config");
    m.attr("saved_kind") = persistence.attr("saved_kind");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("write_config") = persistence.attr("write_config");
    nb::module_ braid = korvex::import_module("korvex_engine.indexes._braid_impl");
    m.attr("_BraidCore") = braid.attr("_BraidCore");
    m.attr("MAX_DEFAULT_SUB_K") = braid.attr("MAX_DEFAULT_SUB_K");
    m.attr("_RelevanceCore") = korvex::import_module("korvex_engine.indexes._bm25_impl").attr("_RelevanceCore");
    m.attr("_KorvexCore") = korvex::import_module("korvex_engine.indexes._korvex_impl").attr("_KorvexCore");
    m.attr("_process_batch") = korvex::import_module("korvex_engine.kernels.fusion").attr("_process_batch");
    nb::module_ batching = korvex::import_module("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    m.attr("default_tuner") = korvex::import_module("korvex_engine.tuning._depth_tuner").attr("default_tuner");
    m.attr("logger") = korvex::import_module("logging").attr("getLogger")("korvex_engine.indexes._sharded_impl");

    auto none = nb::none();
    nb::class_<StreamingCore> cls(
        m, "_StreamingCore", nb::type_slots(korvex::gc_slots<StreamingCore>),
        "Append-only hybrid index: every add_batch builds one hybrid shard over that batch.\n\n"
        "Shards share the first shard's vector quantisation; searches fuse all shards in one pass and\n"
        "answer in global positions (append order across all batches). Safe to search from several\n"
        "threads while batches are added.");
    cls.def("__init__", &streaming_init, nb::arg("text_index_cls").none() = none, nb::arg("vector_index_cls").none() = none,
            nb::arg("top_k").none() = nb::int_(100), nb::arg("alpha_text").none() = nb::float_(0.1), nb::arg("alpha_vector").none() = nb::float_(1.0),
            nb::arg("rrf_k").none() = nb::int_(2), nb::arg("n_candidates").none() = none, nb::arg("speed_preference").none() = nb::str("balanced"));
    cls.def(
        "add_batch",
        [](StreamingCore &s, nb::handle corpus, nb::handle vectors, nb::handle parallel) {
            s.add_batch(corpus, vectors, parallel);
        },
        nb::arg("corpus").none(), nb::arg("vectors").none(), nb::arg("parallel").none() = false,
        "Append one shard built from this batch of texts and their vectors (one row per text).");
    cls.def(
        "search",
        [](StreamingCore &s, nb::handle qt, nb::handle qv, nb::handle k, nb::handle parallel, nb::handle batch_size,
           nb::handle candidates) { return s.search(qt, qv, k, parallel, batch_size, candidates); },
        nb::arg("query_text").none(), nb::arg("query_vector").none(), nb::arg("k").none() = none, nb::arg("parallel").none() = false, nb::arg("batch_size").none() = none,
        nb::arg("candidates").none() = none,
        "Hybrid search across every shard, fused in one global pass.\n\n"
        "Returns (positions, scores): global positions (append order across all add_batch calls)\n"
        "and fused scores, 1-D for a str query, one row per text otherwise. ``candidates``, if given,\n"
        "is a single flat array of global positions applied to every query (the pre-filter of\n"
        "SQLFilter / FilteredIndex); it is split into each shard's local positions, so a shard with\n"
        "no allowed documents contributes nothing.");
    cls.def(
        "save", [](StreamingCore &s, nb::handle directory, nb::handle base_dir) { s.save(directory, base_dir); },
        nb::arg("directory").none(), nb::arg("base_dir").none() = none,
        "Save to a \"streaming_hybrid\" directory: one shard_NNNN directory per shard, the shared\n"
        "quantisation and code matrix as .npy files, then config.json.");
    korvex::def_classmethod(cls, "load", &streaming_load, nb::arg("cls").none(), nb::arg("directory").none(), nb::arg("base_dir").none() = none);
    korvex::guard_load(cls);

    cls.def_prop_ro("size", [](StreamingCore &s) {
        Snapshot snap = s.snapshot();
        nb::object total = nb::int_(0);
        for (nb::handle v : snap.shard_sizes)
            total = total + nb::borrow(v);
        return total;
    });
    cls.def_prop_ro("n_shards", [](StreamingCore &s) { return length_of(s.snapshot().shards); });
    cls.def_prop_ro("is_trained", [](StreamingCore &s) { return length_of(s.snapshot().shards) > 0; });
    cls.def_prop_ro("index_type", [](StreamingCore &) { return nb::str("streaming_hybrid"); });
    cls.def_prop_ro("speed_preference", [](StreamingCore &s) { return s.speed_preference; });
    cls.def_prop_ro("expected_recall", [](StreamingCore &s) { return s.expected_recall(); },
                    "Lowest expected recall of any shard, or None when a shard's cannot be predicted.");
    cls.def_prop_ro("boundaries", [](StreamingCore &s) { return s.boundaries; });
    cls.def_prop_ro("fit_values", [](StreamingCore &s) { return s.fit_values; });
    korvex::refuse_pickling(cls);
    korvex::account_calls(m);  // last: every function and method is defined
}
