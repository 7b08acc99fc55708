// Persistence: the saved "relevance" directory and the checks a loaded model
// passes before any query can reach it.
#include <cfloat>
#include <string>

#include "internal.hpp"
#include "korvex/error_types.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/paths.hpp"

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {

// ---------------------------------------------------------------- persistence

void check_directory_arg(nb::handle directory) { korvex::check_str_arg(directory, "directory"); }

nb::object join(nb::handle path, const char *name) { return korvex::child(path, name); }

// The model is written by the package into a fresh directory and replaces the
// old one whole with the rest of the save, so no file of an earlier model
// survives. A never-fitted model is saved as an empty directory: the package
// cannot write one without an index.
void save_model(RelevanceCore &self, nb::handle dir) {
    nb::object model = self.model;
    const bool trained = model_is_trained(model);
    nb::object fill = nb::cpp_function([model, trained](nb::handle tmp) {
        if (trained)
            korvex::call_with_signals_held([&] { return model.attr("save")(tmp); });
    });
    korvex::write_directory(join(dir, "relevance_model"), fill);
}

void save_impl(RelevanceCore &self, nb::handle directory, nb::handle base_dir) {
    const korvex::WriteSnapshot since(self.writes);  // before anything of the index is read
    check_directory_arg(directory);
    nb::object path = G("resolve_directory")(directory, base_dir);

    // Everything that can fail on the index's contents is done before the
    // first file is written.
    nb::object corpus_text;
    if (list_size(self.ids) > 0) {
        nb::dict payload;
        payload["ids"] = self.ids;
        payload["texts"] = self.corpus;
        corpus_text = G("json").attr("dumps")(payload);
    }

    // One save: nothing is replaced before every file, the model's too, is written.
    korvex::SaveScope scope(path);
    korvex::watch_writes(nb::find(&self), since, "the BM25 index");
    korvex::make_directory(path);
    save_model(self, path);
    G("write_config")(join(path, "relevance_meta.json"), self.config);
    nb::dict marker;
    marker["index_type"] = kIndexType;
    G("write_config")(join(path, "config.json"), marker);
    nb::object corpus_path = join(path, "corpus.json");
    if (corpus_text.is_valid())
        korvex::write_text(corpus_path, corpus_text);
    else
        korvex::remove_path(corpus_path);  // an older save's texts would pair with this model on load
    scope.commit();
}

[[noreturn]] void refuse_model(nb::handle dir, const char *what) {
    nb::object shown = nb::str(dir);
    raise_format(PyExc_ValueError, "Invalid relevance model in %R: %s", shown.ptr(), what);
}

bool kind_is(nb::handle dtype, const char *kinds) {
    nb::object kind = dtype.attr("kind");
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1)
        return false;
    const Py_UCS4 ch = PyUnicode_READ_CHAR(kind.ptr(), 0);
    for (const char *k = kinds; *k; ++k)
        if (ch == static_cast<Py_UCS4>(*k))
            return true;
    return false;
}

// A 1-D ndarray whose dtype kind is one of `kinds`.
nb::object checked_array(nb::handle dir, nb::handle value, const char *kinds, const char *what) {
    nb::object ndarray = G("np").attr("ndarray");
    const int is_array = PyObject_IsInstance(value.ptr(), ndarray.ptr());
    if (is_array < 0)
        raise_current();
    if (!is_array)
        refuse_model(dir, what);
    if (korvex::to_index(value.attr("ndim")) != 1 || !kind_is(value.attr("dtype"), kinds))
        refuse_model(dir, what);
    return nb::borrow(value);
}

int64_t exact_int(nb::handle dir, nb::handle value, const char *what) {
    if (!PyLong_CheckExact(value.ptr()))
        refuse_model(dir, what);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        refuse_model(dir, what);
    }
    return v;
}

