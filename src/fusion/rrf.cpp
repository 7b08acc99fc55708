// Weighted reciprocal rank fusion of ranked id lists.
//
// ReciprocalRankFusion is an ordinary Python class (built with type(), so it has a
// __dict__, no slots and pickles like any plain object) whose methods are native.
// Methods reach each other and the kernels through attribute lookup, as a class
// written in Python would: a subclass override or a rebound module attribute is
// honoured.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/globals.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;

namespace {

// Looked up by name on the bound module at each call, so a rebound np or kernel attribute is used
// from then on.
korvex::ModuleGlobals G;

// An argument annotated int: an exact int as it is, any other number through int()
// (so 2.9 becomes 2 and True becomes 1), anything else refused.
nb::object int_arg(nb::handle obj, const char *name) {
    if (PyLong_CheckExact(obj.ptr()))
        return nb::borrow(obj);
    // PyNumber_Check is false for str, so text is refused rather than parsed by PyNumber_Long.
    if (!PyNumber_Check(obj.ptr()))
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                     korvex::tp_name_of(obj));
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r)
        raise_current();
    return nb::steal(r);
}

[[noreturn]] void expected_tuple(nb::handle obj) {
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple", korvex::tp_name_of(obj));
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), i);
    if (!r)
        raise_current();
    return nb::steal(r);
}

int64_t as_int64(nb::handle obj) {
    // Ids and the rank constant must fit in 64 bits; larger ints raise OverflowError here.
    long long v = PyLong_AsLongLong(obj.ptr());
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return static_cast<int64_t>(v);
}

// ---- methods --------------------------------------------------------------------

void rrf_init(nb::handle self, nb::handle k_obj, nb::handle weights) {
    nb::object k = int_arg(k_obj, "k");
    // The k check runs first, so a bad k is reported before bad weights; None passes this check
    // and means equal weights.
    korvex::check_list_arg(weights, "weights");
    // Compared as Python ints, so any size of int is accepted as long as it is not negative.
    if (k < nb::int_(0))
        raise_format(PyExc_ValueError, "k must be >= 0, got %S", k.ptr());
    nb::object stored = nb::none();
    if (!weights.is_none()) {
        nb::list converted;
        const Py_ssize_t n = PyList_GET_SIZE(weights.ptr());
        bool finite = true;
        // The size is re-read on every pass because PyFloat_AsDouble can run a user __float__ that
        // shrinks the list.
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(weights.ptr()); ++i) {
            // float conversion by the number protocol: text is not parsed
            const double v = PyFloat_AsDouble(PyList_GET_ITEM(weights.ptr(), i));
            if (v == -1.0 && PyErr_Occurred())
                raise_current();
            // Finiteness is checked only after every item has converted, so the error shows the
            // full converted list; NaN and inf are refused.
            finite = finite && std::isfinite(v);
            converted.append(nb::float_(v));
        }
        if (converted.size() == 0)
            raise_format(PyExc_ValueError, "weights must be None or a non-empty list");
        if (!finite)
            raise_format(PyExc_ValueError, "weights must be finite, got %R", converted.ptr());
        // A new list of floats is stored, never the caller's list.
        stored = converted;
    }
    nb::setattr(self, "_k", k);
    nb::setattr(self, "_weights", stored);
}

nb::dict rrf_config(nb::handle self) {
    nb::dict d;
    d["type"] = "rrf";
    d["k"] = self.attr("_k");
    // The dict holds the instance's own weights list object.
    d["weights"] = self.attr("_weights");
    return d;
}

nb::object rrf_from_config(nb::handle cls, nb::handle config) {
    require_exact(config, &PyDict_Type, "config");
    PyObject *t = PyDict_GetItemWithError(config.ptr(), nb::str("type").ptr());
    if (!t && PyErr_Occurred())
        raise_current();
    // A missing "type" is compared as None and so counts as a mismatch.
    nb::object type_value = t ? nb::borrow(t) : nb::none();
    const int differs = PyObject_RichCompareBool(type_value.ptr(), nb::str("rrf").ptr(), Py_NE);
    if (differs < 0)
        raise_current();
    if (differs)
        raise_format(PyExc_ValueError, "not a ReciprocalRankFusion config: %R", config.ptr());
    // A missing "k" or "weights" raises KeyError; cls is called, so a subclass gets its own
    // __init__.
    nb::object k = config["k"];
    nb::object weights = config["weights"];
    return cls(nb::arg("k") = k, nb::arg("weights") = weights);
}

