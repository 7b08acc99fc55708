// Persistence of the postings index: the CSR arrays as .npy files, the
// vocabulary, config and ids (with each document's term ids) as JSON. `load`
// validates everything it reads before the index uses it.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/files.hpp"
#include "korvex/error_types.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/paths.hpp"

namespace posting_impl {

using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// Serializes the array with np.save into an in-memory BytesIO and returns the bytes. With
// allow_pickle=False, an object-dtype array raises instead of being pickled.
nb::object npy_bytes(nb::handle array) {
    nb::object io = korvex::import_module("io");
    nb::object buf = io.attr("BytesIO")();
    G("np").attr("save")(buf, array, "allow_pickle"_a = false);
    return buf.attr("getvalue")();
}

// json.dumps escapes non-ASCII characters by default, so its output always encodes as ASCII.
nb::object ascii_bytes(nb::handle text) { return text.attr("encode")("ascii"); }

// Formats the detail into a 512-byte buffer, where longer text is cut off by vsnprintf. It
// prefixes the directory's str and raises ValueError, so callers need no code after a call.
[[noreturn]] void refuse(nb::handle d, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    nb::str where = nb::str(d);
    raise_format(PyExc_ValueError, "%s is not a valid postings index directory: %s", where.c_str(), buf);
}

// Holds everything load reads until validate has passed, so the TextCore is only filled once every
// check succeeded. ids and doc_terms stay invalid when there is no ids.json.
struct Loaded {
    nb::object indptr, indices, vocab, ids, doc_terms;
    int32_t n_docs = 0, n_terms = 0;
};

// Both arrays must be one-dimensional int64; leaves them contiguous.
void check_array_types(nb::handle d, Loaded &L) {
    // The counts are checked first because the later checks size vectors from them.
    if (L.n_docs < 0 || L.n_terms < 0)
        refuse(d, "negative n_docs or n_terms in config.json");
    nb::object np = G("np");
    for (nb::handle arr : {L.indptr, L.indices}) {
        // The dtype is compared against np.dtype("int64") itself, so int32 or uint64 arrays are
        // refused, not converted.
        const bool int64 = arr.attr("dtype").equal(np.attr("dtype")("int64"));
        const int ndim = nb::cast<int>(arr.attr("ndim"));
        if (!int64 || ndim != 1)
            refuse(d, "%s must be a one-dimensional int64 array",
                   arr.ptr() == L.indptr.ptr() ? "indptr.npy" : "indices.npy");
    }
    // The contiguous copies let validate walk raw pointers element by element.
    L.indptr = np.attr("ascontiguousarray")(L.indptr);
    L.indices = np.attr("ascontiguousarray")(L.indices);
}

// indptr must step through indices term by term.
void check_indptr(nb::handle d, const Loaded &L, const int64_t *p, int64_t n_ptr, int64_t n_indices) {
    // Term t's postings are indices[p[t]..p[t+1]). For example, 3 terms with indptr [0,2,2,5] need
    // 5 indices, and term 1 has none.
    if (n_ptr != static_cast<int64_t>(L.n_terms) + 1)
        refuse(d, "indptr.npy has %lld entries for %d terms", static_cast<long long>(n_ptr), L.n_terms);
    // Rule 70 guarantees at least one entry, since n_terms >= 0, so p[0] and p[n_ptr-1] exist.
    if (p[0] != 0 || p[n_ptr - 1] != n_indices)
        refuse(d, "indptr.npy must start at 0 and end at the length of indices.npy");
    // Fixed endpoints plus no decrease keep every p[t] within 0..n_indices. The loops that read
    // x[j] rely on this.
    for (int64_t t = 0; t < L.n_terms; ++t)
        if (p[t + 1] < p[t])
            refuse(d, "indptr.npy decreases at term %lld", static_cast<long long>(t));
}

// Every posting names a document in range, once per term. Returns the number of
// terms each document holds.
std::vector<int64_t> check_postings(nb::handle d, const Loaded &L, const int64_t *p, const int64_t *x) {
    // Terms are visited in increasing order, so a document met twice within one term's slice finds
    // last_term already equal to t. The same document under different terms passes. The starting
    // value -1 never equals a term.
    std::vector<int32_t> last_term(static_cast<size_t>(L.n_docs), -1);
    std::vector<int64_t> per_doc(static_cast<size_t>(L.n_docs), 0);
    for (int64_t t = 0; t < L.n_terms; ++t)
        for (int64_t j = p[t]; j < p[t + 1]; ++j) {
            const int64_t doc = x[j];
            // The range test must come before doc is used to index either vector.
            if (doc < 0 || doc >= L.n_docs)
                refuse(d, "indices.npy holds position %lld outside 0..%d", static_cast<long long>(doc), L.n_docs - 1);
            if (last_term[static_cast<size_t>(doc)] == t)
                refuse(d, "term %lld lists position %lld twice", static_cast<long long>(t),
                       static_cast<long long>(doc));
            last_term[static_cast<size_t>(doc)] = static_cast<int32_t>(t);
            // These counts are compared later with the sizes of the term sets read from ids.json.
            ++per_doc[static_cast<size_t>(doc)];
        }
    return per_doc;
}

// The vocabulary numbers the terms once each.
void check_vocab(nb::handle d, const Loaded &L) {
    // A JSON object loads as an exact dict.
    if (!PyDict_CheckExact(L.vocab.ptr()))
        refuse(d, "vocab.json must hold a JSON object");
    // Equal size plus distinct ids in 0..n_terms-1 means each term id is used by exactly one stem.
    // For example, with 3 terms, {a:0,b:2,c:2} is refused at the repeat of 2.
    if (PyDict_GET_SIZE(L.vocab.ptr()) != L.n_terms)
        refuse(d, "vocab.json has %zd stems for %d terms", PyDict_GET_SIZE(L.vocab.ptr()), L.n_terms);
    std::vector<uint8_t> used(static_cast<size_t>(L.n_terms), 0);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(L.vocab.ptr(), &pos, &key, &value)) {
        // The exact check also refuses bool values, which are an int subclass, as well as floats.
        if (!PyLong_CheckExact(value))
            refuse(d, "vocab.json maps a stem to a value that is not an integer");
        // An int too large for long long yields -1 with an error set. Clearing it lets the range
        // test below refuse it as a ValueError instead of an OverflowError.
        const long long t = PyLong_AsLongLong(value);
        if (t == -1 && PyErr_Occurred())
            PyErr_Clear();
        if (t < 0 || t >= L.n_terms || used[static_cast<size_t>(t)])
            refuse(d, "vocab.json term ids must number the %d terms once each", L.n_terms);
        used[static_cast<size_t>(t)] = 1;
    }
}