// The scorer indexes its arrays without bounds checks, so a loaded model is
// checked to be a well-formed index before any query can reach it. Returns
// the number of documents it holds (0 for a never-fitted model).
int64_t validate_model(nb::handle dir, nb::handle model) {
    if (!model_is_trained(model))
        return 0;
    nb::object np = G("np");
    nb::object scores = model.attr("scores");
    if (!PyDict_Check(scores.ptr()))
        refuse_model(dir, "its scores are not a mapping");
    auto item = [&](const char *key) -> nb::object {
        PyObject *v = PyDict_GetItemString(scores.ptr(), key);
        if (!v)
            refuse_model(dir, "its scores lack an entry");
        return nb::borrow(v);
    };
    // The scorer is compiled for this machine's byte order: a file written in the
    // other one (a save moved between machines, or doctored) loads converted.
    for (const char *key : {"data", "indices", "indptr"}) {
        nb::object v = item(key);
        const int is_array = PyObject_IsInstance(v.ptr(), np.attr("ndarray").ptr());
        if (is_array < 0)
            raise_current();
        if (is_array && !korvex::truthy(v.attr("dtype").attr("isnative"))) {
            nb::object native = v.attr("astype")(v.attr("dtype").attr("newbyteorder")("="));
            if (PyDict_SetItemString(scores.ptr(), key, native.ptr()) < 0)
                raise_current();
        }
    }
    nb::object data = checked_array(dir, item("data"), "f", "the score data is not a 1-D float array");
    if (length_of(data) > 0 && !korvex::truthy(np.attr("isfinite")(data).attr("all")()))
        refuse_model(dir, "a score is not finite");
    nb::object indices = checked_array(dir, item("indices"), "iu", "the document indices are not a 1-D integer array");
    nb::object indptr = checked_array(dir, item("indptr"), "iu", "the term pointers are not a 1-D integer array");
    const int64_t num_docs = exact_int(dir, item("num_docs"), "the document count is not an integer");
    if (num_docs < 0)
        refuse_model(dir, "the document count is negative");

    const Py_ssize_t n_data = length_of(data), n_indices = length_of(indices), n_ptr = length_of(indptr);
    if (n_data != n_indices)
        refuse_model(dir, "the score data and document indices differ in length");
    if (n_ptr < 1)
        refuse_model(dir, "the term pointers are empty");
    if (korvex::to_index(indptr[nb::int_(0)]) != 0 || korvex::to_index(indptr[nb::int_(n_ptr - 1)]) != n_indices)
        refuse_model(dir, "the term pointers do not span the document indices");
    if (n_ptr > 1 && korvex::to_index(np.attr("diff")(indptr.attr("astype")(np.attr("int64"))).attr("min")()) < 0)
        refuse_model(dir, "the term pointers decrease");
    if (n_indices > 0) {
        if (korvex::to_index(indices.attr("min")()) < 0 || korvex::to_index(indices.attr("max")()) >= num_docs)
            refuse_model(dir, "a document index is out of range");
    }

    const int64_t n_vocab = n_ptr - 1;
    nb::object vocab = getattr_or_none(model, "vocab_dict");
    if (!PyDict_Check(vocab.ptr()))
        refuse_model(dir, "its vocabulary is not a mapping");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(vocab.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            refuse_model(dir, "a vocabulary term is not a string");
        const int64_t id = exact_int(dir, value, "a vocabulary id is not an integer");
        // The empty string may sit one past the postings (the package's own
        // token); queries never carry it there.
        const int64_t limit = PyUnicode_GET_LENGTH(key) == 0 ? n_vocab + 1 : n_vocab;
        if (id < 0 || id >= limit)
            refuse_model(dir, "a vocabulary id is out of range");
    }

    nb::object nonocc = getattr_or_none(model, "nonoccurrence_array");
    if (!nonocc.is_none()) {
        checked_array(dir, nonocc, "f", "the non-occurrence scores are not a 1-D float array");
        if (!korvex::truthy(nonocc.attr("dtype").attr("isnative")))
            model.attr("nonoccurrence_array") = nonocc.attr("astype")(nonocc.attr("dtype").attr("newbyteorder")("="));
        if (length_of(nonocc) < n_vocab)
            refuse_model(dir, "the non-occurrence scores are shorter than the vocabulary");
    }

    nb::object dtype = np.attr("dtype")(model.attr("dtype"));
    nb::object int_dtype = np.attr("dtype")(model.attr("int_dtype"));
    if (!(dtype.equal(np.attr("dtype")("float32")) || dtype.equal(np.attr("dtype")("float64"))))
        refuse_model(dir, "its score type is not float32 or float64");
    if (!(int_dtype.equal(np.attr("dtype")("int32")) || int_dtype.equal(np.attr("dtype")("int64"))))
        refuse_model(dir, "its index type is not int32 or int64");
    if (!getattr_or_none(model, "corpus").is_none())
        refuse_model(dir, "it carries a corpus of its own");
    return num_docs;
}

nb::object meta_value(nb::handle meta, const char *key, nb::handle fallback) {
    PyObject *v = PyDict_GetItemString(meta.ptr(), key);  // read_config gives a dict
    return v ? nb::borrow(v) : nb::borrow(fallback);
}