nb::object rrf_weights_for(nb::handle self, nb::handle n_obj) {
    nb::object n = int_arg(n_obj, "n_results");
    // A single list always gets weight 1.0, even when other weights are stored.
    if (n.equal(nb::int_(1))) {
        nb::list one;
        one.append(nb::float_(1.0));
        return one;
    }
    nb::object weights = self.attr("_weights");
    if (weights.is_none()) {
        nb::list one;
        one.append(nb::float_(1.0));
        // Example: n = 3 with no stored weights gives [1.0, 1.0, 1.0].
        PyObject *r = PyNumber_Multiply(one.ptr(), n.ptr());
        if (!r)
            raise_current();
        return nb::steal(r);
    }
    const Py_ssize_t have = PyObject_Size(weights.ptr());
    if (have < 0)
        raise_current();
    // The stored list itself is returned only when its length equals n; any other count raises.
    if (!nb::int_(have).equal(n))
        raise_format(PyExc_ValueError,
                     "ReciprocalRankFusion has %zd weight(s) but is fusing %S result list(s); pass one weight per list",
                     have, n.ptr());
    return weights;
}

nb::object empty_pair() {
    nb::object np = G("np");
    return nb::make_tuple(np.attr("empty")(0, nb::arg("dtype") = np.attr("int64")),
                          np.attr("empty")(0, nb::arg("dtype") = np.attr("float64")));
}

nb::object rrf_call(nb::handle self, nb::handle results, nb::handle k_obj) {
    require_exact(results, &PyList_Type, "results");
    nb::object k = int_arg(k_obj, "k");
    const Py_ssize_t n = PyList_GET_SIZE(results.ptr());
    // An empty list returns before _weights_for, so no weight count is checked.
    if (n == 0)
        return empty_pair();
    // Weights are resolved before dispatch, so a count mismatch raises before any fusion work; k
    // here is the output length, not the stored rank constant _k.
    nb::object weights = self.attr("_weights_for")(n);
    if (n == 2) {
        // Two lists take the kernel path; every other count uses the reference path. Both are
        // reached by attribute lookup, so subclass overrides apply.
        nb::object a = nb::borrow(PyList_GET_ITEM(results.ptr(), 0));
        nb::object b = nb::borrow(PyList_GET_ITEM(results.ptr(), 1));
        for (nb::handle r : {nb::handle(a), nb::handle(b)})
            if (!r.is_none() && !PyTuple_Check(r.ptr()))
                expected_tuple(r);
        return self.attr("_fuse_two_numba")(a, b, weights, k);
    }
    return self.attr("_fuse_n_python")(results, weights, k);
}

nb::object rrf_compact(nb::handle ids) {
    // Example: [[3, -1, 5]] flattens to [3, -1, 5] and keeps [3, 5]; -1 is padding, so ranks count
    // only the ids that are kept.
    nb::object arr = G("np").attr("asarray")(ids).attr("reshape")(-1);
    nb::object keep = arr.attr("__ge__")(0);
    return arr[keep];
}

nb::object rrf_fuse_two(nb::handle self, nb::handle result_a, nb::handle result_b, nb::handle weights,
                        nb::handle k_obj) {
    require_exact(result_a, &PyTuple_Type, "result_a");
    require_exact(result_b, &PyTuple_Type, "result_b");
    require_exact(weights, &PyList_Type, "weights");
    nb::object k = int_arg(k_obj, "k");
    nb::object np = G("np");
    nb::object rows[2];
    const nb::handle results[2] = {result_a, result_b};
    for (int i = 0; i < 2; ++i) {
        // Element 0 of each result tuple holds the ids; the scores in element 1 are never read.
        nb::object kept = self.attr("_compact")(item(results[i], 0));
        // Each list becomes a one-row int64 matrix so the batch-shaped kernel handles it as one
        // query.
        rows[i] = kept.attr("astype")(np.attr("int64")).attr("reshape")(1, -1);
    }
    // The first list is the text one, so weights[0] goes to alpha_bm25 and weights[1] to
    // alpha_distance.
    nb::object alpha_distance = nb::steal(PyNumber_Float(item(weights, 1).ptr()));
    if (!alpha_distance.is_valid())
        raise_current();
    nb::object alpha_bm25 = nb::steal(PyNumber_Float(item(weights, 0).ptr()));
    if (!alpha_bm25.is_valid())
        raise_current();
    nb::object out = G("_rrf_kernel")(rows[0], rows[1], nb::arg("k") = self.attr("_k"), nb::arg("top_k") = k,
                                      nb::arg("alpha_distance") = alpha_distance, nb::arg("alpha_bm25") = alpha_bm25);
    auto pair = korvex::unpack(out, 2);
    nb::object &ids = pair[0], &scores = pair[1];
    // Row 0 of each kernel output is the single query's result.
    return nb::make_tuple(ids[0], scores[0]);
}

