// Postings text index: stemmed \w+ terms, a vocabulary dict and int64 CSR
// postings, searched by term presence through the postings kernel.
//
// Writes are all-or-nothing: every text is tokenised and stemmed (all the calls
// that can fail) before the first field changes, new arrays are built aside and
// swapped in at the end. `load` validates what it reads, so the kernel and the
// write paths never meet arrays that disagree with each other.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

// Borrowed handle to this module, set once in the module init. Every helper reads its imports (np,
// json, Stemmer, the kernel and so on) as attributes of this module at call time.
nb::handle g_module;

// Looks the name up on the module on each call. Rebinding one of the module's attributes from
// Python therefore changes what the code below calls.
nb::object G(const char *name) { return g_module.attr(name); }

// Used only as the logger name, so log records of this index can be filtered by module path.
const char *const MODULE_NAME = "korvex_engine.indexes._posting_impl";

// Per-term position lists: the working form of the postings during a write.
using Entries = std::vector<std::vector<int64_t>>;

// State of one index. The postings (indptr/indices) and the per-document term sets (doc_terms)
// describe the same (term, position) pairs from the two sides. The write paths keep them in step,
// and `validate` demands it of what `load` reads.
struct TextCore {
    // Stem -> int term id. Ids run 0..n_terms-1 with each used once. The field is None before the
    // first fit and after `reset`.
    nb::object vocab;
    // n_terms + 1 int64 offsets. Term t's document positions are indices[indptr[t]:indptr[t+1]].
    nb::object indptr;
    // Document positions, grouped by term. Within a term, fit and add write ascending positions.
    // Update appends replaced positions at the end of a term's range, so order is not kept there.
    nb::object indices;
    // Number of documents; positions run 0..n_docs-1.
    int32_t n_docs = 0;
    // Number of term ids handed out. It equals the vocabulary's size and indptr's length minus
    // one.
    int32_t n_terms = 0;
    // Set by fit and load, cleared by reset and text_clear. Update, delete and both searches test
    // it first.
    bool fitted = false;
    // Ids by position. An empty list means the index was built by fit alone: search then prints
    // positions as decimal strings, and the first later add fills in "0".."n-1".
    nb::object ids;
    // One Python set of int term ids per position. Update reads a document's old set from here to
    // take its old postings out.
    nb::object doc_terms;
    // Id -> position, the inverse of `ids`. Add, update and delete use it to find documents and to
    // refuse unknown or repeated ids.
    nb::object id_to_pos;
    // A set, so the tokeniser can test membership with PySet_Contains.
    nb::object stopwords;
    // Any object with a stemWords(list) method; its result is checked in stem_words.
    nb::object stemmer;
    // The two language arguments as given to __init__, kept only so `save` can write them to
    // config.json.
    nb::object stopwords_lang;
    nb::object stemmer_lang;
    nb::object logger;
    // Set while a write runs. Ids' __hash__/__eq__ and str subclasses' methods run
    // Python code in the middle of a write; a nested write from there would swap
    // the lists and arrays that the outer one still reads.
    bool writing = false;
};

// Guard taken by each write after its argument checks. The destructor clears the flag on every
// exit, including an exception. A nested write therefore fails with RuntimeError instead of
// swapping state under the outer one.
struct WriteScope {
    TextCore &s;
    explicit WriteScope(TextCore &core) : s(core) {
        if (s.writing)
            raise_format(PyExc_RuntimeError,
                         "The index is being changed by another call; a write must wait until that call returns.");
        // Set only after the check, so a refused nested call leaves the outer call's flag
        // standing.
        s.writing = true;
    }
    ~WriteScope() { s.writing = false; }
    // Not copyable: two guards would each clear the one flag.
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;
};

// ---- small helpers ----------------------------------------------------------------

[[noreturn]] void raise_expected(const char *expected, nb::handle got) {
    // The widths cap the type names and keep the message short whatever type arrived.
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
}

// Returns a borrowed pointer to the held list. Raises when the field was set to None (text_clear
// does this) or holds another type. PyList_Check also admits list subclasses.
PyObject *list_of(const nb::object &field, const char *what) {
    if (!field.is_valid() || !PyList_Check(field.ptr()))
        raise_format(PyExc_RuntimeError, "the index's %s list is missing", what);
    return field.ptr();
}

// Same check for a held dict; returns a borrowed pointer.
PyObject *dict_of(const nb::object &field, const char *what) {
    if (!field.is_valid() || !PyDict_Check(field.ptr()))
        raise_format(PyExc_RuntimeError, "the index's %s dict is missing", what);
    return field.ptr();
}

// np.empty leaves the contents unset, so every caller writes every element before the array is
// held.
nb::object new_int64_array(int64_t n) {
    nb::object np = G("np");
    return np.attr("empty")(nb::int_(n), "dtype"_a = np.attr("int64"));
}

// indptr and indices arrays from per-term lists, each list copied in its own order.
std::pair<nb::object, nb::object> build_csr(const Entries &entries) {
    // Example: entries [[0,2],[],[1]] give indptr [0,2,2,3] and indices [0,2,1]. The empty middle
    // term repeats its start offset.
    const int64_t n_terms = static_cast<int64_t>(entries.size());
    nb::object indptr = new_int64_array(n_terms + 1);
    int64_t total = 0;
    for (const auto &e : entries)
        total += static_cast<int64_t>(e.size());
    nb::object indices = new_int64_array(total);
    // Writable one-dimensional int64 views of the fresh arrays, filled through raw pointers.
    Buffer ip = Buffer::of<int64_t>(indptr, "int64_t", 1, true);
    Buffer ix = Buffer::of<int64_t>(indices, "int64_t", 1, true);
    int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    int64_t off = 0;
    p[0] = 0;
    for (int64_t t = 0; t < n_terms; ++t) {
        const auto &e = entries[static_cast<size_t>(t)];
        // An empty vector's data() may be null, and memcpy must not receive a null pointer even
        // for zero bytes.
        if (!e.empty())
            std::memcpy(x + off, e.data(), e.size() * sizeof(int64_t));
        off += static_cast<int64_t>(e.size());
        p[t + 1] = off;
    }
    return {indptr, indices};
}

// The held postings as per-term lists.
Entries extract_entries(const TextCore &s) {
    // Update calls this, and only a fitted index has arrays to split.
    if (!s.indices.is_valid() || s.indices.is_none() || !s.indptr.is_valid() || s.indptr.is_none())
        raise_format(PyExc_RuntimeError, "Cannot extract posting lists from an unfitted index.");
    Buffer ip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
    Buffer ix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
    const int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    // Only the length of indptr is checked here. Its offsets are trusted to lie within indices, as
    // build_csr, add and validate leave them.
    if (ip.size() != static_cast<int64_t>(s.n_terms) + 1)
        raise_format(PyExc_RuntimeError, "the index's postings do not match its term count");
    Entries out(static_cast<size_t>(s.n_terms));
    for (int64_t t = 0; t < s.n_terms; ++t)
        out[static_cast<size_t>(t)].assign(x + p[t], x + p[t + 1]);
    return out;
}

// The int term ids of one document's set, checked against the term count.
std::vector<int32_t> terms_of_set(nb::handle set, int32_t n_terms) {
    std::vector<int32_t> out;
    // Any iterable is walked. PyIter_Next returns null both at the end and on error, so the loop
    // is followed by an error test.
    nb::object it = nb::steal(PyObject_GetIter(set.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        // to_int32 raises for non-integers or values outside int32. The range test then rejects
        // ids beyond the held term count.
        const int32_t t = korvex::to_int32(o);
        if (t < 0 || t >= n_terms)
            raise_format(PyExc_RuntimeError, "a document's term set names term %d of %d", t, n_terms);
        out.push_back(t);
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    return out;
}

// Term-id ints shared by the sets of one build, so a corpus of many documents
// does not allocate one int object per (document, term) pair.
struct IntCache {
    std::vector<nb::object> ints;
    PyObject *get(int32_t t) {
        if (static_cast<size_t>(t) >= ints.size())
            ints.resize(static_cast<size_t>(t) + 1);
        nb::object &slot = ints[static_cast<size_t>(t)];
        if (!slot.is_valid())
            slot = nb::int_(t);
        return slot.ptr();
    }
};

// Without a cache, each call builds fresh int objects. Update uses this form for its few replaced
// sets.
nb::object py_set_of(const std::vector<int32_t> &terms, IntCache *cache = nullptr) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.is_valid())
        korvex::raise_current();
    for (int32_t t : terms) {
        nb::object own;
        PyObject *v;
        if (cache) {
            v = cache->get(t);
        } else {
            own = nb::int_(t);
            v = own.ptr();
        }
        if (PySet_Add(s.ptr(), v) != 0)
            korvex::raise_current();
    }
    return s;
}

