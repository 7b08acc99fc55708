// Persistence of the hash-match index: the term-major postings as .npy files,
// the vocabulary, config and ids as JSON. `load` checks what it reads before the
// index uses it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/files.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/paths.hpp"
#include "korvex/pyobj.hpp"

namespace keyword_impl {

using namespace nb::literals;
using korvex::raise_format;

namespace {

nb::object indptr_array(const HashMatchCore &s) {
    nb::module_ np = nb::borrow<nb::module_>(G("np"));
    const int64_t n = static_cast<int64_t>(s.term_indptr.size());
    nb::object arr = np.attr("empty")(n, "dtype"_a = np.attr("int64"));
    korvex::Buffer b = korvex::Buffer::result_of<int64_t>(arr, "int64_t", {n});
    std::copy(s.term_indptr.begin(), s.term_indptr.end(), b.data<int64_t>());
    return arr;
}

nb::object indices_array(const HashMatchCore &s) {
    nb::module_ np = nb::borrow<nb::module_>(G("np"));
    const int64_t n = static_cast<int64_t>(s.term_indices.size());
    nb::object arr = np.attr("empty")(n, "dtype"_a = np.attr("int32"));
    korvex::Buffer b = korvex::Buffer::result_of<int32_t>(arr, "int32_t", {n});
    std::copy(s.term_indices.begin(), s.term_indices.end(), b.data<int32_t>());
    return arr;
}

[[noreturn]] void raise_corrupt(const char *what) {
    raise_format(PyExc_ValueError, "Saved hash-match index is inconsistent: %s.", what);
}

// 1-D numeric array read from a .npy file (no pickles, no memory mapping).
nb::object load_vector(nb::handle file) {
    nb::module_ np = nb::borrow<nb::module_>(G("np"));
    nb::object arr = korvex::load_npy(file);
    if (!nb::hasattr(arr, "ndim") || korvex::to_index(arr.attr("ndim")) != 1)
        raise_corrupt("indptr.npy and indices.npy must hold one-dimensional arrays");
    const std::string k = utf8_of(arr.attr("dtype").attr("kind"));
    if (k != "b" && k != "i" && k != "u" && k != "f")
        raise_corrupt("indptr.npy and indices.npy must hold numbers");
    if (k == "f" && !korvex::truthy(np.attr("all")(np.attr("isfinite")(arr))))
        raise_corrupt("indptr.npy and indices.npy must hold finite numbers");
    return arr;
}

// vocab.json into the index's vocabulary: every value an integer in the 32-bit
// range, every key a term.
void read_vocab(HashMatchCore &s, nb::handle path) {
    nb::object vocab_obj = korvex::read_json(korvex::child(path, "vocab.json"));
    nb::object items = nb::list(vocab_obj.attr("items")());
    s.vocab.clear();
    s.vocab.reserve(static_cast<size_t>(nb::len(items)));
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
        if (!as_int.is_valid())
            korvex::raise_current();
        int overflow = 0;
        const long long id = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (id == -1 && PyErr_Occurred())
            korvex::raise_current();
        if (overflow || id < INT32_MIN || id > INT32_MAX)
            raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int32_t");
        if (!PyUnicode_Check(name.ptr()))
            raise_corrupt("vocab.json must map terms to ids");
        Py_ssize_t len = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
        if (!bytes)
            korvex::raise_current();
        s.vocab[std::string(bytes, static_cast<size_t>(len))] = static_cast<int32_t>(id);
    }
}

// The document count of config.json, within what an index can hold.
long long read_n_docs(nb::handle config, nb::handle config_path) {
    return korvex::setting_int(config[nb::str("n_docs")], "n_docs", config_path, 0, INT32_MAX);
}

// The ids of ids.json, or an empty list when the directory holds none.
nb::object read_ids(nb::handle path, nb::handle directory) {
    nb::object ids_path = korvex::child(path, "ids.json");
    nb::object ids = nb::list();
    if (korvex::entry_exists(ids_path)) {
        nb::object payload = korvex::read_json(ids_path);
        if (!PyDict_Check(payload.ptr()))
            raise_corrupt("ids.json must hold a JSON object");
        nb::object value = payload.attr("get")("ids", nb::list());
        if (!PyList_Check(value.ptr()))
            raise_corrupt("the ids of ids.json must be a list");
        ids = value;
    } else if (korvex::path_exists(korvex::child(path, "ids.pkl"))) {
        G("reject_legacy_pickle")(directory, "ids.pkl");
    }
    return ids;
}

// Checks the vocabulary ids, the term-major postings and the id count against
// each other, then copies the postings into the index.
void install_postings(HashMatchCore &s, nb::handle indptr, nb::handle indices, nb::handle ids, long long n_docs) {
    korvex::Buffer pb = korvex::Buffer::of<int64_t>(indptr, "const int64_t", 1);
    korvex::Buffer xb = korvex::Buffer::of<int32_t>(indices, "const int32_t", 1);
    const int64_t *p = pb.data<int64_t>();
    const int32_t *x = xb.data<int32_t>();
    const int64_t V = static_cast<int64_t>(s.vocab.size());
    const int64_t nnz = xb.size();
    std::vector<char> seen(static_cast<size_t>(V), 0);
    for (const auto &kv : s.vocab) {
        if (kv.second < 0 || kv.second >= V || seen[kv.second])
            raise_corrupt("the term ids of vocab.json must be exactly 0 .. n_terms - 1");
        seen[kv.second] = 1;
    }
    if (const char *wrong = kw::check_term_csr(p, pb.size(), x, nnz, V, n_docs))
        raise_corrupt(wrong);
    if (PyList_GET_SIZE(ids.ptr()) != 0 && PyList_GET_SIZE(ids.ptr()) != n_docs)
        raise_corrupt("ids.json must hold one id per document");
    s.term_indptr.assign(p, p + pb.size());
    s.term_indices.assign(x, x + nnz);
}

}  // namespace

