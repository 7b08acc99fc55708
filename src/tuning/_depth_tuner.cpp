// Search-depth tuner: the tuned model grid of one text index kind (TunedModel), the
// caching front the hybrid indexes ask (DepthTuner) and the per-kind lookup of the
// model files shipped with the package (default_tuner).
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "depth_grid.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/gc.hpp"
#include "korvex/globals.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using korvex::Buffer;
using korvex::raise_current;
using korvex::raise_format;
using korvex::tuning::Grid;

namespace {

// Resolves the names this module sets on itself (np, Path, resources, PredictionResult and the two
// classes) through G(name); it is bound in the module init, so it serves only after that.
korvex::ModuleGlobals G;
// Created once in the module init; the keys are the kind objects passed to default_tuner, and a
// None value records a kind with no model file, so that file lookup is not repeated.
PyObject *g_tuners = nullptr;  // kind -> DepthTuner or None; process-wide, never freed

// ---- TunedModel -------------------------------------------------------------------

struct TunedModel {
    std::shared_ptr<const Grid> grid;  // null until a construction completes
    nb::object speed_preferences;      // list or None (null counts as None)

    // Lists the Python references for the garbage-collector slots; the grid holds only C++ data,
    // so it is not listed.
    auto gc_fields() { return std::array{&speed_preferences}; }
};

// Checks the type before reinterpreting self, but not readiness: each caller tests inst_ready
// itself.
TunedModel *model_ptr(nb::handle self) {
    if (!nb::isinstance<TunedModel>(self))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "TunedModel", korvex::tp_name_of(self));
    return nb::inst_ptr<TunedModel>(self);
}

// A value of the archive dict as a C-contiguous array of `dtype`.
nb::object contiguous(nb::handle value, const char *dtype) {
    nb::object np = G("np");
    return np.attr("ascontiguousarray")(value, nb::arg("dtype") = np.attr(dtype));
}

// A missing key raises the mapping's own KeyError, since the item is fetched with
// PyObject_GetItem.
nb::object lookup(nb::handle arrays, const char *key) {
    PyObject *r = PyObject_GetItem(arrays.ptr(), nb::str(key).ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

// Copies the elements into an owned vector, so the grid keeps no reference to the NumPy array;
// when `shape` is given it is refilled with the ndim extents for the shape checks in model_init.
template <class T> std::vector<T> copy_view(nb::handle arr, const char *type_name, int ndim,
                                            std::vector<int64_t> *shape = nullptr) {
    Buffer b = Buffer::of<T>(arr, type_name, ndim);
    if (shape) {
        shape->clear();
        for (int i = 0; i < ndim; ++i)
            shape->push_back(b.shape(i));
    }
    const T *p = b.data<T>();
    return std::vector<T>(p, p + b.size());
}

// Natural log of every element; a node of 0 gives -inf and a negative one NaN, which check_axis
// rejects as not finite.
std::vector<double> logs_of(nb::handle arr, const char *type_name, bool from_int) {
    std::vector<double> out;
    if (from_int) {
        for (int64_t v : copy_view<int64_t>(arr, type_name, 1))
            out.push_back(std::log(static_cast<double>(v)));
    } else {
        for (double v : copy_view<double>(arr, type_name, 1))
            out.push_back(std::log(v));
    }
    return out;
}

// lo, hi = (float(x) for x in value), with the interpreter's unpacking messages.
std::pair<double, double> read_range(nb::handle value) {
    std::vector<double> vals;
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it)
        raise_current();
    nb::object iter = nb::steal(it);
    // PyIter_Next returns null both at the end and on error, hence the PyErr_Occurred test after
    // the loop.
    while (PyObject *x = PyIter_Next(it)) {
        nb::object item = nb::steal(x);
        PyObject *f = PyNumber_Float(item.ptr());
        if (!f)
            raise_current();
        vals.push_back(PyFloat_AS_DOUBLE(f));
        Py_DECREF(f);
    }
    if (PyErr_Occurred())
        raise_current();
    // E.g. one item gives "need more than 1 value to unpack", none gives "need more than 0 values
    // to unpack".
    if (vals.size() < 2)
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", static_cast<Py_ssize_t>(vals.size()),
                     vals.size() == 1 ? "" : "s");
    if (vals.size() > 2)
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
    return {vals[0], vals[1]};
}