// No ids.json: the term sets follow from the postings.
void derive_term_sets(Loaded &L, const int64_t *p, const int64_t *x) {
    // validate has already range-checked every x[j], so indexing sets by it stays in bounds. Each
    // vector gets its terms in increasing order.
    std::vector<std::vector<int32_t>> sets(static_cast<size_t>(L.n_docs));
    for (int64_t t = 0; t < L.n_terms; ++t)
        for (int64_t j = p[t]; j < p[t + 1]; ++j)
            sets[static_cast<size_t>(x[j])].push_back(static_cast<int32_t>(t));
    // An empty ids list means no ids. A document without postings still gets an empty set, so
    // doc_terms has n_docs entries.
    L.ids = nb::steal(PyList_New(0));
    L.doc_terms = nb::steal(PyList_New(0));
    IntCache ints;
    for (const auto &s : sets) {
        nb::object set = py_set_of(s, &ints);
        // PyList_Append returns nonzero with an exception set on failure.
        if (PyList_Append(L.doc_terms.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }
}

// The ids and term sets of ids.json must describe the documents of the postings.
void check_term_sets(nb::handle d, const Loaded &L, const int64_t *p, const int64_t *x,
                     const std::vector<int64_t> &per_doc) {
    // An empty ids list is allowed, meaning the documents have no ids. Otherwise there must be one
    // id per document.
    const Py_ssize_t n_ids = PyList_GET_SIZE(L.ids.ptr());
    if (n_ids != 0 && n_ids != L.n_docs)
        refuse(d, "ids.json holds %zd ids for %d documents", n_ids, L.n_docs);
    const Py_ssize_t n_sets = PyList_GET_SIZE(L.doc_terms.ptr());
    if (n_sets != L.n_docs)
        refuse(d, "ids.json holds %zd term lists for %d documents", n_sets, L.n_docs);
    for (Py_ssize_t doc = 0; doc < n_sets; ++doc) {
        PyObject *set = PyList_GET_ITEM(L.doc_terms.ptr(), doc);
        // Every entry is a set built by read_ids, so PySet_GET_SIZE applies. A JSON list that
        // repeats a term id collapses to fewer members and fails here.
        if (PySet_GET_SIZE(set) != per_doc[static_cast<size_t>(doc)])
            refuse(d, "the term list of document %zd does not match the postings", doc);
        nb::object it = nb::steal(PyObject_GetIter(set));
        if (!it.is_valid())
            korvex::raise_current();
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(item);
            // read_ids made every member an exact int. An overflowing one becomes -1 and fails the
            // range test.
            const long long t = PyLong_AsLongLong(key.ptr());
            if (t == -1 && PyErr_Occurred())
                PyErr_Clear();
            if (t < 0 || t >= L.n_terms)
                refuse(d, "the term list of document %zd names term %lld of %d", doc, t, L.n_terms);
        }
    }
    // Equal sizes plus every posting found in its document's set: the sets and the
    // postings describe the same pairs.
    for (int64_t t = 0; t < L.n_terms; ++t) {
        // A single int object per term is reused for every membership test of that term's
        // postings.
        nb::object tid = nb::int_(t);
        for (int64_t j = p[t]; j < p[t + 1]; ++j) {
            // x[j] was range-checked by check_postings, so the list index is valid. For example,
            // document 2 with postings under terms 0 and 4 needs a set of size 2. {0,3} passes the
            // size test but fails here for term 4.
            const int r = PySet_Contains(PyList_GET_ITEM(L.doc_terms.ptr(), static_cast<Py_ssize_t>(x[j])), tid.ptr());
            if (r < 0)
                korvex::raise_current();
            if (!r)
                refuse(d, "the term list of document %lld does not match the postings", static_cast<long long>(x[j]));
        }
    }
}

// The loaded arrays, vocabulary and term sets must agree, or the kernel and the
// write paths would index outside them.
void validate(nb::handle d, Loaded &L) {
    // Order matters. Dtypes come first so the buffers can be taken as int64, indptr before the
    // postings because the postings loops rely on its bounds, and per_doc comes from
    // check_postings for the term-set check.
    check_array_types(d, L);
    Buffer ip = Buffer::of<int64_t>(L.indptr, "const int64_t", 1);
    Buffer ix = Buffer::of<int64_t>(L.indices, "const int64_t", 1);
    const int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    check_indptr(d, L, p, ip.size(), ix.size());
    const std::vector<int64_t> per_doc = check_postings(d, L, p, x);
    check_vocab(d, L);
    if (!L.ids.is_valid()) {
        derive_term_sets(L, p, x);
        return;
    }
    check_term_sets(d, L, p, x, per_doc);
}

// ids.json, when present: the ids list and each document's term set.
void read_ids(nb::handle d, nb::handle ids_path, Loaded &L) {
    // ids.json must be an object. A missing "ids" or "doc_terms" key defaults to an empty list. An
    // empty doc_terms then passes check_term_sets only when n_docs is 0.
    nb::object payload = korvex::read_json(ids_path);
    if (!PyDict_CheckExact(payload.ptr()))
        refuse(d, "ids.json must hold a JSON object");
    nb::object ids = payload.attr("get")("ids", nb::list());
    nb::object terms = payload.attr("get")("doc_terms", nb::list());
    if (!PyList_CheckExact(ids.ptr()) || !PyList_CheckExact(terms.ptr()))
        refuse(d, "the ids and doc_terms of ids.json must be lists");
    L.ids = ids;
    L.doc_terms = nb::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(terms.ptr(), i);
        // Every element is checked to be an exact int before PySet_New, so each set holds only
        // ints.
        if (!PyList_CheckExact(item))
            refuse(d, "each doc_terms entry of ids.json must be a list of term ids");
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j)
            if (!PyLong_CheckExact(PyList_GET_ITEM(item, j)))
                refuse(d, "the term list of document %zd holds a value that is not an integer", i);
        // Converting to a set drops repeated ids. check_term_sets catches such a list by its size.
        nb::object set = nb::steal(PySet_New(item));
        if (!set.is_valid() || PyList_Append(L.doc_terms.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }
}

}  // namespace