// ---------------------------------------------------------------------------
// Persistence

void save(HashMatchCore &s, nb::handle directory, nb::handle base_dir) {
    const korvex::WriteSnapshot since(s.writes);  // before anything of the index is read
    korvex::check_str_arg(directory, "directory");
    nb::object path = G("resolve_directory")(directory, base_dir);
    if (!s.is_trained)
        raise_text(PyExc_RuntimeError, "Cannot save an unfitted index — call add() or fit() first.");
    nb::object json = G("json");

    // Everything is encoded before the first file is written, so an id or a
    // setting that JSON cannot hold fails the save without touching the directory.
    nb::object indptr = indptr_array(s);
    nb::object indices = indices_array(s);
    // Terms in id order, not the hash map's: the same vocabulary saves the same
    // bytes whatever it went through (a write taken back leaves the map's buckets
    // grown and its order changed).
    std::vector<const std::pair<const std::string, int32_t> *> by_id;
    by_id.reserve(s.vocab.size());
    for (const auto &kv : s.vocab)
        by_id.push_back(&kv);
    std::sort(by_id.begin(), by_id.end(), [](const auto *a, const auto *b) { return a->second < b->second; });
    nb::dict vocab_obj;
    for (const auto *entry : by_id) {
        const auto &kv = *entry;
        nb::object term = nb::steal(PyUnicode_DecodeUTF8(kv.first.data(), static_cast<Py_ssize_t>(kv.first.size()),
                                                         "strict"));
        if (!term.is_valid())
            korvex::raise_current();
        vocab_obj[term] = nb::int_(kv.second);
    }
    nb::object vocab_text = json.attr("dumps")(vocab_obj);
    nb::dict config;
    config["index_type"] = "lookup";
    config["n_docs"] = nb::int_(s.n_docs);
    config["n_terms"] = nb::int_(static_cast<int64_t>(s.vocab.size()));
    config["stopwords"] = s.stopwords_lang;
    json.attr("dumps")(config);
    nb::list held = ids_list(s);
    const bool with_ids = PyList_GET_SIZE(held.ptr()) > 0;
    nb::object ids_text;
    if (with_ids) {
        nb::dict payload;
        payload["ids"] = held;
        ids_text = json.attr("dumps")(payload);
    }

    korvex::SaveScope scope(path);  // joins a composite index's save when it is the caller
    korvex::watch_writes(nb::find(&s), since, "the hash-match index");
    korvex::make_directory(path);
    korvex::write_npy(korvex::child(path, "indptr.npy"), indptr);
    korvex::write_npy(korvex::child(path, "indices.npy"), indices);
    korvex::write_text(korvex::child(path, "vocab.json"), vocab_text);
    G("write_config")(korvex::child(path, "config.json"), config);
    if (with_ids)
        korvex::write_text(korvex::child(path, "ids.json"), ids_text);
    else
        korvex::remove_path(korvex::child(path, "ids.json"));  // a stale list must not come back on load
    scope.commit();
}

nb::object load(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    korvex::check_str_arg(directory, "directory");
    nb::object path = G("resolve_directory")(directory, base_dir);
    nb::object config_path = korvex::child(path, "config.json");
    nb::object config = G("read_config")(config_path);
    korvex::require_kind(config, path, "lookup");
    // The postings index writes the same file names with stemmed terms; its
    // directories would load here without error and answer wrongly.
    if (korvex::truthy(config.attr("__contains__")("stemmer")))
        raise_format(PyExc_ValueError,
                     "The directory holds a postings index (its config names a stemmer), not a hash-match "
                     "index.");
    nb::object lang = config.attr("get")("stopwords", "english");
    nb::object obj = cls(lang);
    if (!nb::isinstance<HashMatchCore>(obj))
        raise_format(PyExc_TypeError, "%S() did not return a _HashMatchCore instance", cls.ptr());
    HashMatchCore &s = nb::cast<HashMatchCore &>(obj);
    nb::module_ np = nb::borrow<nb::module_>(G("np"));

    read_vocab(s, path);
    nb::object indptr_raw = load_vector(korvex::child(path, "indptr.npy"));
    nb::object indices_raw = load_vector(korvex::child(path, "indices.npy"));
    const long long n_docs = read_n_docs(config, config_path);
    // Range-check positions before they are narrowed to 32 bits, so that a large
    // value cannot wrap into range.
    if (nb::len(indices_raw) > 0) {
        const bool in_range =
            korvex::truthy(np.attr("all")(np.attr("greater_equal")(indices_raw, 0))) &&
            korvex::truthy(np.attr("all")(np.attr("less")(indices_raw, nb::int_(static_cast<int64_t>(n_docs)))));
        if (!in_range)
            raise_corrupt("indices.npy holds a position outside 0 .. n_docs - 1");
    }
    nb::object indptr = np.attr("ascontiguousarray")(indptr_raw.attr("astype")(np.attr("int64"), "copy"_a = false));
    nb::object indices =
        np.attr("ascontiguousarray")(indices_raw.attr("astype")(np.attr("int32"), "copy"_a = false));

    nb::object ids = read_ids(path, directory);
    nb::dict map = enumerate_ids(ids);
    install_postings(s, indptr, indices, ids, n_docs);
    s.n_docs = n_docs;
    s.ids = ids;
    s.id_to_pos = map;
    rebuild_doc_csr(s);
    s.is_trained = true;
    return obj;
}

}  // namespace keyword_impl