// Formats extents as a Python tuple would print: {3} gives "(3,)", {2, 4, 5} gives "(2, 4, 5)".
std::string shape_text(const std::vector<int64_t> &s) {
    std::string t = "(";
    for (size_t i = 0; i < s.size(); ++i) {
        t += std::to_string(s[i]);
        t += (s.size() == 1) ? "," : (i + 1 < s.size() ? ", " : "");
    }
    return t + ")";
}

// Compares every extent; 1-D lengths are checked by wrapping them in one-element vectors.
void check_shape(const char *key, const std::vector<int64_t> &got, const std::vector<int64_t> &want) {
    if (got != want)
        raise_format(PyExc_ValueError, "malformed tuned model: '%s' has shape %s, the axes need %s", key,
                     shape_text(got).c_str(), shape_text(want).c_str());
}

// Works on the logs: a non-finite log means a node of zero or less, and since log is increasing,
// ascending logs mean ascending nodes; e.g. cutoff [10, 10, 100] fails at the second node.
void check_axis(const char *key, const std::vector<double> &logs) {
    for (size_t i = 0; i < logs.size(); ++i) {
        if (!std::isfinite(logs[i]))
            raise_format(PyExc_ValueError, "malformed tuned model: '%s' must hold positive nodes", key);
        if (i > 0 && !(logs[i] > logs[i - 1]))
            raise_format(PyExc_ValueError, "malformed tuned model: '%s' must be strictly ascending", key);
    }
}

// Only finiteness is checked here.
void check_range(const char *key, double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi))
        raise_format(PyExc_ValueError, "malformed tuned model: '%s' must be finite", key);
}