// The reference path: a dictionary accumulation in first-seen order and one stable
// sort, which the kernel paths reproduce score for score.
nb::object rrf_fuse_n(nb::handle self, nb::handle results, nb::handle weights, nb::handle k_obj) {
    require_exact(weights, &PyList_Type, "weights");
    nb::object k = int_arg(k_obj, "k");
    const int64_t constant = as_int64(self.attr("_k"));

    std::unordered_map<int64_t, size_t> where;
    std::vector<std::pair<int64_t, double>> table;  // in first-seen order
    PyObject *it = PyObject_GetIter(results.ptr());
    if (!it)
        raise_current();
    nb::object iter = nb::steal(it);
    const Py_ssize_t n_weights = PyList_GET_SIZE(weights.ptr());
    // Only as many lists as there are weights are read; _weights_for makes the two counts equal on
    // the __call__ path.
    for (Py_ssize_t i = 0; i < n_weights; ++i) {
        PyObject *nx = PyIter_Next(it);
        if (!nx) {
            if (PyErr_Occurred())
                raise_current();
            break;
        }
        nb::object result = nb::steal(nx);
        // Advancing the iterator can run Python code, so the weights length is checked again
        // before indexing.
        if (i >= PyList_GET_SIZE(weights.ptr()))
            break;
        const double w = PyFloat_AsDouble(PyList_GET_ITEM(weights.ptr(), i));
        if (w == -1.0 && PyErr_Occurred())
            raise_current();
        nb::object ids = korvex::unpack(result, 2)[0];
        nb::object kept = self.attr("_compact")(ids).attr("tolist")();
        int64_t rank = 0;
        for (nb::handle x : kept) {
            // Ids may arrive as numpy scalars; they are turned into Python ints before being read
            // as int64.
            PyObject *as_int = PyNumber_Long(x.ptr());
            if (!as_int)
                raise_current();
            nb::object id_obj = nb::steal(as_int);
            const int64_t id = as_int64(id_obj);
            // Example: _k = 2, weight 1, ids [7, 3] add 1/3 to 7 and 1/4 to 3; a second list [3]
            // adds 1/3 more, so 3 ends at about 0.583 and ranks ahead of 7 at 0.333.
            const double c = w / static_cast<double>(constant + rank + 1);
            auto [pos, fresh] = where.emplace(id, table.size());
            if (fresh)
                table.emplace_back(id, 0.0 + c);
            else
                table[pos->second].second = table[pos->second].second + c;
            ++rank;
        }
    }
    // A stable sort on score alone keeps equal scores in first-seen order.
    std::stable_sort(table.begin(), table.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });

    nb::object np = G("np");
    // The output has exactly k slots: unfilled slots stay -1 / 0.0, and ids beyond the first k are
    // dropped.
    nb::object out_ids = np.attr("full")(nb::make_tuple(k), -1, nb::arg("dtype") = np.attr("int64"));
    nb::object out_scores = np.attr("full")(nb::make_tuple(k), 0.0, nb::arg("dtype") = np.attr("float64"));
    {
        // Writable one-dimensional views; the block closes both before the arrays are returned.
        korvex::Buffer bi = korvex::Buffer::of<int64_t>(out_ids, "int64_t", 1, true);
        korvex::Buffer bs = korvex::Buffer::of<double>(out_scores, "double", 1, true);
        const size_t keep = std::min<size_t>(table.size(), static_cast<size_t>(bi.shape(0)));
        for (size_t i = 0; i < keep; ++i) {
            bi.data<int64_t>()[i] = table[i].first;
            bs.data<double>()[i] = table[i].second;
        }
    }
    return nb::make_tuple(out_ids, out_scores);
}

nb::object rrf_fuse_batch(nb::handle self, nb::handle ids_a, nb::handle ids_b, nb::handle k_obj,
                          nb::handle parallel) {
    nb::object k = int_arg(k_obj, "k");
    const bool par = korvex::truthy(parallel);
    // Batch fusion is always two-sided, so a stored weights list must hold exactly two weights.
    nb::object weights = self.attr("_weights_for")(2);
    nb::object np = G("np");
    nb::object a = np.attr("ascontiguousarray")(ids_a, nb::arg("dtype") = np.attr("int64"));
    nb::object b = np.attr("ascontiguousarray")(ids_b, nb::arg("dtype") = np.attr("int64"));
    // skip_negative drops the -1 padding inside the kernel, so each row ranks as _compact plus
    // _fuse_two_numba would rank it.
    nb::object out = G("_rrf_batch_kernel")(
        a, b, nb::arg("k") = self.attr("_k"), nb::arg("top_k") = k, nb::arg("alpha_distance") = item(weights, 1),
        nb::arg("alpha_bm25") = item(weights, 0), nb::arg("parallel") = nb::bool_(par),
        nb::arg("skip_negative") = true);
    if (!PyTuple_Check(out.ptr()))
        expected_tuple(out);
    return out;
}