// ---- persistence ------------------------------------------------------------------

void save(TextCore &s, nb::args args, nb::kwargs kwargs) {
    const korvex::WriteSnapshot since(s.writes);  // before anything of the index is read
    nb::handle a[2];
    // Exactly one argument is required. An absent base_dir leaves a[1] invalid and is passed on as
    // None.
    korvex::bind_call("save", {"directory", "base_dir"}, 1, args, kwargs, a);
    korvex::check_str_arg(a[0], "directory");
    nb::object d = G("resolve_directory")(a[0], a[1].is_valid() ? a[1] : nb::none());
    // An index counts as unfitted when any of the three is unset or None.
    if (!s.indptr.is_valid() || s.indptr.is_none() || !s.indices.is_valid() || s.indices.is_none() ||
        !s.vocab.is_valid() || s.vocab.is_none())
        raise_format(PyExc_RuntimeError, "%s", "Cannot save an unfitted index \xe2\x80\x94 call add() or fit() first.");

    // Every file's content first, so a value that cannot be written fails before
    // any file is touched.
    nb::object json = G("json");
    // Each value is passed through PyNumber_Long into a fresh dict, so int-like values such as
    // NumPy integers, which json.dumps cannot serialize, are written as plain ints. A value that
    // cannot convert raises here, before any file is written.
    nb::object vocab_map = nb::steal(PyDict_New());
    {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict_of(s.vocab, "vocab"), &pos, &key, &value)) {
            nb::object id = nb::steal(PyNumber_Long(value));
            if (!id.is_valid() || PyDict_SetItem(vocab_map.ptr(), key, id.ptr()) != 0)
                korvex::raise_current();
        }
    }
    nb::object indptr_bytes = npy_bytes(s.indptr), indices_bytes = npy_bytes(s.indices);
    nb::object vocab_bytes = ascii_bytes(json.attr("dumps")(vocab_map));
    nb::dict config;
    // "lookup" is the kind load requires through require_kind.
    config["index_type"] = "lookup";
    config["n_docs"] = s.n_docs;
    config["n_terms"] = s.n_terms;
    config["stopwords"] = s.stopwords_lang;
    config["stemmer"] = s.stemmer_lang;
    // ids.json is written only when the index holds ids. Without it, load derives the term sets
    // from the postings.
    PyObject *held_ids = list_of(s.ids, "ids");
    nb::object ids_bytes;
    if (PyList_GET_SIZE(held_ids) != 0) {
        nb::list terms;
        PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
        for (Py_ssize_t p = 0; p < PyList_GET_SIZE(held_terms); ++p)
            terms.append(nb::steal(PySequence_List(PyList_GET_ITEM(held_terms, p))));
        nb::dict payload;
        payload["ids"] = nb::borrow(held_ids);
        payload["doc_terms"] = terms;
        ids_bytes = ascii_bytes(json.attr("dumps")(payload));
    }

    korvex::SaveScope scope(d);  // joins a composite index's save when it is the caller
    korvex::watch_writes(nb::find(&s), since, "the text index");
    korvex::make_directory(d);
    korvex::write_bytes(korvex::child(d, "indptr.npy"), indptr_bytes);
    korvex::write_bytes(korvex::child(d, "indices.npy"), indices_bytes);
    korvex::write_bytes(korvex::child(d, "vocab.json"), vocab_bytes);
    G("write_config")(korvex::child(d, "config.json"), config);
    nb::object ids_path = korvex::child(d, "ids.json");
    if (ids_bytes.is_valid())
        korvex::write_bytes(ids_path, ids_bytes);
    else
        // An ids.json of an earlier save would otherwise be read back with this index.
        korvex::remove_path(ids_path);
    // Reached only when every write above succeeded. An exception leaves the scope uncommitted.
    scope.commit();
}