// Builds a complete Grid on the side and publishes it only after every check has passed; on any
// failure the grid stays null and speed_preferences keeps its earlier value.
void model_init(nb::handle self, nb::handle arrays) {
    if (!nb::isinstance<TunedModel>(self))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "TunedModel", korvex::tp_name_of(self));
    korvex::check_dict_arg(arrays, "arrays");
    TunedModel *m = nb::inst_ptr<TunedModel>(self);
    // The first __init__ constructs the C++ object in place and marks it ready; a later __init__
    // reuses that object and only replaces its fields.
    if (!nb::inst_ready(self)) {
        new (m) TunedModel();
        nb::inst_mark_ready(self);
    }
    m->grid.reset();  // unusable until this construction completes

    auto g = std::make_shared<Grid>();
    nb::object corpus = contiguous(lookup(arrays, "corpus_size"), "int64");
    nb::object cutoff = contiguous(lookup(arrays, "cutoff"), "int64");
    nb::object depth = contiguous(lookup(arrays, "depth"), "int64");
    // The lengths come from len() of the converted arrays; e.g. a depth axis of one node is
    // refused even when the other axes are longer.
    Py_ssize_t shortest = PY_SSIZE_T_MAX;
    for (nb::handle axis : {nb::handle(corpus), nb::handle(cutoff), nb::handle(depth)}) {
        const Py_ssize_t n = PyObject_Size(axis.ptr());
        if (n < 0)
            raise_current();
        shortest = std::min(shortest, n);
    }
    if (shortest < 2)
        raise_format(PyExc_ValueError, "a tuned model needs at least two nodes on every axis");
    // Cutoff and depth are kept as raw nodes as well as logs; the corpus axis is kept only as
    // logs.
    g->cutoff = copy_view<int64_t>(cutoff, "const int64_t", 1);
    g->depth = copy_view<int64_t>(depth, "const int64_t", 1);
    // Logs are taken natively for the axes and the queried values alike, so a
    // value that equals a node lands on it exactly.
    g->log_corpus = logs_of(corpus, "const int64_t", true);
    g->log_cutoff = logs_of(cutoff, "const int64_t", true);
    g->log_depth = logs_of(depth, "const int64_t", true);
    // C, K and D come from the copied axes and fix every shape checked below.
    g->C = static_cast<int64_t>(g->log_corpus.size());
    g->K = static_cast<int64_t>(g->cutoff.size());
    g->D = static_cast<int64_t>(g->depth.size());

    std::vector<int64_t> recall_shape, value_shape, deep_shape, at_cut_shape;
    // Each 3-D or 2-D array records its extents for the comparison with (C, K, D) or (C, K) below.
    g->recall = copy_view<uint16_t>(contiguous(lookup(arrays, "recall"), "uint16"), "const uint16_t", 3,
                                    &recall_shape);
    std::tie(g->recall_low, g->recall_high) = read_range(lookup(arrays, "recall_range"));
    g->at_deep_end = copy_view<float>(contiguous(lookup(arrays, "recall_at_deep_end"), "float32"), "const float", 2,
                                      &deep_shape);
    g->at_cutoff = copy_view<float>(contiguous(lookup(arrays, "recall_at_cutoff"), "float32"), "const float", 2,
                                    &at_cut_shape);
    g->needs_corpus = copy_view<int64_t>(contiguous(lookup(arrays, "recall_needs_corpus"), "int64"),
                                         "const int64_t", 1);
    g->log_value = copy_view<uint16_t>(contiguous(lookup(arrays, "log_value_per_candidate"), "uint16"),
                                       "const uint16_t", 3, &value_shape);
    std::tie(g->value_low, g->value_high) = read_range(lookup(arrays, "log_value_range"));
    g->log_deepest = logs_of(contiguous(lookup(arrays, "deepest_depth"), "float64"), "const double", false);
    g->vector_k = copy_view<int64_t>(contiguous(lookup(arrays, "vector_k"), "int64"), "const int64_t", 1);
    g->prices = copy_view<double>(contiguous(lookup(arrays, "price"), "float64"), "const double", 1);

    // Each name is copied into a fresh list; an exact str is kept, anything else goes through
    // str(), so a str subclass element becomes a plain str.
    nb::list names;
    {
        nb::object value = lookup(arrays, "speed_preference");
        PyObject *it = PyObject_GetIter(value.ptr());
        if (!it)
            raise_current();
        nb::object iter = nb::steal(it);
        while (PyObject *x = PyIter_Next(it)) {
            nb::object name = nb::steal(x);
            names.append(PyUnicode_CheckExact(name.ptr()) ? name : nb::str(name));
        }
        if (PyErr_Occurred())
            raise_current();
    }

    // Every index the prediction reads is derived from the three axes: a file whose
    // arrays disagree with them is refused here rather than read out of bounds.
    const int64_t C = g->C, K = g->K, D = g->D;
    // All checks run after everything is copied, and nothing reaches the instance until they pass.
    check_axis("corpus_size", g->log_corpus);
    check_axis("cutoff", g->log_cutoff);
    check_axis("depth", g->log_depth);
    check_shape("recall", recall_shape, {C, K, D});
    check_shape("log_value_per_candidate", value_shape, {C, K, D});
    check_shape("recall_at_deep_end", deep_shape, {C, K});
    check_shape("recall_at_cutoff", at_cut_shape, {C, K});
    check_shape("recall_needs_corpus", {static_cast<int64_t>(g->needs_corpus.size())}, {K});
    check_shape("deepest_depth", {static_cast<int64_t>(g->log_deepest.size())}, {C});
    check_shape("vector_k", {static_cast<int64_t>(g->vector_k.size())}, {K});
    // One price per name, so price_for can index the prices by a name's position.
    check_shape("price", {static_cast<int64_t>(g->prices.size())}, {static_cast<int64_t>(names.size())});
    check_range("recall_range", g->recall_low, g->recall_high);
    check_range("log_value_range", g->value_low, g->value_high);

    // Both fields are assigned only here, after every check.
    m->speed_preferences = names;
    m->grid = std::move(g);
}