const char *kClassDoc =
    "Weighted reciprocal rank fusion of ranked lists of document ids.\n\n"
    "Each list adds weight / (k + rank + 1) to every id it holds (0-based ranks counted among\n"
    "its non-negative ids); ids are ordered by the summed score, best first, equal scores in\n"
    "first-seen order. Only ranks count: the scores that travel with the lists are ignored.\n\n"
    "ReciprocalRankFusion(k=2, weights=None): k >= 0 is the rank constant; weights holds one\n"
    "finite weight per fused list (None: every list weighs 1.0). A single list is never\n"
    "reweighted.";

}  // namespace

NB_MODULE(rrf, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    // Must come before any G lookup; the np and kernel attributes set below are what G finds.
    G.bind(m);
    m.doc() = "Reciprocal rank fusion of ranked id lists, per query or for a batch of two-sided results.";

    nb::module_ np = korvex::import_module("numpy");
    nb::module_ kernels = korvex::import_module("korvex_engine.kernels.fusion");
    m.attr("np") = np;
    m.attr("_rrf_kernel") = kernels.attr("merge");
    m.attr("_rrf_batch_kernel") = kernels.attr("merge_batch");

    nb::module_ builtins = korvex::import_module("builtins");
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ReciprocalRankFusion";
    ns["__doc__"] = kClassDoc;
    // Made with type(), so instances have a __dict__ and the native methods are attached
    // afterwards.
    nb::object cls = builtins.attr("type")("ReciprocalRankFusion", nb::make_tuple(builtins.attr("object")), ns);
    m.attr("ReciprocalRankFusion") = cls;

    nb::cpp_function_def(&rrf_init, nb::scope(cls), nb::name("__init__"), nb::is_method(),
                         nb::arg("k").none() = 2, nb::arg("weights").none() = nb::none(),
                         "Store the rank constant k (an int, >= 0) and a new list of finite float weights.");
    nb::cpp_function_def(&rrf_config, nb::scope(cls), nb::name("config"), nb::is_method(),
                         "The fusion settings as a new dict: {\"type\": \"rrf\", \"k\": ..., \"weights\": ...}.");
    korvex::def_classmethod(cls, "from_config", &rrf_from_config, nb::arg("cls"), nb::arg("config").none(),
                            "Build an instance of this class from a settings dict made by config().");
    nb::cpp_function_def(&rrf_weights_for, nb::scope(cls), nb::name("_weights_for"), nb::is_method(),
                         nb::arg("n_results").none(),
                         "One weight per list: [1.0] for a single list, else the stored weights (or 1.0 each).");
    nb::cpp_function_def(&rrf_call, nb::scope(cls), nb::name("__call__"), nb::is_method(),
                         nb::arg("results").none(), nb::arg("k").none(),
                         "Fuse a list of (ids, scores) tuples, text first, into 1-D (ids int64, scores float64)\n"
                         "of length k, -1 / 0.0 in empty slots. An empty list gives two empty arrays.");
    nb::cpp_function_def(&rrf_fuse_batch, nb::scope(cls), nb::name("fuse_batch"), nb::is_method(),
                         nb::arg("ids_a").none(), nb::arg("ids_b").none(), nb::arg("k").none(),
                         nb::arg("parallel").none() = false,
                         "Fuse two (queries, width) id matrices, text then vector, -1 padded, in one kernel\n"
                         "call. Returns (ids, scores) of shape (queries, k); each row ranks as __call__ would.");
    nb::object compact = nb::cpp_function(&rrf_compact, nb::arg("ids").none(),
                                          "The ids of one list as a 1-D array, negative entries dropped.");
    // Stored as a staticmethod so that self._compact(ids) does not pass the instance as ids.
    nb::setattr(cls, "_compact", nb::steal(PyStaticMethod_New(compact.ptr())));
    nb::cpp_function_def(&rrf_fuse_two, nb::scope(cls), nb::name("_fuse_two_numba"), nb::is_method(),
                         nb::arg("result_a").none(), nb::arg("result_b").none(), nb::arg("weights").none(),
                         nb::arg("k").none(), "Fuse two ranked lists through the native kernel.");
    nb::cpp_function_def(&rrf_fuse_n, nb::scope(cls), nb::name("_fuse_n_python"), nb::is_method(),
                         nb::arg("results").none(), nb::arg("weights").none(), nb::arg("k").none(),
                         "Reference fusion of any number of ranked lists; output of length k.");
    korvex::account_calls(m);  // last: every function and method is defined
}