nb::object load_impl(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    check_directory_arg(directory);
    nb::object path = G("resolve_directory")(directory, base_dir);
    korvex::check_saved_kind(path, kIndexType);
    nb::object meta_path = join(path, "relevance_meta.json");
    nb::object meta = G("read_config")(meta_path);
    if (!PyDict_Check(meta.ptr()))
        raise_format(PyExc_ValueError, "relevance_meta.json does not hold a JSON object");

    // Numbers given as text convert as they always have; what they convert to must
    // be a weight BM25 can use: outside these ranges it divides by zero or scores
    // negatively, and NaN scores every document NaN.
    nb::object k1 = nb::steal(PyNumber_Float(meta_value(meta, "k1", nb::float_(1.5)).ptr()));
    if (!k1.is_valid())
        raise_current();
    nb::object b = nb::steal(PyNumber_Float(meta_value(meta, "b", nb::float_(0.75)).ptr()));
    if (!b.is_valid())
        raise_current();
    korvex::setting_float(k1, "k1", meta_path, 0.0, DBL_MAX);
    korvex::setting_float(b, "b", meta_path, 0.0, 1.0);
    nb::object obj;
    try {
        obj = cls("method"_a = meta_value(meta, "method", nb::str("robertson")), "k1"_a = k1, "b"_a = b,
                  "stopwords_lang"_a = meta_value(meta, "stopwords", nb::str("english")),
                  "stemmer_lang"_a = meta_value(meta, "stemmer", nb::str("english")));
    } catch (nb::python_error &e) {
        // A stemmer setting that is not text fails inside the stemmer package.
        if (!korvex::is_builtin_error(e.value(), PyExc_AttributeError))
            throw;
        raise_format(PyExc_ValueError, "Corrupted index at %R: its settings cannot build the index (%s).",
                     nb::str(meta_path).ptr(), korvex::repr_of(e.value()).c_str());
    }
    if (!nb::isinstance<RelevanceCore>(obj) || !nb::inst_ready(obj))
        raise_format(PyExc_TypeError, "%R did not build an initialised _RelevanceCore", cls.ptr());
    RelevanceCore &self = *nb::inst_ptr<RelevanceCore>(obj);

    nb::object model_dir = join(path, "relevance_model");
    nb::object model = self.model;  // a never-fitted index keeps the fresh model
    bool fresh = false;
    if (korvex::path_is_dir(model_dir)) {
        nb::object entries = G("os").attr("listdir")(model_dir);
        fresh = length_of(entries) == 0;
    }
    if (!fresh) {
        korvex::check_saved_files(model_dir);  // the package opens what it finds without asking
        try {
            model = korvex::call_with_signals_held(
                [&] { return G("BM25").attr("load")(nb::str(model_dir), "load_corpus"_a = false); });
        } catch (nb::python_error &e) {
            // The package reads its JSON files trusting their shape: one that is
            // not an object, or a key of the wrong type, surfaces as whatever
            // failed inside it.
            if (!korvex::is_builtin_error(e.value(), PyExc_AttributeError) &&
                !korvex::is_builtin_error(e.value(), PyExc_TypeError) &&
                !korvex::is_builtin_error(e.value(), PyExc_KeyError))
                throw;
            const std::string why = "it cannot be read (" + korvex::repr_of(e.value()) + ")";
            refuse_model(model_dir, why.c_str());
        }
    }
    const int64_t n_docs = validate_model(model_dir, model);

    nb::object ids = nb::list(), texts = nb::list();
    nb::object corpus_path = join(path, "corpus.json");
    if (korvex::path_exists(corpus_path)) {
        nb::object parsed = korvex::read_json(corpus_path);
        if (!PyDict_Check(parsed.ptr()))
            raise_format(PyExc_ValueError, "corpus.json does not hold a JSON object");
        ids = meta_value(parsed, "ids", nb::list());
        texts = meta_value(parsed, "texts", nb::list());
        if (!PyList_Check(ids.ptr()) || !PyList_Check(texts.ptr()))
            raise_format(PyExc_ValueError, "corpus.json must hold the arrays \"ids\" and \"texts\"");
    } else if (korvex::path_exists(join(path, "corpus.pkl"))) {
        G("reject_legacy_pickle")(directory, "corpus.pkl");
    } else if (korvex::path_exists(join(path, "ids.pkl"))) {
        G("reject_legacy_pickle")(directory, "ids.pkl");
    }

    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr()), n_texts = PyList_GET_SIZE(texts.ptr());
    if (n_ids != n_texts || n_ids != n_docs) {
        nb::object shown = nb::str(path);
        raise_format(PyExc_ValueError,
                     "Saved relevance index in %R does not agree with itself: %zd ids, %zd texts and %lld "
                     "documents in the model",
                     shown.ptr(), n_ids, n_texts, (long long)n_docs);
    }

    self.model = model;
    self.ids = ids;
    self.corpus = texts;
    return obj;
}

}  // namespace bm25_impl
}  // namespace korvex