// The arrays of the archive at `path`, read and closed with the signal handlers held
// back: zipfile and numpy take a caller's timeout raised inside them for a damaged
// file ("File is not a zip file", "not a valid dtype"), and one raised as the archive
// is closed in its __del__ would be printed and lost.
nb::object read_archive(nb::handle path) {
    nb::object path_obj = G("Path")(path);
    return korvex::call_with_signals_held([&] {
        // allow_pickle=False makes NumPy refuse pickled members.
        nb::object archive = G("np").attr("load")(path_obj, nb::arg("allow_pickle") = false);
        // __exit__ is fetched before __enter__ is called, in the order a with statement uses.
        nb::object exit = archive.attr("__exit__");
        archive.attr("__enter__")();
        nb::dict arrays;
        try {
            // NumPy's NpzFile reads a member from the open zip when it is indexed, so every member
            // is read here, before the archive is closed.
            for (nb::handle name : archive.attr("files"))
                arrays[name] = archive[name];
        } catch (nb::python_error &e) {
            // Closes the archive with the error's details, as a with block would, then rethrows.
            exit(e.type(), e.value(), e.traceback());
            throw;
        }
        exit(nb::none(), nb::none(), nb::none());
        return nb::object(arrays);
    });
}

// Calls cls, so a subclass is built through its own __init__.
nb::object model_load(nb::handle cls, nb::handle path) { return cls(read_archive(path)); }

// None before __init__ or while the field holds a null reference.
nb::object prefs_get(nb::handle self) {
    TunedModel *m = model_ptr(self);
    if (!nb::inst_ready(self) || !m->speed_preferences.is_valid())
        return nb::none();
    return m->speed_preferences;
}

// Only an exact list or None is accepted; with None, a later predict_one raises from
// PySequence_Contains, since None is not a sequence.
void prefs_set(nb::handle self, nb::handle value) {
    TunedModel *m = model_ptr(self);
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "list", korvex::tp_name_of(value));
    if (!nb::inst_ready(self))
        raise_format(PyExc_RuntimeError, "TunedModel.__init__ has not been called");
    m->speed_preferences = nb::borrow(value);
}

// Stores None rather than a null reference, so the getter then returns None; on an uninitialised
// instance it does nothing.
void prefs_del(nb::handle self) {
    TunedModel *m = model_ptr(self);
    if (nb::inst_ready(self))
        m->speed_preferences = nb::none();
}

// format(n, ","), e.g. 1234567 gives "1,234,567".
std::string grouped(nb::handle n) {
    nb::object s = nb::steal(PyObject_Format(n.ptr(), nb::str(",").ptr()));
    if (!s.is_valid())
        raise_current();
    return std::string(nb::str(s).c_str());
}