// Lower-cased \w+ tokens of `text` without stop words. `text.lower` is looked up
// on the object, so a str subclass's own method runs (and None fails there).
nb::object kept_tokens(nb::handle text, nb::handle stopwords) {
    // Tokens keep their order and their repeats. Stop words are tested after lower-casing, so the
    // stop list must hold lower-case words to match.
    nb::object lowered = text.attr("lower")();
    nb::object found = G("_TOKEN_RE").attr("findall")(lowered);
    nb::object kept = nb::steal(PyList_New(0));
    nb::object it = nb::steal(PyObject_GetIter(found.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object tok = nb::steal(item);
        // Returns -1 on error, for example when a token's hash fails. That error is raised rather
        // than treated as "not a stop word".
        const int r = PySet_Contains(stopwords.ptr(), tok.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r && PyList_Append(kept.ptr(), tok.ptr()) != 0)
            korvex::raise_current();
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    return kept;
}

// stemWords(tokens), which must give a list of str.
nb::object stem_words(nb::handle stemmer, nb::handle tokens) {
    // Both fit and process_doc pair stems[i] with tokens[i] by index. The exact-list, exact-str
    // and equal-length checks guarantee that pairing, and guarantee that stems can be dict keys.
    nb::object stems = stemmer.attr("stemWords")(tokens);
    // Same message Python gives when iterating None, so the failure reads as if the result had
    // been iterated.
    if (stems.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    if (!PyList_CheckExact(stems.ptr()))
        raise_expected("list", stems);
    const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(stems.ptr(), i)))
            raise_expected("str", PyList_GET_ITEM(stems.ptr(), i));
    // Length is checked after the element types, so a wrong-typed element is reported first.
    if (n != PyList_GET_SIZE(tokens.ptr()))
        raise_format(PyExc_ValueError, "stemWords returned %zd stems for %zd words", n, PyList_GET_SIZE(tokens.ptr()));
    return stems;
}

// New stems of a write in progress: ids handed out after the held ones, added to
// the vocabulary only when the whole write has succeeded.
struct PendingTerms {
    // Insertion order matters: commit_pending walks it, and ids were handed out in the same order.
    nb::object stems = nb::steal(PyDict_New());  // stem -> id, in the order handed out
    // Set by the caller to the held n_terms, so new ids continue the held numbering.
    int64_t next_id = 0;
};

// The term ids of one text: lower-case, \w+, stop words dropped, each distinct
// token once, stemmed; unseen stems take the next ids through `pending`.
std::vector<int32_t> process_doc(const TextCore &s, nb::handle text, PendingTerms &pending) {
    // Tokenising and stemming run first and may run user code. The vocabulary type check after
    // them still precedes any use of the dict.
    nb::object kept = kept_tokens(text, s.stopwords);
    // Distinct tokens in order of first appearance.
    nb::object distinct = nb::steal(PyList_New(0));
    {
        nb::object seen = nb::steal(PySet_New(nullptr));
        const Py_ssize_t n = PyList_GET_SIZE(kept.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *tok = PyList_GET_ITEM(kept.ptr(), i);
            const int r = PySet_Contains(seen.ptr(), tok);
            if (r < 0)
                korvex::raise_current();
            if (r)
                continue;
            if (PySet_Add(seen.ptr(), tok) != 0 || PyList_Append(distinct.ptr(), tok) != 0)
                korvex::raise_current();
        }
    }
    nb::object stems = stem_words(s.stemmer, distinct);
    // Before any fit, vocab is None, so a write on an unfitted index fails here and not inside the
    // dict calls.
    if (!s.vocab.is_valid() || !PyDict_Check(s.vocab.ptr()))
        raise_format(PyExc_RuntimeError, "Cannot tokenize before the index is fitted.");
    std::vector<int32_t> terms;
    const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *stem = PyList_GET_ITEM(stems.ptr(), i);
        // Held stems win. Only a stem found in neither the vocabulary nor the pending dict takes a
        // new id.
        PyObject *v = PyDict_GetItemWithError(s.vocab.ptr(), stem);
        if (!v && PyErr_Occurred())
            korvex::raise_current();
        if (!v) {
            v = PyDict_GetItemWithError(pending.stems.ptr(), stem);
            if (!v && PyErr_Occurred())
                korvex::raise_current();
        }
        int32_t t;
        if (v) {
            t = korvex::to_int32(v);
        } else {
            // Term ids are int32 in the sets and in the kernel, so the next id may not pass
            // INT32_MAX.
            if (pending.next_id > INT32_MAX)
                raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
            t = static_cast<int32_t>(pending.next_id++);
            nb::object id = nb::int_(t);
            if (PyDict_SetItem(pending.stems.ptr(), stem, id.ptr()) != 0)
                korvex::raise_current();
        }
        // Two distinct tokens can share a stem and so a term id. The linear search keeps each id
        // once per document, in first-seen order.
        if (std::find(terms.begin(), terms.end(), t) == terms.end())
            terms.push_back(t);
    }
    return terms;
}

// Adds the pending stems to the vocabulary (done once a write cannot fail any more).
void commit_pending(TextCore &s, const PendingTerms &pending) {
    // Ids were handed out as held n_terms, +1, ... in insertion order. After the copy the
    // vocabulary again has exactly n_terms entries numbered 0..n_terms-1.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(pending.stems.ptr(), &pos, &key, &value))
        if (PyDict_SetItem(s.vocab.ptr(), key, value) != 0)
            korvex::raise_current();
    s.n_terms = static_cast<int32_t>(pending.next_id);
}

// "0", "1", ... for n positions, and the dict mapping each to its position.
std::pair<nb::object, nb::object> default_ids(int64_t n) {
    // Example: n = 3 gives ["0","1","2"] and {"0":0, "1":1, "2":2}, the same strings that search
    // prints when no ids are held.
    nb::object ids = nb::steal(PyList_New(0));
    nb::object map = nb::steal(PyDict_New());
    for (int64_t p = 0; p < n; ++p) {
        nb::object key = nb::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(p)));
        nb::object val = nb::int_(p);
        if (!key.is_valid() || PyList_Append(ids.ptr(), key.ptr()) != 0 ||
            PyDict_SetItem(map.ptr(), key.ptr(), val.ptr()) != 0)
            korvex::raise_current();
    }
    return {ids, map};
}

// id -> position over `ids`, later places winning.
nb::object positions_of(nb::handle ids) {
    // Example: ["a","b","a"] gives {"a":2, "b":1}. The argument must be a list, since its size is
    // read without a check. Unhashable ids raise TypeError here.
    nb::object map = nb::steal(PyDict_New());
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object val = nb::int_(p);
        if (PyDict_SetItem(map.ptr(), PyList_GET_ITEM(ids.ptr(), p), val.ptr()) != 0)
            korvex::raise_current();
    }
    return map;
}

// Returns the index to its unfitted state. The stop words, stemmer, languages and logger are kept,
// and the next add takes its first-add path again.
void reset(TextCore &s) {
    s.vocab = nb::none();
    s.indptr = nb::none();
    s.indices = nb::none();
    s.doc_terms = nb::steal(PyList_New(0));
    s.ids = nb::steal(PyList_New(0));
    s.id_to_pos = nb::steal(PyDict_New());
    s.n_docs = 0;
    s.n_terms = 0;
    s.fitted = false;
}

// An id found present a moment ago and missing now: its __eq__/__hash__ answer
// differently from one call to the next.
[[noreturn]] void missing_id(nb::handle id) {
    // If the failed lookup already set an exception (an __eq__ that raised), that one propagates.
    // Otherwise a KeyError names the id.
    if (!PyErr_Occurred())
        PyErr_SetObject(PyExc_KeyError, id.ptr());
    throw nb::python_error();
}

int64_t checked_position(nb::handle value, int32_t n_docs) {
    // Positions from id_to_pos index doc_terms and the per-document vectors of delete, so anything
    // outside 0..n_docs-1 is refused before such use.
    const int32_t p = korvex::to_int32(value);
    if (p < 0 || p >= n_docs)
        raise_format(PyExc_RuntimeError, "id_to_pos maps an id to position %d of %d documents", p, n_docs);
    return p;
}

// ---- constructor ------------------------------------------------------------------

void init(TextCore *self, nb::args args, nb::kwargs kwargs) {
    // No argument is required; a missing language defaults to "english". The stop words, stemmer
    // and logger are all made before the placement new, so a failure in any of them leaves no
    // half-built core.
    nb::handle a[2];
    korvex::bind_call("__init__", {"stopwords_lang", "stemmer_lang"}, 0, args, kwargs, a);
    nb::object stop_lang = a[0].is_valid() ? nb::borrow(a[0]) : nb::str("english");
    nb::object stem_lang = a[1].is_valid() ? nb::borrow(a[1]) : nb::str("english");
    korvex::check_str_arg(stop_lang, "stopwords_lang");
    korvex::check_str_arg(stem_lang, "stemmer_lang");
    nb::object words = G("load_stopwords")(stop_lang);
    // Any iterable that load_stopwords returns is copied into a set, which is the form kept_tokens
    // needs.
    nb::object stopwords = nb::steal(PySet_New(words.ptr()));
    if (!stopwords.is_valid())
        korvex::raise_current();
    nb::object stemmer = G("Stemmer").attr("Stemmer")(stem_lang);
    nb::object logger = G("logging").attr("getLogger")(MODULE_NAME);
    // Constructs the core in the instance's own storage, then moves the prepared objects in.
    TextCore *s = new (self) TextCore();
    s->stopwords_lang = std::move(stop_lang);
    s->stemmer_lang = std::move(stem_lang);
    s->stopwords = std::move(stopwords);
    s->stemmer = std::move(stemmer);
    s->vocab = nb::none();
    s->indptr = nb::none();
    s->indices = nb::none();
    s->ids = nb::steal(PyList_New(0));
    s->doc_terms = nb::steal(PyList_New(0));
    s->id_to_pos = nb::steal(PyDict_New());
    s->logger = std::move(logger);
}