nb::object load(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    // The same binding as save: directory is required and base_dir is optional.
    korvex::bind_call("load", {"directory", "base_dir"}, 1, args, kwargs, a);
    korvex::check_str_arg(a[0], "directory");
    nb::handle directory = a[0];
    nb::object d = G("resolve_directory")(directory, a[1].is_valid() ? a[1] : nb::none());
    nb::object config_path = korvex::child(d, "config.json");
    nb::object config = G("read_config")(config_path);
    korvex::require_kind(config, d, "lookup");
    nb::object vocab = korvex::read_json(korvex::child(d, "vocab.json"));

    // A missing key defaults to "english". An explicit null passes through as None.
    nb::object english = nb::str("english");
    nb::object stop_lang = config.attr("get")("stopwords", english);
    nb::object stem_lang = config.attr("get")("stemmer", english);
    for (nb::handle lang : {stop_lang, stem_lang})
        if (!lang.is_none() && !PyUnicode_CheckExact(lang.ptr()))
            refuse(d, "the stopwords and stemmer settings of config.json must be strings or null");
    // The fresh instance gets its data only after validate and positions_of succeed, so a refused
    // directory never yields a partly filled index.
    nb::object index = cls("stopwords_lang"_a = stop_lang, "stemmer_lang"_a = stem_lang);
    TextCore &s = nb::cast<TextCore &>(index);

    Loaded L;
    L.vocab = vocab;
    L.indptr = korvex::load_npy(korvex::child(d, "indptr.npy"));
    L.indices = korvex::load_npy(korvex::child(d, "indices.npy"));
    // setting_int limits both counts to 0..INT32_MAX, so the int32 casts lose nothing.
    L.n_docs = static_cast<int32_t>(korvex::setting_int(config[nb::str("n_docs")], "n_docs", config_path, 0, INT32_MAX));
    L.n_terms =
        static_cast<int32_t>(korvex::setting_int(config[nb::str("n_terms")], "n_terms", config_path, 0, INT32_MAX));

    nb::object ids_path = korvex::child(d, "ids.json");
    // An ids.pkl without ids.json is handed to reject_legacy_pickle and is never unpickled here.
    if (korvex::entry_exists(ids_path))
        read_ids(d, ids_path, L);
    else if (korvex::path_exists(korvex::child(d, "ids.pkl")))
        G("reject_legacy_pickle")(directory, "ids.pkl");
    // When there is no ids.json, validate fills ids with an empty list and doc_terms with the
    // derived sets.
    validate(d, L);
    nb::object id_to_pos;
    // A JSON array or object used as an id is unhashable and raises TypeError here. That case
    // becomes the directory ValueError, and any other error propagates unchanged.
    try {
        id_to_pos = positions_of(L.ids);
    } catch (nb::python_error &e) {
        if (!korvex::is_builtin_error(e.value(), PyExc_TypeError))
            throw;
        refuse(d, "ids.json holds an id that cannot be a dict key");
    }

    // The state is assigned only after every check has passed.
    s.vocab = L.vocab;
    s.indptr = L.indptr;
    s.indices = L.indices;
    s.n_docs = L.n_docs;
    s.n_terms = L.n_terms;
    s.fitted = true;
    s.ids = L.ids;
    s.doc_terms = L.doc_terms;
    s.id_to_pos = id_to_pos;
    return index;
}

}  // namespace posting_impl