// int(obj): 12.9 gives 12, and "12" is parsed.
nb::object int_of(nb::handle obj) {
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

// An int beyond 64 bits raises OverflowError; a real -1 is told apart from an error by
// PyErr_Occurred.
int64_t to_int64(nb::handle obj) {
    long long v = PyLong_AsLongLong(obj.ptr());
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return static_cast<int64_t>(v);
}

// Membership is tested first so that an unknown name gets a ValueError listing the known ones; the
// position is that of the first equal name.
double price_for(const TunedModel &m, const Grid &g, nb::handle preference) {
    nb::handle prefs = m.speed_preferences.is_valid() ? nb::handle(m.speed_preferences) : nb::handle(Py_None);
    const int found = PySequence_Contains(prefs.ptr(), preference.ptr());
    if (found < 0)
        raise_current();
    if (!found)
        raise_format(PyExc_ValueError, "unknown speed preference %R; pick one of %S", preference.ptr(), prefs.ptr());
    const Py_ssize_t i = PySequence_Index(prefs.ptr(), preference.ptr());
    if (i < 0)
        raise_current();
    // the names may have been replaced since the model loaded
    if (static_cast<size_t>(i) >= g.prices.size())
        raise_format(PyExc_ValueError, "speed preference %R has no price in this model", preference.ptr());
    return g.prices[static_cast<size_t>(i)];
}

// Resolves the price, caps the cutoff at the corpus size, brackets both on the grid's log axes,
// then computes the text depth and recall without the GIL and the vector depth with it.
nb::object predict_one(nb::handle self, nb::handle corpus_size, nb::handle cutoff, nb::handle speed_preference) {
    TunedModel *m = model_ptr(self);
    korvex::check_str_arg(speed_preference, "speed_preference");
    if (!nb::inst_ready(self) || !m->grid)
        raise_format(PyExc_RuntimeError, "this tuned model was not constructed completely");
    std::shared_ptr<const Grid> keep = m->grid;  // survives a concurrent re-construction
    const Grid &g = *keep;

    const double price = price_for(*m, g, speed_preference);
    nb::object n_obj = int_of(corpus_size);
    nb::object c_obj = int_of(cutoff);
    // The cap is taken on Python ints, so it is exact before any 64-bit conversion; e.g. corpus
    // 500 and cutoff 1000 give k = 500.
    nb::object k_obj = int_of(corpus_size);
    if (c_obj < k_obj)
        k_obj = c_obj;
    // Tested before conversion: corpus 0 with cutoff 10 gives k = 0 and the message "0 passages
    // returning 0 results".
    if (n_obj < nb::int_(1) || k_obj < nb::int_(1))
        raise_format(PyExc_ValueError, "%s passages returning %s results is not a question this can answer",
                     grouped(n_obj).c_str(), grouped(k_obj).c_str());
    // A corpus or cap above the int64 range still raises OverflowError here.
    const int64_t n = to_int64(n_obj), k = to_int64(k_obj);
    const korvex::tuning::Bracket cb = korvex::tuning::bracket(std::log(static_cast<double>(n)),
                                                               g.log_corpus.data(), g.C);
    const korvex::tuning::Bracket qb = korvex::tuning::bracket(std::log(static_cast<double>(k)),
                                                               g.log_cutoff.data(), g.K);
    // Allocated with nothrow before the GIL is released, so a failed allocation becomes a Python
    // MemoryError.
    std::unique_ptr<double[]> scratch(new (std::nothrow) double[static_cast<size_t>(3 * g.D)]);
    if (!scratch) {
        PyErr_NoMemory();
        raise_current();
    }
    int64_t text_k = 0;
    int status = 0;
    bool depth_fits, has_recall;
    double recall = 0;
    {
        // Only C++ data is touched while the GIL is released: the kept grid, the scratch buffer
        // and locals.
        korvex::GilRelease nogil;
        depth_fits = korvex::tuning::text_k_for(g, cb, qb, k, status, scratch.get(), price, text_k);
        // Recall is computed only when the depth fits; otherwise has_recall stays false and
        // expected_recall would be None.
        has_recall = depth_fits &&
                     korvex::tuning::recall_at(g, cb, qb, n, text_k, status, scratch.get(), recall);
    }
    // Freed before any of the raises below.
    scratch.reset();
    if (!depth_fits)
        raise_format(PyExc_ValueError,
                     "the text depth for %s passages returning %s results does not fit in 64 bits",
                     grouped(n_obj).c_str(), grouped(k_obj).c_str());
    int64_t vector_k = 0;
    if (!korvex::tuning::vector_k_at(g, k, vector_k))
        raise_format(PyExc_ValueError, "the vector depth for %s results does not fit in 64 bits",
                     grouped(k_obj).c_str());
    // top_k carries the capped value k, not the cutoff as given.
    return G("PredictionResult")(nb::arg("text_k") = text_k, nb::arg("vector_k") = vector_k,
                                      nb::arg("top_k") = k,
                                      nb::arg("expected_recall") = has_recall ? nb::object(nb::float_(recall))
                                                                              : nb::none());
}

// ---- DepthTuner -------------------------------------------------------------------

struct DepthTuner {
    nb::object model;     // TunedModel or None
    bool use_cache = false;
    nb::object answered;  // (n, k, preference) -> PredictionResult

    // Both Python references are reported to the garbage collector.
    auto gc_fields() { return std::array{&model, &answered}; }
};

DepthTuner *tuner_ptr(nb::handle self) {
    if (!nb::isinstance<DepthTuner>(self))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "DepthTuner", korvex::tp_name_of(self));
    return nb::inst_ptr<DepthTuner>(self);
}