// ---- fit --------------------------------------------------------------------------

void fit_impl(TextCore &s, nb::handle corpus) {
    // Gives the same message len(None) would.
    if (corpus.is_none())
        raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()");
    // A snapshot: the texts' own methods run while we walk them.
    nb::object docs = nb::steal(PySequence_Tuple(corpus.ptr()));
    if (!docs.is_valid())
        korvex::raise_current();
    const Py_ssize_t n_docs = PyTuple_GET_SIZE(docs.ptr());
    // Positions are int32 in the state and in the kernel.
    if (n_docs > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");

    // Raw numbers: distinct tokens of the corpus in order of first appearance.
    nb::object raw_of = nb::steal(PyDict_New());
    nb::object raw_tokens = nb::steal(PyList_New(0));
    std::vector<std::vector<int32_t>> doc_raws(static_cast<size_t>(n_docs));
    std::vector<int64_t> raw_last_doc;
    for (Py_ssize_t p = 0; p < n_docs; ++p) {
        nb::object kept = kept_tokens(PyTuple_GET_ITEM(docs.ptr(), p), s.stopwords);
        const Py_ssize_t n = PyList_GET_SIZE(kept.ptr());
        auto &mine = doc_raws[static_cast<size_t>(p)];
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *tok = PyList_GET_ITEM(kept.ptr(), i);
            PyObject *v = PyDict_GetItemWithError(raw_of.ptr(), tok);
            if (!v && PyErr_Occurred())
                korvex::raise_current();
            int64_t raw;
            if (v) {
                // The value is one of the ints created a few lines below, so the conversion cannot
                // fail.
                raw = PyLong_AsLongLong(v);
            } else {
                raw = static_cast<int64_t>(raw_last_doc.size());
                if (raw > INT32_MAX)
                    raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
                nb::object num = nb::int_(raw);
                if (PyDict_SetItem(raw_of.ptr(), tok, num.ptr()) != 0 || PyList_Append(raw_tokens.ptr(), tok) != 0)
                    korvex::raise_current();
                raw_last_doc.push_back(-1);
            }
            // A token repeated within one document is listed once.
            if (raw_last_doc[static_cast<size_t>(raw)] == p)
                continue;
            raw_last_doc[static_cast<size_t>(raw)] = p;
            mine.push_back(static_cast<int32_t>(raw));
        }
    }

    // One stemWords call over every distinct token of the corpus.
    nb::object stems = stem_words(s.stemmer, raw_tokens);
    nb::object vocab = nb::steal(PyDict_New());
    std::vector<int32_t> raw_term(raw_last_doc.size());
    for (size_t r = 0; r < raw_term.size(); ++r) {
        PyObject *stem = PyList_GET_ITEM(stems.ptr(), static_cast<Py_ssize_t>(r));
        // Stems take term ids in order of first appearance. Raw tokens that share a stem map to
        // one term through raw_term.
        PyObject *v = PyDict_GetItemWithError(vocab.ptr(), stem);
        if (!v && PyErr_Occurred())
            korvex::raise_current();
        if (v) {
            raw_term[r] = static_cast<int32_t>(PyLong_AsLong(v));
        } else {
            const Py_ssize_t id = PyDict_GET_SIZE(vocab.ptr());
            nb::object num = nb::int_(id);
            if (PyDict_SetItem(vocab.ptr(), stem, num.ptr()) != 0)
                korvex::raise_current();
            raw_term[r] = static_cast<int32_t>(id);
        }
    }
    // The vocabulary's size is the term count, since each new stem took id = current size.
    const int32_t n_terms = static_cast<int32_t>(PyDict_GET_SIZE(vocab.ptr()));

    // Documents are visited in increasing p, so each term's list is ascending. term_last_doc keeps
    // one entry per document when two raw tokens of that document share a term.
    Entries postings(static_cast<size_t>(n_terms));
    nb::object doc_terms = nb::steal(PyList_New(0));
    IntCache ints;
    std::vector<int64_t> term_last_doc(static_cast<size_t>(n_terms), -1);
    std::vector<int32_t> terms;
    for (Py_ssize_t p = 0; p < n_docs; ++p) {
        terms.clear();
        for (int32_t r : doc_raws[static_cast<size_t>(p)]) {
            const int32_t t = raw_term[static_cast<size_t>(r)];
            if (term_last_doc[static_cast<size_t>(t)] == p)
                continue;
            term_last_doc[static_cast<size_t>(t)] = p;
            postings[static_cast<size_t>(t)].push_back(p);
            terms.push_back(t);
        }
        // The cache shares one int object per term id across all documents of the corpus.
        nb::object set = py_set_of(terms, &ints);
        if (PyList_Append(doc_terms.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }
    auto csr = build_csr(postings);

    // A corpus of another size than the ids held would leave ids pointing at the
    // wrong documents (or past the end): the held ids give way to default ones.
    std::pair<nb::object, nb::object> fresh_ids;
    // Held ids survive only if their count equals the new corpus size. Otherwise non-empty ids are
    // replaced by "0".."n-1"; an empty list stays empty. Example: 3 held ids and a 5-text refit
    // give ids "0".."4".
    const Py_ssize_t held = PyList_Size(list_of(s.ids, "ids"));
    const bool reset_ids = held != 0 && held != n_docs;
    if (reset_ids)
        fresh_ids = default_ids(n_docs);

    // Everything that can fail ran above, so the fields are swapped in together. The log call
    // comes only after the swap.
    s.vocab = vocab;
    s.doc_terms = doc_terms;
    s.n_terms = n_terms;
    s.n_docs = static_cast<int32_t>(n_docs);
    s.fitted = true;
    s.indptr = csr.first;
    s.indices = csr.second;
    if (reset_ids) {
        s.ids = fresh_ids.first;
        s.id_to_pos = fresh_ids.second;
    }
    s.logger.attr("info")("_TextCore.fit \xe2\x80\x94 %d docs, %d terms", s.n_docs, s.n_terms);
}

// `corpus` is required. `parallel` is only tested for truth, so one whose truth test raises fails
// the call; its value does not change the build.
void fit(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    korvex::bind_call("fit", {"corpus", "parallel"}, 1, args, kwargs, a);
    korvex::check_list_arg(a[0], "corpus");
    if (a[1].is_valid())
        korvex::truthy(a[1]);
    // Taken after the argument checks, so a refused nested fit reports the write conflict and not
    // an argument error.
    WriteScope scope(s);
    fit_impl(s, a[0]);
}

// ---- add --------------------------------------------------------------------------

void add(TextCore &s, nb::args args, nb::kwargs kwargs) {
    // Both ids and texts are required. `parallel` is handled as in fit.
    nb::handle a[3];
    korvex::bind_call("add", {"ids", "texts", "parallel"}, 2, args, kwargs, a);
    nb::handle ids = a[0], texts = a[1];
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (a[2].is_valid())
        korvex::truthy(a[2]);
    // Gives the same TypeError as len(None).
    if (ids.is_none() || texts.is_none())
        raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()");
    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr()), n_texts = PyList_GET_SIZE(texts.ptr());
    if (n_ids != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n_ids, n_texts);

    // First add: the ids and map are installed before calling `fit` through the Python object, so
    // a subclass's fit runs. That fit keeps them because their count equals the number of texts.
    // No guard is taken here, since fit takes its own and would otherwise see this one. A failing
    // fit restores the previous ids and map.
    if (!s.fitted) {
        // The first add records the ids and builds through `fit` (an override runs).
        nb::object new_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_ids));
        nb::object new_map = positions_of(new_ids);
        nb::object old_ids = s.ids, old_map = s.id_to_pos;
        s.ids = new_ids;
        s.id_to_pos = new_map;
        try {
            korvex::self_of(s).attr("fit")(nb::borrow(texts), false);
        } catch (...) {
            s.ids = old_ids;
            s.id_to_pos = old_map;
            throw;
        }
        return;
    }

    // From here on the index is fitted, and every change below follows the checks and the
    // tokenising.
    WriteScope scope(s);
    // An index built by fit alone names its documents "0".."n-1" from now on.
    PyObject *held_ids = list_of(s.ids, "ids");
    if (PyList_GET_SIZE(held_ids) == 0) {
        auto d = default_ids(s.n_docs);
        s.ids = d.first;
        s.id_to_pos = d.second;
        held_ids = s.ids.ptr();
    }
    // All ids already held are collected first, so one ValueError lists every one of them.
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    nb::object present = nb::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *id = PyList_GET_ITEM(ids.ptr(), i);
        const int r = PyDict_Contains(map, id);
        if (r < 0)
            korvex::raise_current();
        if (r && PyList_Append(present.ptr(), id) != 0)
            korvex::raise_current();
    }
    if (PyList_GET_SIZE(present.ptr()) != 0) {
        nb::str text = nb::repr(present);
        raise_format(PyExc_ValueError, "IDs already in index: %U. Use update() to replace.", text.ptr());
    }
    // The new positions base..base+n_ids-1 must stay within int32.
    if (static_cast<int64_t>(s.n_docs) + n_ids > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");

    // Tokenise every text before anything changes.
    nb::object batch_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_ids));
    nb::object batch_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, n_ids));
    PendingTerms pending;
    pending.next_id = s.n_terms;
    std::vector<std::vector<int32_t>> doc_terms(static_cast<size_t>(n_ids));
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *text = PyList_GET_ITEM(batch_texts.ptr(), i);
        // Only exact str or None pass. None reaches kept_tokens, where its missing `lower` raises.
        if (text != Py_None && !PyUnicode_CheckExact(text))
            raise_expected("str", text);
        // One `pending` serves the whole batch, so a new stem in several texts gets a single id.
        doc_terms[static_cast<size_t>(i)] = process_doc(s, text, pending);
    }
    // The term sets are built before the commit, since building them can fail.
    nb::object sets = nb::steal(PyList_New(0));
    IntCache ints;
    for (const auto &terms : doc_terms) {
        nb::object set = py_set_of(terms, &ints);
        if (PyList_Append(sets.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }

    // New postings: the held ranges, then the new positions (all larger) in order.
    const int64_t old_terms = s.n_terms, new_terms = pending.next_id, base = s.n_docs;
    // extra[t] counts the new documents holding term t, which sizes each term's new range.
    std::vector<int64_t> extra(static_cast<size_t>(new_terms), 0);
    for (const auto &terms : doc_terms)
        for (int32_t t : terms)
            ++extra[static_cast<size_t>(t)];
    nb::object indptr, indices;
    {
        Buffer oip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
        Buffer oix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
        // The held offsets must match the term count before they are read as ranges.
        if (oip.size() != old_terms + 1)
            raise_format(PyExc_RuntimeError, "the index's postings do not match its term count");
        const int64_t *op = oip.data<int64_t>(), *ox = oix.data<int64_t>();
        int64_t total = oix.size();
        for (int64_t e : extra)
            total += e;
        indptr = new_int64_array(new_terms + 1);
        indices = new_int64_array(total);
        Buffer nip = Buffer::of<int64_t>(indptr, "int64_t", 1, true);
        Buffer nix = Buffer::of<int64_t>(indices, "int64_t", 1, true);
        int64_t *np_ = nip.data<int64_t>(), *nx = nix.data<int64_t>();
        np_[0] = 0;
        // Each term's range grows by extra[t], and its held postings are copied to the start.
        // Example: old indptr [0,2,3], new_terms 3, one new doc holding terms 1 and 2 gives extra
        // [0,1,1] and new indptr [0,2,4,5].
        for (int64_t t = 0; t < new_terms; ++t) {
            const int64_t held = t < old_terms ? op[t + 1] - op[t] : 0;
            np_[t + 1] = np_[t] + held + extra[static_cast<size_t>(t)];
            if (held)
                std::memcpy(nx + np_[t], ox + op[t], static_cast<size_t>(held) * sizeof(int64_t));
        }
        // fill[t] is the first free slot of term t after its held postings.
        std::vector<int64_t> fill(static_cast<size_t>(new_terms));
        for (int64_t t = 0; t < new_terms; ++t)
            fill[static_cast<size_t>(t)] = np_[t] + (t < old_terms ? op[t + 1] - op[t] : 0);
        // New documents in batch order take positions base+i, so each term's range stays
        // ascending.
        for (Py_ssize_t i = 0; i < n_ids; ++i)
            for (int32_t t : doc_terms[static_cast<size_t>(i)])
                nx[fill[static_cast<size_t>(t)]++] = base + i;
    }

    // Commit.
    commit_pending(s, pending);
    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *id = PyList_GET_ITEM(batch_ids.ptr(), i);
        nb::object pos = nb::int_(base + i);
        if (PyList_Append(held_terms, PyList_GET_ITEM(sets.ptr(), i)) != 0 || PyList_Append(held_ids, id) != 0 ||
            PyDict_SetItem(map, id, pos.ptr()) != 0)
            korvex::raise_current();
    }
    // The arrays and count change last, after the lists they describe have grown.
    s.indptr = indptr;
    s.indices = indices;
    s.n_docs = static_cast<int32_t>(base + n_ids);
}