// Requires a finished __init__ and a model that is neither null nor None.
DepthTuner &ready_tuner(nb::handle self) {
    DepthTuner *t = tuner_ptr(self);
    if (!nb::inst_ready(self) || !t->model.is_valid() || t->model.is_none())
        raise_format(PyExc_RuntimeError, "this DepthTuner holds no model");
    return *t;
}

// The model is loaded before the object is touched, so a failing load leaves an existing tuner as
// it was; every successful __init__ starts a fresh, empty cache.
void tuner_init(nb::handle self, nb::handle model_file, nb::handle use_cache) {
    DepthTuner *t = tuner_ptr(self);
    nb::object model = G("TunedModel").attr("load")(model_file);
    if (!model.is_none() && !nb::isinstance<TunedModel>(model))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "TunedModel", korvex::tp_name_of(model));
    const bool cache = korvex::truthy(use_cache);
    if (!nb::inst_ready(self)) {
        new (t) DepthTuner();
        nb::inst_mark_ready(self);
    }
    t->model = model;
    t->use_cache = cache;
    t->answered = nb::dict();
}

nb::object tuner_predict(nb::handle self, nb::handle corpus_size, nb::handle cutoff, nb::handle speed_preference) {
    korvex::check_str_arg(speed_preference, "speed_preference");
    DepthTuner &t = ready_tuner(self);
    nb::object model = t.model;  // held across calls that may run Python code
    // Without the cache, the arguments go to the model exactly as given.
    if (!t.use_cache)
        return model.attr("predict_one")(corpus_size, cutoff, speed_preference);
    nb::object n = int_of(corpus_size);
    nb::object c = int_of(cutoff);
    // The key holds the cap, not the cutoff: on a corpus of 1000, cutoffs 2000 and 5000 share the
    // key (1000, 1000, preference), and predict_one would give both the same answer.
    nb::object k = (n < c) ? n : c;
    nb::object key = nb::make_tuple(n, k, speed_preference);
    nb::object answered = t.answered;
    PyObject *hit = PyDict_GetItemWithError(answered.ptr(), key.ptr());
    // A stored None counts as a miss.
    if (hit && hit != Py_None)
        return nb::borrow(hit);
    if (!hit && PyErr_Occurred())
        raise_current();
    // The original cutoff is passed on; predict_one takes the cap again itself.
    nb::object answer = model.attr("predict_one")(n, cutoff, speed_preference);
    if (PyDict_SetItem(answered.ptr(), key.ptr(), answer.ptr()) < 0)
        raise_current();
    return answer;
}

// Goes through self.predict for each name, so the cache and any subclass override apply; a
// repeated name leaves one key holding the last answer.
nb::dict tuner_predict_all(nb::handle self, nb::handle corpus_size, nb::handle cutoff) {
    DepthTuner &t = ready_tuner(self);
    nb::object names = t.model.attr("speed_preferences");
    if (names.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::dict out;
    for (nb::handle name : names) {
        if (!name.is_none() && !PyUnicode_Check(name.ptr()))
            raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", korvex::tp_name_of(name));
        out[name] = self.attr("predict")(corpus_size, cutoff, name);
    }
    return out;
}

// None before __init__.
nb::object tuner_model(nb::handle self) {
    DepthTuner *t = tuner_ptr(self);
    if (!nb::inst_ready(self) || !t->model.is_valid())
        return nb::none();
    return t->model;
}

bool tuner_use_cache(nb::handle self) {
    DepthTuner *t = tuner_ptr(self);
    return nb::inst_ready(self) && t->use_cache;
}

// A new list on every read, so changing it never reaches the model.
nb::list tuner_speed_preferences(nb::handle self) {
    DepthTuner &t = ready_tuner(self);
    nb::object names = t.model.attr("speed_preferences");
    PyObject *copy = PySequence_List(names.ptr());
    if (!copy)
        raise_current();
    return nb::steal<nb::list>(copy);
}

// ---- default_tuner ----------------------------------------------------------------

nb::object default_tuner(nb::handle index_type) {
    if (!PyUnicode_Check(index_type.ptr()))
        return nb::none();
    // Only identifiers reach the file lookup, so a kind can never act as a path. The
    // test and the file name read the string's own characters: a str subclass cannot
    // slip a path past them through an overridden isidentifier or __format__.
    nb::object name = nb::steal(PyUnicode_FromObject(index_type.ptr()));
    if (!name.is_valid())
        raise_current();
    const int is_identifier = PyUnicode_IsIdentifier(name.ptr());
    if (is_identifier < 0)
        raise_current();
    if (!is_identifier)
        return nb::none();
    // Only identifier kinds get past the test above, so only they are ever stored.
    PyObject *known = PyDict_GetItemWithError(g_tuners, index_type.ptr());
    if (known)
        return nb::borrow(known);
    if (PyErr_Occurred())
        raise_current();

    // The lookup is held too: pathlib's is_file takes a caller's timeout derived from
    // ValueError for a missing file, and the kind would have no tuner for good.
    nb::object value = korvex::call_with_signals_held([&]() -> nb::object {
        nb::object resources = G("resources");
        // The file is models/<name>.npz in the package's resources, with the exact-str copy as the
        // name.
        nb::object file = resources.attr("files")("korvex_engine.tuning")
                              .attr("joinpath")("models", nb::str(name) + nb::str(".npz"));
        // A missing file gives None, which is stored below, so later requests skip the lookup.
        if (!korvex::truthy(file.attr("is_file")()))
            return nb::none();
        // as_file yields a real filesystem path only inside the with; the tuner reads its whole
        // archive into memory before the path is released.
        nb::object ctx = resources.attr("as_file")(file);
        nb::object exit = ctx.attr("__exit__");
        nb::object path = ctx.attr("__enter__")();
        nb::object tuner;
        try {
            tuner = G("DepthTuner")(path);
        } catch (nb::python_error &e) {
            exit(e.type(), e.value(), e.traceback());
            throw;
        }
        exit(nb::none(), nb::none(), nb::none());
        return tuner;
    });
    // The answer, None included, is kept for the rest of the process; the object returned is the
    // one the dict now holds.
    if (PyDict_SetItem(g_tuners, index_type.ptr(), value.ptr()) < 0)
        raise_current();
    PyObject *stored = PyDict_GetItemWithError(g_tuners, index_type.ptr());
    if (!stored)
        raise_current();
    return nb::borrow(stored);
}

}  // namespace