// ---- update and delete ------------------------------------------------------------

void update(TextCore &s, nb::args args, nb::kwargs kwargs) {
    // Both ids and texts are required; each pair replaces one held document's text in place.
    nb::handle a[2];
    korvex::bind_call("update", {"ids", "texts"}, 2, args, kwargs, a);
    nb::handle ids = a[0], texts = a[1];
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    // Raises before the write guard is taken.
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call add() before update().");
    WriteScope scope(s);
    if (ids.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    // A copy of the ids, for the same reason as in add.
    nb::object batch_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, PyList_GET_SIZE(ids.ptr())));
    const Py_ssize_t n_ids = PyList_GET_SIZE(batch_ids.ptr());
    // Every unknown id is gathered, so one KeyError lists them all before any text is read.
    nb::object missing = nb::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *id = PyList_GET_ITEM(batch_ids.ptr(), i);
        const int r = PyDict_Contains(map, id);
        if (r < 0)
            korvex::raise_current();
        if (!r && PyList_Append(missing.ptr(), id) != 0)
            korvex::raise_current();
    }
    if (PyList_GET_SIZE(missing.ptr()) != 0) {
        nb::str text = nb::repr(missing);
        nb::object msg = nb::steal(PyUnicode_FromFormat("IDs not in index: %U", text.ptr()));
        PyErr_SetObject(PyExc_KeyError, msg.ptr());
        throw nb::python_error();
    }
    if (texts.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    // A copy of the texts, for the same reason.
    nb::object batch_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, PyList_GET_SIZE(texts.ptr())));
    // Pairs are formed up to the shorter list. Ids or texts past that length are not applied,
    // though every id has already been checked above.
    const Py_ssize_t n_pairs = std::min(n_ids, PyList_GET_SIZE(batch_texts.ptr()));

    // Tokenise every replacement text before anything changes.
    PendingTerms pending;
    pending.next_id = s.n_terms;
    std::vector<int64_t> pos(static_cast<size_t>(n_pairs));
    std::vector<std::vector<int32_t>> new_terms(static_cast<size_t>(n_pairs));
    for (Py_ssize_t i = 0; i < n_pairs; ++i) {
        PyObject *id = PyList_GET_ITEM(batch_ids.ptr(), i);
        // The id was found a moment ago. A miss now means its hash or equality changed between
        // calls, and missing_id reports it.
        PyObject *p = PyDict_GetItemWithError(map, id);
        if (!p)
            missing_id(id);
        pos[static_cast<size_t>(i)] = checked_position(p, s.n_docs);
        PyObject *text = PyList_GET_ITEM(batch_texts.ptr(), i);
        if (text != Py_None && !PyUnicode_CheckExact(text))
            raise_expected("str", text);
        // One `pending` serves the whole batch, as in add.
        new_terms[static_cast<size_t>(i)] = process_doc(s, text, pending);
    }
    // With no pairs, nothing has changed; the pending stems are dropped.
    if (n_pairs == 0)
        return;

    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    // terms_now indexes this list by position, so its length must match n_docs.
    if (PyList_GET_SIZE(held_terms) != s.n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd term sets for %d documents", PyList_GET_SIZE(held_terms),
                     s.n_docs);
    Entries entries = extract_entries(s);
    // Room for the pending term ids, whose lists start empty.
    entries.resize(static_cast<size_t>(pending.next_id));
    // Term sets as they stand while the pairs are applied in order (an id given
    // twice ends with its last text).
    std::vector<std::pair<int64_t, std::vector<int32_t>>> current;
    // Returns a position's newest term set: the last replacement applied in this batch, else the
    // held set. Example: ids ["a","a"] with texts T1, T2 make pair 1 remove T1's terms, not the
    // held ones, so the postings end with T2's.
    auto terms_now = [&](int64_t p) -> std::vector<int32_t> {
        for (auto it = current.rbegin(); it != current.rend(); ++it)
            if (it->first == p)
                return it->second;
        // Held sets name only the old term ids, hence the range check against s.n_terms.
        return terms_of_set(PyList_GET_ITEM(held_terms, static_cast<Py_ssize_t>(p)), s.n_terms);
    };
    for (Py_ssize_t i = 0; i < n_pairs; ++i) {
        const int64_t p = pos[static_cast<size_t>(i)];
        for (int32_t t : terms_now(p)) {
            auto &e = entries[static_cast<size_t>(t)];
            // Each term lists a position at most once, so removing the first match removes it.
            auto hit = std::find(e.begin(), e.end(), p);
            if (hit != e.end())
                e.erase(hit);
        }
        for (int32_t t : new_terms[static_cast<size_t>(i)])
            entries[static_cast<size_t>(t)].push_back(p);
        current.emplace_back(p, new_terms[static_cast<size_t>(i)]);
    }
    auto csr = build_csr(entries);
    std::vector<nb::object> sets;
    // One fresh set per applied pair, built before the commit.
    for (const auto &c : current)
        sets.push_back(py_set_of(c.second));

    // Pending stems first, as in add. Pairs are written in order, so a position given twice ends
    // with its last set. PyList_SetItem steals a reference, hence the release.
    commit_pending(s, pending);
    for (size_t i = 0; i < current.size(); ++i) {
        PyObject *set = sets[i].release().ptr();
        if (PyList_SetItem(held_terms, static_cast<Py_ssize_t>(current[i].first), set) != 0)
            korvex::raise_current();
    }
    // The rebuilt arrays replace the held ones last.
    s.indptr = csr.first;
    s.indices = csr.second;
}