// Order matters: signals are held first, G is bound before any G(name) lookup can run, the imports
// are set before the classes use them, and call accounting comes after every definition.
NB_MODULE(_depth_tuner, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::require_numpy();
    G.bind(m);
    m.doc() =
        "Search-depth tuner: how many text and vector candidates a hybrid search should fetch for\n"
        "a corpus size, a cutoff and a speed preference, read off a tuning grid per text index kind.";

    m.attr("resources") = korvex::import_module("importlib.resources");
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    m.attr("np") = korvex::import_module("numpy");
    m.attr("PredictionResult") = korvex::import_module("korvex_engine._types").attr("PredictionResult");
    // Created only once per process; a second module init reuses the dict and the tuners it holds.
    if (!g_tuners) {
        g_tuners = PyDict_New();
        if (!g_tuners)
            raise_current();
    }

    nb::class_<TunedModel> model(m, "TunedModel", nb::type_slots(korvex::gc_slots<TunedModel>),
                                 "One text retriever's settings, sampled on a grid by the tuner and read back off it "
                                 "here.");
    model.def("__init__", &model_init, nb::arg("arrays").none(),
              "Build a model from a dict of arrays (the members of a model file).");
    korvex::def_classmethod(model, "load", &model_load, nb::arg("cls"), nb::arg("path").none(),
                            "Read a model file (a NumPy .npz archive, pickled members refused).");
    model.def("predict_one", &predict_one, nb::arg("corpus_size").none(), nb::arg("cutoff").none(),
              nb::arg("speed_preference").none() = "balanced",
              "The three depths to run at, and the recall they should get: a PredictionResult with\n"
              "text_k, vector_k, top_k (the cutoff capped at the corpus size) and expected_recall\n"
              "(None where the model cannot vouch for the corpus size).");
    {
        // speed_preferences is built as a builtins.property so it carries a setter and a deleter
        // as well as the getter.
        nb::module_ builtins = korvex::import_module("builtins");
        nb::object getter = nb::cpp_function(&prefs_get, nb::is_method());
        nb::object setter = nb::cpp_function(&prefs_set, nb::is_method(), nb::arg("value").none());
        nb::object deleter = nb::cpp_function(&prefs_del, nb::is_method());
        nb::setattr(model, "speed_preferences",
                    builtins.attr("property")(getter, setter, deleter,
                                              "The speed-preference names, in the order of their prices."));
    }
    korvex::refuse_pickling(model);

    nb::class_<DepthTuner> tuner(m, "DepthTuner", nb::type_slots(korvex::gc_slots<DepthTuner>),
                                 "Depth predictions for one text index kind, remembered per exact corpus size, "
                                 "cutoff and speed preference.");
    // use_cache is read by truth value, so any object is accepted.
    tuner.def("__init__", &tuner_init, nb::arg("model_file").none(), nb::arg("use_cache").none() = true,
              "Load the model file; use_cache (by truth value) keeps every answer given.");
    tuner.def("predict", &tuner_predict, nb::arg("corpus_size").none(), nb::arg("cutoff").none(),
              nb::arg("speed_preference").none() = "balanced",
              "PredictionResult for a corpus size, a cutoff and a speed preference (cached).");
    tuner.def("predict_all", &tuner_predict_all, nb::arg("corpus_size").none(), nb::arg("cutoff").none(),
              "Dict of speed preference -> PredictionResult, in the model's order.");
    tuner.def_prop_ro("model", &tuner_model, "The TunedModel this tuner reads.");
    tuner.def_prop_ro("use_cache", &tuner_use_cache, "Whether answers are remembered.");
    tuner.def_prop_ro("speed_preferences", &tuner_speed_preferences,
                      "A new list of the model's speed-preference names on every read.");
    korvex::refuse_pickling(tuner);

    // None kinds are accepted by the binding, but a non-str kind returns None.
    m.def("default_tuner", &default_tuner, nb::arg("index_type").none(),
          "The process-wide DepthTuner of a text index kind (\"relevance\", \"lookup\"), loaded from\n"
          "the package's models/<kind>.npz on first request; None for a kind that is not an\n"
          "identifier or has no model file. Answers, None included, are kept for the process.");
    korvex::account_calls(m);  // last: every function and method is defined
}