// `ids` is required; the ids are treated as a set, so repeats collapse.
void delete_ids(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[1];
    korvex::bind_call("delete", {"ids"}, 1, args, kwargs, a);
    nb::handle ids = a[0];
    korvex::check_list_arg(ids, "ids");
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call add() before delete().");
    WriteScope scope(s);
    // The renumbering below reads both arrays.
    if (!s.indices.is_valid() || s.indices.is_none() || !s.indptr.is_valid() || s.indptr.is_none())
        raise_format(PyExc_RuntimeError, "%s", "Index state is inconsistent \xe2\x80\x94 missing CSR arrays.");
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    // Hashing every id here also raises TypeError for an unhashable one.
    nb::object given = nb::steal(PySet_New(ids.ptr()));
    if (!given.is_valid())
        korvex::raise_current();
    // The named ids minus all held ids, computed as set difference on a set of the map's keys.
    nb::object missing = nb::steal(PyNumber_Subtract(given.ptr(), nb::object(nb::steal(PySet_New(map))).ptr()));
    if (!missing.is_valid())
        korvex::raise_current();
    if (PySet_GET_SIZE(missing.ptr()) != 0) {
        nb::str text = nb::repr(missing);
        nb::object msg = nb::steal(PyUnicode_FromFormat("IDs not in index: %U", text.ptr()));
        PyErr_SetObject(PyExc_KeyError, msg.ptr());
        throw nb::python_error();
    }
    // Nothing named, nothing deleted (an empty list never empties the index).
    if (PySet_GET_SIZE(given.ptr()) == 0)
        return;
    // Naming as many held ids as there are documents empties the index through `reset`. That also
    // drops the vocabulary, so the next add starts from scratch.
    if (PySet_GET_SIZE(given.ptr()) == s.n_docs) {
        reset(s);
        return;
    }

    const int32_t n_docs = s.n_docs;
    PyObject *held_ids = list_of(s.ids, "ids");
    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    // ids, doc_terms and positions must line up before survivors are copied by position.
    if (PyList_GET_SIZE(held_ids) != n_docs || PyList_GET_SIZE(held_terms) != n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd ids and %zd term sets for %d documents",
                     PyList_GET_SIZE(held_ids), PyList_GET_SIZE(held_terms), n_docs);
    // gone[p] = 1 for each deleted position.
    std::vector<uint8_t> gone(static_cast<size_t>(n_docs), 0);
    {
        nb::object it = nb::steal(PyObject_GetIter(given.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object id = nb::steal(item);
            PyObject *p = PyDict_GetItemWithError(map, id.ptr());
            if (!p)
                missing_id(id);
            gone[static_cast<size_t>(checked_position(p, n_docs))] = 1;
        }
        if (PyErr_Occurred())
            korvex::raise_current();
    }
    // The ids' __eq__ ran Python code, which may have changed the held id list
    // in place (the `ids` property hands it out).
    if (PyList_GET_SIZE(held_ids) != n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd ids for %d documents (was the list changed from outside?)",
                     PyList_GET_SIZE(held_ids), n_docs);
    // Survivors close up in their old order. Example: n_docs 4, positions 1 deleted gives new_pos
    // [0,-1,1,2].
    std::vector<int64_t> new_pos(static_cast<size_t>(n_docs), -1);
    nb::object new_ids = nb::steal(PyList_New(0));
    nb::object new_terms = nb::steal(PyList_New(0));
    int64_t next = 0;
    for (int64_t i = 0; i < n_docs; ++i) {
        if (gone[static_cast<size_t>(i)])
            continue;
        new_pos[static_cast<size_t>(i)] = next++;
        if (PyList_Append(new_ids.ptr(), PyList_GET_ITEM(held_ids, i)) != 0 ||
            PyList_Append(new_terms.ptr(), PyList_GET_ITEM(held_terms, i)) != 0)
            korvex::raise_current();
    }
    // A fresh map over the survivors' ids in their new positions.
    nb::object new_map = positions_of(new_ids);

    // Survivors of every range, in stored order, renumbered.
    nb::object indptr, indices;
    {
        Buffer oip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
        Buffer oix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
        const int64_t *op = oip.data<int64_t>(), *ox = oix.data<int64_t>();
        // Terms are not dropped: a term whose documents were all deleted keeps its vocabulary id
        // with an empty range.
        const int64_t n_terms = oip.size() - 1;
        int64_t kept = 0;
        // Counting first sizes the new indices array exactly. Out-of-range entries are left out
        // here and below alike.
        for (int64_t j = 0; j < oix.size(); ++j)
            kept += ox[j] >= 0 && ox[j] < n_docs && !gone[static_cast<size_t>(ox[j])];
        indptr = new_int64_array(n_terms + 1);
        indices = new_int64_array(kept);
        Buffer nip = Buffer::of<int64_t>(indptr, "int64_t", 1, true);
        Buffer nix = Buffer::of<int64_t>(indices, "int64_t", 1, true);
        int64_t *np_ = nip.data<int64_t>(), *nx = nix.data<int64_t>();
        int64_t w = 0;
        np_[0] = 0;
        // Each term's survivors keep their stored order and take their new positions.
        for (int64_t t = 0; t < n_terms; ++t) {
            for (int64_t j = op[t]; j < op[t + 1]; ++j) {
                const int64_t d = ox[j];
                if (d >= 0 && d < n_docs && !gone[static_cast<size_t>(d)])
                    nx[w++] = new_pos[static_cast<size_t>(d)];
            }
            np_[t + 1] = w;
        }
    }
    // All rebuilt objects are swapped in together once nothing can fail.
    s.ids = new_ids;
    s.id_to_pos = new_map;
    s.doc_terms = new_terms;
    s.indptr = indptr;
    s.indices = indices;
    s.n_docs = static_cast<int32_t>(next);
}

// ---- queries ----------------------------------------------------------------------

// A query's stems in text order, repeats kept.
nb::object process_query(nb::handle text, nb::handle stopwords, nb::handle stemmer) {
    // Calls str.lower(None) for its TypeError. The result is discarded; the call is made only to
    // raise.
    if (text.is_none()) {
        // str.lower(None): the interpreter's own TypeError.
        nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("lower")(text);
    }
    if (!PyUnicode_CheckExact(text.ptr()))
        raise_expected("str", text);
    nb::object kept = kept_tokens(text, stopwords);
    // Only the list type of the result is checked here, not its elements or length.
    nb::object stems = stemmer.attr("stemWords")(kept);
    if (!PyList_CheckExact(stems.ptr()))
        raise_expected("list", stems);
    return stems;
}

// The no-hit result shape (n, k): positions -1 and scores 0.0 in every slot, as the kernel reports
// empty slots.
nb::object empty_result(int64_t n, int32_t k) {
    nb::object np = G("np");
    nb::object shape = nb::make_tuple(nb::int_(n), nb::int_(k));
    nb::object ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("zeros")(shape, "dtype"_a = np.attr("float64"));
    return nb::make_tuple(ids, scores);
}

// One str becomes a one-query batch. Anything else is iterated as queries. The stems of all
// queries go into one flat list; query i owns tokens_flat[offsets[i]:offsets[i+1]]. Example: stems
// [a,b] and [c] give tokens_flat [a,b,c] and offsets [0,2,3].
nb::object search_raw_impl(TextCore &s, nb::handle queries, int32_t k, bool parallel, nb::handle candidates) {
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call fit() before search().");
    nb::object batch;
    if (PyUnicode_Check(queries.ptr())) {
        batch = nb::steal(PyList_New(1));
        Py_INCREF(queries.ptr());
        PyList_SET_ITEM(batch.ptr(), 0, queries.ptr());
    } else {
        batch = nb::borrow(queries);
    }
    nb::object tokens_flat = nb::steal(PyList_New(0));
    std::vector<int64_t> offsets{0};
    nb::object it = nb::steal(PyObject_GetIter(batch.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object q = nb::steal(item);
        nb::object stems = process_query(q, s.stopwords, s.stemmer);
        const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_Append(tokens_flat.ptr(), PyList_GET_ITEM(stems.ptr(), i)) != 0)
                korvex::raise_current();
        offsets.push_back(offsets.back() + n);
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
    // The query count must fit the int32 the result shape uses.
    if (n > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    // No query kept any stem, so the kernel is skipped and every slot is empty.
    if (offsets.back() == 0)
        return empty_result(n, k);

    // The offsets are copied into an int64 array for the kernel.
    nb::object query_offsets = new_int64_array(n + 1);
    {
        Buffer b = Buffer::of<int64_t>(query_offsets, "int64_t", 1, true);
        std::memcpy(b.data<int64_t>(), offsets.data(), offsets.size() * sizeof(int64_t));
    }
    // The kernel receives the stems, the vocabulary to turn them into term ids, and the held CSR
    // arrays.
    nb::object result = G("batch_hash_search")(tokens_flat, query_offsets, s.vocab, s.indptr, s.indices, s.n_docs,
                                                k, nb::bool_(parallel), candidates);
    // Only an exact tuple is passed back to callers.
    if (!PyTuple_CheckExact(result.ptr()))
        raise_expected("tuple", result);
    return result;
}

// `queries` and `k` are required. `parallel` defaults to true, unlike in fit and add. A missing
// `candidates` becomes None.
nb::object search_raw(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    korvex::bind_call("search_raw", {"queries", "k", "parallel", "candidates"}, 2, args, kwargs, a);
    const int32_t k = korvex::to_int32(a[1]);
    const bool parallel = a[2].is_valid() ? korvex::truthy(a[2]) : true;
    return search_raw_impl(s, a[0], k, parallel, a[3].is_valid() ? a[3] : nb::none());
}

// Row 0 of a two-dimensional numeric buffer of one element type ('q' int64 or
// 'd' float64), or nothing when the object is not such a buffer.
struct RowView {
    Py_buffer view{};
    bool ok = false;
    Py_ssize_t cols = 0;
    RowView(nb::handle obj, char want) {
        // PyBUF_RECORDS_RO asks for strides and the format, which is what the checks and `at`
        // read.
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        const char *f = view.format ? view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<')
            ++f;
        const bool type_ok = want == 'd' ? (f[0] == 'd' && !f[1])
                                         : ((f[0] == 'q' || f[0] == 'l') && !f[1] && view.itemsize == 8);
        if (!type_ok || view.ndim != 2 || view.shape[0] < 1) {
            PyBuffer_Release(&view);
            return;
        }
        ok = true;
        cols = view.shape[1];
    }
    ~RowView() {
        if (ok)
            PyBuffer_Release(&view);
    }
    // Column i of row 0; the row offset is zero, so only strides[1] is needed.
    const char *at(Py_ssize_t i) const { return static_cast<const char *>(view.buf) + i * view.strides[1]; }
};

// `query` and `k` are required. An unfitted index returns an empty list here, where search_raw
// would raise. The call goes through the Python object, so an override of search_raw supplies the
// rows.
nb::object search(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[4];
    korvex::bind_call("search", {"query", "k", "parallel", "candidates"}, 2, args, kwargs, a);
    // k and parallel are converted as they are bound; the query's type test follows.
    const int32_t k = korvex::to_int32(a[1]);
    const bool parallel = a[2].is_valid() ? korvex::truthy(a[2]) : true;
    korvex::check_str_arg(a[0], "query");
    nb::handle candidates = a[3].is_valid() ? a[3] : nb::none();
    nb::object out = nb::steal(PyList_New(0));
    if (!s.fitted)
        return out;

    nb::object res = korvex::self_of(s).attr("search_raw")(a[0], k, nb::bool_(parallel), candidates);
    if (res.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    if (!PyTuple_CheckExact(res.ptr()))
        raise_expected("tuple", res);
    // The two messages mirror Python's own tuple-unpacking errors.
    const Py_ssize_t got = PyTuple_GET_SIZE(res.ptr());
    if (got > 2)
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
    if (got < 2)
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    nb::handle positions = PyTuple_GET_ITEM(res.ptr(), 0), scores = PyTuple_GET_ITEM(res.ptr(), 1);
    // Held strongly: making a record runs Python code, which may replace the list.
    nb::object held_ref = nb::borrow(list_of(s.ids, "ids"));
    PyObject *held_ids = held_ref.ptr();
    nb::object make = G("SearchResult");
    // Positions map to ids through the held list. With no ids held, the position prints as a
    // decimal string, as default_ids would name it. rank is the column index.
    auto append = [&](Py_ssize_t rank, int32_t p, double score) {
        nb::object id;
        const Py_ssize_t n_ids = PyList_GET_SIZE(held_ids);
        if (n_ids == 0) {
            id = nb::steal(PyUnicode_FromFormat("%d", p));
        } else if (p < n_ids) {
            id = nb::borrow(PyList_GET_ITEM(held_ids, p));
        } else {
            raise_format(PyExc_RuntimeError,
                         "position %d has no id: the ids list holds %zd entries for %d documents "
                         "(was it changed from outside?)",
                         p, n_ids, s.n_docs);
        }
        nb::object rec = make("rank"_a = nb::int_(rank), "id"_a = id, "score"_a = nb::float_(score));
        if (PyList_Append(out.ptr(), rec.ptr()) != 0)
            korvex::raise_current();
    };

    // The kernel's own arrays are read directly; anything else an override returns
    // goes through ordinary indexing.
    RowView pos(positions, 'q'), sc(scores, 'd');
    // Fast path when both rows qualify and the scores row is at least as wide. The first negative
    // position ends the hits, since empty slots hold -1.
    if (pos.ok && sc.ok && sc.cols >= pos.cols) {
        for (Py_ssize_t i = 0; i < pos.cols; ++i) {
            int64_t v;
            std::memcpy(&v, pos.at(i), sizeof v);
            if (v > INT32_MAX || v < INT32_MIN)
                raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
            if (v < 0)
                break;
            double score;
            std::memcpy(&score, sc.at(i), sizeof score);
            append(i, static_cast<int32_t>(v), score);
        }
        return out;
    }
    // Any other result is read by indexing row 0 and then each column, with the same stop at a
    // negative position.
    nb::object pos_row = positions[nb::int_(0)];
    nb::object score_row = scores[nb::int_(0)];
    const Py_ssize_t n_cols = PyObject_Length(pos_row.ptr());
    if (n_cols < 0)
        korvex::raise_current();
    for (Py_ssize_t i = 0; i < n_cols; ++i) {
        const int32_t p = korvex::to_int32(pos_row[nb::int_(i)]);
        if (p < 0)
            break;
        // -1.0 is also a valid score, so only a set error marks failure.
        const double score = PyFloat_AsDouble(nb::object(score_row[nb::int_(i)]).ptr());
        if (score == -1.0 && PyErr_Occurred())
            korvex::raise_current();
        append(i, p, score);
    }
    return out;
}

// ---- persistence ------------------------------------------------------------------

// Writes `data` (bytes) to `path` through a temporary file beside it, renamed into place.
void write_bytes_atomic(nb::handle path, nb::handle data) {
    nb::object os = nb::module_::import_("os");
    nb::object name = path.attr("name");
    nb::object tmp = path.attr("with_name")(nb::str(".{}.{}.tmp").attr("format")(name, os.attr("getpid")()));
    try {
        tmp.attr("write_bytes")(data);
        os.attr("replace")(nb::str(tmp), nb::str(path));
    } catch (...) {
        try {
            tmp.attr("unlink")("missing_ok"_a = true);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// The .npy bytes are produced in memory, with pickling refused.
nb::object npy_bytes(nb::handle array) {
    nb::object io = nb::module_::import_("io");
    nb::object buf = io.attr("BytesIO")();
    G("np").attr("save")(buf, array, "allow_pickle"_a = false);
    return buf.attr("getvalue")();
}

// json.dumps escapes non-ASCII by default, so its output always encodes as ASCII.
nb::object ascii_bytes(nb::handle text) { return text.attr("encode")("ascii"); }

// `directory` is required; `base_dir` goes to resolve_directory. An index without arrays or
// vocabulary is refused before any file work.
void save(TextCore &s, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    korvex::bind_call("save", {"directory", "base_dir"}, 1, args, kwargs, a);
    korvex::check_str_arg(a[0], "directory");
    nb::object d = G("resolve_directory")(a[0], a[1].is_valid() ? a[1] : nb::none());
    if (!s.indptr.is_valid() || s.indptr.is_none() || !s.indices.is_valid() || s.indices.is_none() ||
        !s.vocab.is_valid() || s.vocab.is_none())
        raise_format(PyExc_RuntimeError, "%s", "Cannot save an unfitted index \xe2\x80\x94 call add() or fit() first.");

    // Every file's content first, so a value that cannot be written fails before
    // any file is touched.
    nb::object json = G("json");
    // Term ids become plain ints, whatever int subclass the vocabulary holds, so json writes them
    // as numbers.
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
    config["index_type"] = "lookup";
    config["n_docs"] = s.n_docs;
    config["n_terms"] = s.n_terms;
    config["stopwords"] = s.stopwords_lang;
    config["stemmer"] = s.stemmer_lang;
    PyObject *held_ids = list_of(s.ids, "ids");
    nb::object ids_bytes;
    // ids.json is written only when ids are held. The term sets become lists, because json cannot
    // write sets.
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

    // Each file is replaced on its own, one after another; the set of files is not swapped as one
    // unit.
    d.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    write_bytes_atomic(d / nb::str("indptr.npy"), indptr_bytes);
    write_bytes_atomic(d / nb::str("indices.npy"), indices_bytes);
    write_bytes_atomic(d / nb::str("vocab.json"), vocab_bytes);
    G("write_config")(d / nb::str("config.json"), config);
    nb::object ids_path = d / nb::str("ids.json");
    // When ids.json is not written, any stale copy is removed.
    if (ids_bytes.is_valid())
        write_bytes_atomic(ids_path, ids_bytes);
    else
        // An ids.json of an earlier save would otherwise be read back with this index.
        ids_path.attr("unlink")("missing_ok"_a = true);
}

// The detail is formatted into 512 bytes, and vsnprintf truncates anything longer. The ValueError
// names the directory.
[[noreturn]] void refuse(nb::handle d, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    nb::str where = nb::str(d);
    raise_format(PyExc_ValueError, "%s is not a valid postings index directory: %s", where.c_str(), buf);
}

// What load has read, held aside until validate accepts it all.
struct Loaded {
    nb::object indptr, indices, vocab, ids, doc_terms;
    int32_t n_docs = 0, n_terms = 0;
};

// The loaded arrays, vocabulary and term sets must agree, or the kernel and the
// write paths would index outside them.
void validate(nb::handle d, Loaded &L) {
    // The counts size the vectors below, so negatives are refused first.
    if (L.n_docs < 0 || L.n_terms < 0)
        refuse(d, "negative n_docs or n_terms in config.json");
    nb::object np = G("np");
    for (nb::handle arr : {L.indptr, L.indices}) {
        const bool int64 = arr.attr("dtype").equal(np.attr("dtype")("int64"));
        const int ndim = nb::cast<int>(arr.attr("ndim"));
        if (!int64 || ndim != 1)
            refuse(d, "%s must be a one-dimensional int64 array",
                   arr.ptr() == L.indptr.ptr() ? "indptr.npy" : "indices.npy");
    }
    // Contiguous copies where needed, so the pointer walks below read consecutive elements.
    L.indptr = np.attr("ascontiguousarray")(L.indptr);
    L.indices = np.attr("ascontiguousarray")(L.indices);
    Buffer ip = Buffer::of<int64_t>(L.indptr, "const int64_t", 1);
    Buffer ix = Buffer::of<int64_t>(L.indices, "const int64_t", 1);
    const int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    // Example: n_terms 2 with 3 indices needs indptr of length 3, starting at 0, ending at 3 and
    // never decreasing, such as [0,2,3].
    if (ip.size() != static_cast<int64_t>(L.n_terms) + 1)
        refuse(d, "indptr.npy has %lld entries for %d terms", static_cast<long long>(ip.size()), L.n_terms);
    if (p[0] != 0 || p[ip.size() - 1] != ix.size())
        refuse(d, "indptr.npy must start at 0 and end at the length of indices.npy");
    for (int64_t t = 0; t < L.n_terms; ++t)
        if (p[t + 1] < p[t])
            refuse(d, "indptr.npy decreases at term %lld", static_cast<long long>(t));
    // Terms are walked in order, so last_term[doc] == t only when doc appeared earlier in the same
    // term's range. per_doc counts each document's postings for the set-size check.
    std::vector<int32_t> last_term(static_cast<size_t>(L.n_docs), -1);
    std::vector<int64_t> per_doc(static_cast<size_t>(L.n_docs), 0);
    for (int64_t t = 0; t < L.n_terms; ++t)
        for (int64_t j = p[t]; j < p[t + 1]; ++j) {
            const int64_t doc = x[j];
            if (doc < 0 || doc >= L.n_docs)
                refuse(d, "indices.npy holds position %lld outside 0..%d", static_cast<long long>(doc), L.n_docs - 1);
            if (last_term[static_cast<size_t>(doc)] == t)
                refuse(d, "term %lld lists position %lld twice", static_cast<long long>(t),
                       static_cast<long long>(doc));
            last_term[static_cast<size_t>(doc)] = static_cast<int32_t>(t);
            ++per_doc[static_cast<size_t>(doc)];
        }

    // n_terms entries with int values in 0..n_terms-1 and none repeated means the ids number the
    // terms exactly once each.
    if (!PyDict_CheckExact(L.vocab.ptr()))
        refuse(d, "vocab.json must hold a JSON object");
    if (PyDict_GET_SIZE(L.vocab.ptr()) != L.n_terms)
        refuse(d, "vocab.json has %zd stems for %d terms", PyDict_GET_SIZE(L.vocab.ptr()), L.n_terms);
    {
        std::vector<uint8_t> used(static_cast<size_t>(L.n_terms), 0);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(L.vocab.ptr(), &pos, &key, &value)) {
            if (!PyLong_CheckExact(value))
                refuse(d, "vocab.json maps a stem to a value that is not an integer");
            const long long t = PyLong_AsLongLong(value);
            // An int too large for long long clears its error and leaves t = -1, which the range
            // test refuses.
            if (t == -1 && PyErr_Occurred())
                PyErr_Clear();
            if (t < 0 || t >= L.n_terms || used[static_cast<size_t>(t)])
                refuse(d, "vocab.json term ids must number the %d terms once each", L.n_terms);
            used[static_cast<size_t>(t)] = 1;
        }
    }

    // Without ids.json, ids stay empty and the term sets are rebuilt from the validated postings.
    if (!L.ids.is_valid()) {
        // No ids.json: the term sets follow from the postings.
        std::vector<std::vector<int32_t>> sets(static_cast<size_t>(L.n_docs));
        for (int64_t t = 0; t < L.n_terms; ++t)
            for (int64_t j = p[t]; j < p[t + 1]; ++j)
                sets[static_cast<size_t>(x[j])].push_back(static_cast<int32_t>(t));
        L.ids = nb::steal(PyList_New(0));
        L.doc_terms = nb::steal(PyList_New(0));
        IntCache ints;
        for (const auto &s : sets) {
            nb::object set = py_set_of(s, &ints);
            if (PyList_Append(L.doc_terms.ptr(), set.ptr()) != 0)
                korvex::raise_current();
        }
        return;
    }
    const Py_ssize_t n_ids = PyList_GET_SIZE(L.ids.ptr());
    // ids may be empty, as after fit alone, but doc_terms must still cover every document.
    if (n_ids != 0 && n_ids != L.n_docs)
        refuse(d, "ids.json holds %zd ids for %d documents", n_ids, L.n_docs);
    const Py_ssize_t n_sets = PyList_GET_SIZE(L.doc_terms.ptr());
    if (n_sets != L.n_docs)
        refuse(d, "ids.json holds %zd term lists for %d documents", n_sets, L.n_docs);
    for (Py_ssize_t doc = 0; doc < n_sets; ++doc) {
        PyObject *set = PyList_GET_ITEM(L.doc_terms.ptr(), doc);
        // Each set's size must equal its document's posting count.
        if (PySet_GET_SIZE(set) != per_doc[static_cast<size_t>(doc)])
            refuse(d, "the term list of document %zd does not match the postings", doc);
        nb::object it = nb::steal(PyObject_GetIter(set));
        if (!it.is_valid())
            korvex::raise_current();
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(item);
            // load admitted only exact ints into these sets. An overflow clears its error and
            // leaves -1, which is refused.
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
        // With equal sizes, finding every posting in its document's set shows the sets hold
        // exactly the postings' pairs.
        nb::object tid = nb::int_(t);
        for (int64_t j = p[t]; j < p[t + 1]; ++j) {
            const int r = PySet_Contains(PyList_GET_ITEM(L.doc_terms.ptr(), static_cast<Py_ssize_t>(x[j])), tid.ptr());
            if (r < 0)
                korvex::raise_current();
            if (!r)
                refuse(d, "the term list of document %lld does not match the postings", static_cast<long long>(x[j]));
        }
    }
}

// `directory` is required. config.json and vocab.json are read before an instance exists.
nb::object load(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    korvex::bind_call("load", {"directory", "base_dir"}, 1, args, kwargs, a);
    korvex::check_str_arg(a[0], "directory");
    nb::handle directory = a[0];
    nb::object d = G("resolve_directory")(directory, a[1].is_valid() ? a[1] : nb::none());
    nb::object config = G("read_config")(d / nb::str("config.json"));
    nb::object json = G("json");
    nb::object vocab = json.attr("loads")((d / nb::str("vocab.json")).attr("read_text")("encoding"_a = "utf-8"));

    nb::object english = nb::str("english");
    nb::object stop_lang = config.attr("get")("stopwords", english);
    nb::object stem_lang = config.attr("get")("stemmer", english);
    // The settings go to the constructor, which takes str or None.
    for (nb::handle lang : {stop_lang, stem_lang})
        if (!lang.is_none() && !PyUnicode_CheckExact(lang.ptr()))
            refuse(d, "the stopwords and stemmer settings of config.json must be strings or null");
    // Built through `cls`, so a subclass's __init__ runs; the cast requires the result to be this
    // core type.
    nb::object index = cls("stopwords_lang"_a = stop_lang, "stemmer_lang"_a = stem_lang);
    TextCore &s = nb::cast<TextCore &>(index);

    Loaded L;
    L.vocab = vocab;
    nb::object np = G("np");
    // Arrays are loaded with pickling refused; validate then checks dtype and shape.
    L.indptr = np.attr("load")(nb::str(d / nb::str("indptr.npy")), "allow_pickle"_a = false);
    L.indices = np.attr("load")(nb::str(d / nb::str("indices.npy")), "allow_pickle"_a = false);
    // to_int32 refuses counts outside int32.
    L.n_docs = korvex::to_int32(config[nb::str("n_docs")]);
    L.n_terms = korvex::to_int32(config[nb::str("n_terms")]);

    nb::object ids_path = d / nb::str("ids.json");
    if (korvex::truthy(ids_path.attr("exists")())) {
        nb::object payload = json.attr("loads")(ids_path.attr("read_text")("encoding"_a = "utf-8"));
        if (!PyDict_CheckExact(payload.ptr()))
            refuse(d, "ids.json must hold a JSON object");
        // Missing keys read as empty lists, which validate then checks against n_docs.
        nb::object ids = payload.attr("get")("ids", nb::list());
        nb::object terms = payload.attr("get")("doc_terms", nb::list());
        if (!PyList_CheckExact(ids.ptr()) || !PyList_CheckExact(terms.ptr()))
            refuse(d, "the ids and doc_terms of ids.json must be lists");
        L.ids = ids;
        L.doc_terms = nb::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.ptr()); ++i) {
            PyObject *item = PyList_GET_ITEM(terms.ptr(), i);
            if (!PyList_CheckExact(item))
                refuse(d, "each doc_terms entry of ids.json must be a list of term ids");
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j)
                if (!PyLong_CheckExact(PyList_GET_ITEM(item, j)))
                    refuse(d, "the term list of document %zd holds a value that is not an integer", i);
            // Repeated ids in a list collapse in the set, and the size check in validate then
            // compares it against the postings.
            nb::object set = nb::steal(PySet_New(item));
            if (!set.is_valid() || PyList_Append(L.doc_terms.ptr(), set.ptr()) != 0)
                korvex::raise_current();
        }
    } else if (korvex::truthy((d / nb::str("ids.pkl")).attr("exists")())) {
        // Only consulted when ids.json is absent.
        G("reject_legacy_pickle")(directory, "ids.pkl");
    }
    // Every check runs before the instance's fields change.
    validate(d, L);
    nb::object id_to_pos;
    try {
        // An unhashable id, such as a JSON list, raises TypeError. It is reported as an invalid
        // directory; other errors propagate.
        id_to_pos = positions_of(L.ids);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        refuse(d, "ids.json holds an id that cannot be a dict key");
    }

    // The validated state is installed all at once.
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

// ---- garbage collection -----------------------------------------------------------

int text_traverse(PyObject *self, visitproc visit, void *arg) {
    // The heap type is visited too. An instance whose constructor has not finished holds no core
    // to visit.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    TextCore *c = nb::inst_ptr<TextCore>(self);
    Py_VISIT(c->vocab.ptr());
    Py_VISIT(c->indptr.ptr());
    Py_VISIT(c->indices.ptr());
    Py_VISIT(c->ids.ptr());
    Py_VISIT(c->doc_terms.ptr());
    Py_VISIT(c->id_to_pos.ptr());
    Py_VISIT(c->stopwords.ptr());
    Py_VISIT(c->stemmer.ptr());
    Py_VISIT(c->logger.ptr());
    return 0;
}

// Moves every held object out before resetting the fields, so the references are dropped only
// after the core is consistent. Code those releases run finds None fields and fitted false.
int text_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    TextCore *c = nb::inst_ptr<TextCore>(self);
    nb::object old[] = {std::move(c->vocab),     std::move(c->indptr),    std::move(c->indices),
                        std::move(c->ids),       std::move(c->doc_terms), std::move(c->id_to_pos),
                        std::move(c->stopwords), std::move(c->stemmer),   std::move(c->logger)};
    c->vocab = nb::none();
    c->indptr = nb::none();
    c->indices = nb::none();
    c->ids = nb::none();
    c->doc_terms = nb::none();
    c->id_to_pos = nb::none();
    c->stopwords = nb::none();
    c->stemmer = nb::none();
    c->logger = nb::none();
    c->fitted = false;  // nothing may read the dropped arrays any more
    (void)old;
    return 0;
}

// Hooks the core's references into Python's cycle collector.
PyType_Slot text_slots[] = {{Py_tp_traverse, (void *)text_traverse}, {Py_tp_clear, (void *)text_clear}, {0, nullptr}};

}  // namespace

// Imports are stored as module attributes for G. The token pattern \w+ is compiled once here and
// shared by fit, add, update and queries.
NB_MODULE(_posting_impl, m) {
    korvex::init_module(m);
    g_module = m;
    m.doc() = "Postings text index: stemmed \\w+ terms in int64 CSR postings, scored by term presence.";
    m.attr("json") = nb::module_::import_("json");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("re") = nb::module_::import_("re");
    m.attr("np") = nb::module_::import_("numpy");
    korvex::require_numpy();
    m.attr("Stemmer") = nb::module_::import_("Stemmer");
    m.attr("SearchResult") = nb::module_::import_("korvex_engine._types").attr("SearchResult");
    m.attr("batch_hash_search") =
        nb::module_::import_("korvex_engine.kernels.posting_search").attr("batch_hash_search");
    nb::object persistence = nb::module_::import_("korvex_engine._persistence");
    for (const char *name : {"read_config", "write_config", "resolve_directory", "reject_legacy_pickle"})
        m.attr(name) = persistence.attr(name);
    m.attr("load_stopwords") = nb::module_::import_("korvex_engine._stopwords").attr("load_stopwords");
    m.attr("_TOKEN_RE") = nb::module_::import_("re").attr("compile")("\\w+");

    // The traverse and clear slots are attached so cycles through the held objects can be
    // collected.
    nb::class_<TextCore> cls(m, "_TextCore", nb::type_slots(text_slots),
                             "Postings text index (kind \"lookup\"): each document becomes its set of stemmed\n"
                             "\\w+ terms; a query scores the number of its tokens whose stem a document holds.");
    cls.def("__init__", &init,
            nb::sig("def __init__(self, stopwords_lang: str | None = 'english', stemmer_lang: str | None = 'english') "
                    "-> None"));
    cls.def("fit", &fit, nb::sig("def fit(self, corpus: list, parallel: object = False) -> None"),
            "Build the index from `corpus` (document p = corpus[p]); held ids are kept when the\n"
            "document count is unchanged.");
    cls.def("add", &add, nb::sig("def add(self, ids: list, texts: list, parallel: object = False) -> None"),
            "Append documents with their ids; the first add builds the index through `fit`.\n"
            "Every argument is checked before anything changes.");
    cls.def("update", &update, nb::sig("def update(self, ids: list, texts: list) -> None"),
            "Replace the texts of held documents, keeping their positions.");
    cls.def("delete", &delete_ids, nb::sig("def delete(self, ids: list) -> None"),
            "Remove documents; survivors close up from position 0 in their order. Deleting every\n"
            "document empties the index.");
    cls.def("search", &search,
            nb::sig("def search(self, query: str, k: int, parallel: object = True, candidates: object = None) "
                    "-> list"),
            "Top k documents of one query as SearchResult records (rank, id, score).");
    cls.def("search_raw", &search_raw,
            nb::sig("def search_raw(self, queries: object, k: int, parallel: object = True, "
                    "candidates: object = None) -> tuple"),
            "Positions (int64) and scores (float64) of the top k documents per query, -1 / 0.0\n"
            "in empty slots; `candidates` restricts every query to those positions.");
    cls.def("save", &save, nb::sig("def save(self, directory: str, base_dir: object = None) -> None"),
            "Write the index directory (kind \"lookup\").");
    korvex::def_classmethod(cls, "load", &load,
                            nb::sig("def load(cls, directory: str, base_dir: object = None) -> _TextCore"),
                            "Read an index directory written by `save`, validating what it reads.");
    // Counts the held ids, not n_docs, so an index built by fit alone reports 0 until an add
    // assigns ids.
    cls.def_prop_ro("size", [](TextCore &s) {
        const Py_ssize_t n = PyObject_Length(s.ids.ptr());
        if (n < 0)
            korvex::raise_current();
        return n;
    });
    cls.def_prop_ro("is_trained", [](TextCore &s) { return s.fitted; });
    cls.def_prop_ro("index_type", [](TextCore &) { return "lookup"; });
    // Returns the held list itself, so callers can change it in place; delete and search check its
    // length for that reason.
    cls.def_prop_ro("ids", [](TextCore &s) { return s.ids; });
    korvex::refuse_pickling(cls);
}
