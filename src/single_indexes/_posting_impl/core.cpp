// Helpers shared by the steps of the postings index, and its constructor.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"

namespace posting_impl {

using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

// The flag is set only after the check passes. A refused scope throws from its constructor, so its
// destructor never runs and the outer write's flag stays set until that write's own scope ends.
WriteScope::WriteScope(TextCore &core) : s(core) {
    if (s.writing)
        raise_format(PyExc_RuntimeError,
                     "The index is being changed by another call; a write must wait until that call returns.");
    s.writing = true;
}

// ---- small helpers ----------------------------------------------------------------

[[noreturn]] void raise_expected(const char *expected, nb::handle got) {
    // The got value's type name is cut at 200 characters and the expected text at 42, which bounds
    // the message length.
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
}

// This returns a borrowed pointer, so the caller must keep `field` alive while using it. A field
// that is unset (null) or holds a non-list raises RuntimeError instead of returning.
PyObject *list_of(const nb::object &field, const char *what) {
    if (!field.is_valid() || !PyList_Check(field.ptr()))
        raise_format(PyExc_RuntimeError, "the index's %s list is missing", what);
    return field.ptr();
}

PyObject *dict_of(const nb::object &field, const char *what) {
    if (!field.is_valid() || !PyDict_Check(field.ptr()))
        raise_format(PyExc_RuntimeError, "the index's %s dict is missing", what);
    return field.ptr();
}

// np.empty leaves the contents uninitialised, so every caller must write each slot before the
// array is read.
nb::object new_int64_array(int64_t n) {
    nb::object np = G("np");
    return np.attr("empty")(nb::int_(n), "dtype"_a = np.attr("int64"));
}

// indptr and indices arrays from per-term lists, each list copied in its own order.
std::pair<nb::object, nb::object> build_csr(const Entries &entries) {
    // Example: entries {{0,2},{},{1}} give indptr [0,2,2,3] and indices [0,2,1], so term t's
    // positions are indices[indptr[t]:indptr[t+1]].
    const int64_t n_terms = static_cast<int64_t>(entries.size());
    nb::object indptr = new_int64_array(n_terms + 1);
    // The total is summed first so that indices can be allocated at its final size before any
    // copying.
    int64_t total = 0;
    for (const auto &e : entries)
        total += static_cast<int64_t>(e.size());
    nb::object indices = new_int64_array(total);
    Buffer ip = Buffer::result_of<int64_t>(indptr, "int64_t", {n_terms + 1});
    Buffer ix = Buffer::result_of<int64_t>(indices, "int64_t", {total});
    int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    int64_t off = 0;
    p[0] = 0;
    for (int64_t t = 0; t < n_terms; ++t) {
        const auto &e = entries[static_cast<size_t>(t)];
        // Empty lists skip memcpy. When total is 0, the data pointer of the empty indices buffer
        // is therefore never used.
        if (!e.empty())
            std::memcpy(x + off, e.data(), e.size() * sizeof(int64_t));
        off += static_cast<int64_t>(e.size());
        p[t + 1] = off;
    }
    return {indptr, indices};
}

// The held postings as per-term lists.
Entries extract_entries(const TextCore &s) {
    if (!s.indices.is_valid() || s.indices.is_none() || !s.indptr.is_valid() || s.indptr.is_none())
        raise_format(PyExc_RuntimeError, "Cannot extract posting lists from an unfitted index.");
    Buffer ip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
    Buffer ix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
    const int64_t *p = ip.data<int64_t>(), *x = ix.data<int64_t>();
    // indptr must hold exactly n_terms+1 offsets before p[t+1] is read for the last term.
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
    // Any iterable is accepted, not only a set. Duplicates would be kept as given.
    nb::object it = nb::steal(PyObject_GetIter(set.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    // PyIter_Next returns null both at the end and on an error, so the check after the loop tells
    // the two apart.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        const int32_t t = korvex::to_int32(o);
        if (t < 0 || t >= n_terms)
            raise_format(PyExc_RuntimeError, "a document's term set names term %d of %d", t, n_terms);
        out.push_back(t);
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    return out;
}

// With a cache, each value is a borrowed int kept alive by the cache's slot. Without one, `own`
// holds the new int until PySet_Add has taken its own reference.
nb::object py_set_of(const std::vector<int32_t> &terms, IntCache *cache) {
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
    nb::object lowered = text.attr("lower")();
    nb::object found = G("_TOKEN_RE").attr("findall")(lowered);
    nb::object kept = nb::steal(PyList_New(0));
    nb::object it = nb::steal(PyObject_GetIter(found.ptr()));
    if (!it.is_valid())
        korvex::raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object tok = nb::steal(item);
        // PySet_Contains gives -1 when the token cannot be hashed or compared, and that error is
        // raised here.
        const int r = PySet_Contains(stopwords.ptr(), tok.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r && PyList_Append(kept.ptr(), tok.ptr()) != 0)
            korvex::raise_current();
    }
    // This separates a failed iteration from the normal end of the findall result.
    if (PyErr_Occurred())
        korvex::raise_current();
    return kept;
}

// stemWords(tokens), which must give a list of str.
nb::object stem_words(nb::handle stemmer, nb::handle tokens) {
    nb::object stems = stemmer.attr("stemWords")(tokens);
    // A None result raises the same TypeError message Python gives for iterating None.
    if (stems.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    // Only an exact list passes, so list subclasses are rejected. Each item must likewise be an
    // exact str.
    if (!PyList_CheckExact(stems.ptr()))
        raise_expected("list", stems);
    const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(stems.ptr(), i)))
            raise_expected("str", PyList_GET_ITEM(stems.ptr(), i));
    // `tokens` is read as a list without a check; process_doc passes its own list. The count is
    // compared only after the types are checked.
    if (n != PyList_GET_SIZE(tokens.ptr()))
        raise_format(PyExc_ValueError, "stemWords returned %zd stems for %zd words", n, PyList_GET_SIZE(tokens.ptr()));
    return stems;
}

// The term ids of one text: lower-case, \w+, stop words dropped, each distinct
// token once, stemmed; unseen stems take the next ids through `pending`.
std::vector<int32_t> process_doc(const TextCore &s, nb::handle text, PendingTerms &pending) {
    nb::object kept = kept_tokens(text, s.stopwords);
    // Distinct tokens in order of first appearance.
    nb::object distinct = nb::steal(PyList_New(0));
    {
        // Example: "Run, run, RUNS" lowers to tokens [run, run, runs]. `seen` reduces them to
        // distinct [run, runs], which are then stemmed together in one call.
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
    // Vocab is checked only after stemming, so the stemmer still runs for an unfitted index before
    // the error.
    if (!s.vocab.is_valid() || !PyDict_Check(s.vocab.ptr()))
        raise_format(PyExc_RuntimeError, "Cannot tokenize before the index is fitted.");
    std::vector<int32_t> terms;
    const Py_ssize_t n = PyList_GET_SIZE(stems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *stem = PyList_GET_ITEM(stems.ptr(), i);
        // Held ids are looked up first, then the stems this write has already assigned. Both
        // lookups give borrowed references, used at once.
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
            // next_id is int64, so the check happens before the narrowing cast. An id past
            // INT32_MAX raises OverflowError instead of wrapping.
            if (pending.next_id > INT32_MAX)
                raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
            t = static_cast<int32_t>(pending.next_id++);
            nb::object id = nb::int_(t);
            if (PyDict_SetItem(pending.stems.ptr(), stem, id.ptr()) != 0)
                korvex::raise_current();
        }
        // Different tokens can stem to the same term, which would repeat its id. The linear search
        // keeps first-appearance order at quadratic cost per document.
        if (std::find(terms.begin(), terms.end(), t) == terms.end())
            terms.push_back(t);
    }
    return terms;
}

// Adds the pending stems to the vocabulary (done once a write cannot fail any more).
void commit_pending(TextCore &s, const PendingTerms &pending) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Pending stems are copied in the order they were handed out, and each keeps the id it already
    // received.
    while (PyDict_Next(pending.stems.ptr(), &pos, &key, &value))
        if (PyDict_SetItem(s.vocab.ptr(), key, value) != 0)
            korvex::raise_current();
    // n_terms becomes the next unassigned id, so the count covers every id handed out during the
    // write.
    s.n_terms = static_cast<int32_t>(pending.next_id);
}

// "0", "1", ... for n positions, and the dict mapping each to its position.
std::pair<nb::object, nb::object> default_ids(int64_t n) {
    nb::object ids = nb::steal(PyList_New(0));
    nb::object map = nb::steal(PyDict_New());
    for (int64_t p = 0; p < n; ++p) {
        nb::object key = nb::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(p)));
        nb::object val = nb::int_(p);
        // The key's null check comes first, so a failed PyUnicode_FromFormat is never appended or
        // used as a dict key.
        if (!key.is_valid() || PyList_Append(ids.ptr(), key.ptr()) != 0 ||
            PyDict_SetItem(map.ptr(), key.ptr(), val.ptr()) != 0)
            korvex::raise_current();
    }
    return {ids, map};
}

// id -> position over `ids`, later places winning.
nb::object positions_of(nb::handle ids) {
    // `ids` must be a list, since its size and items are read without a check. Example:
    // ["a","b","a"] gives {"a":2,"b":1}, because later positions overwrite earlier ones.
    nb::object map = nb::steal(PyDict_New());
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object val = nb::int_(p);
        if (PyDict_SetItem(map.ptr(), PyList_GET_ITEM(ids.ptr(), p), val.ptr()) != 0)
            korvex::raise_current();
    }
    return map;
}

// This returns the index to its unfitted state with fresh empty containers. Stopwords, stemmer,
// language names, logger, write counts and version are left as they are.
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
    // An error raised by the id's own __eq__ or __hash__ is kept. Otherwise a KeyError naming the
    // id is raised.
    if (!PyErr_Occurred())
        PyErr_SetObject(PyExc_KeyError, id.ptr());
    throw nb::python_error();
}

int64_t checked_position(nb::handle value, int32_t n_docs) {
    const int32_t p = korvex::to_int32(value);
    // Only positions in [0, n_docs) pass, so the result can index the per-document lists directly.
    if (p < 0 || p >= n_docs)
        raise_format(PyExc_RuntimeError, "id_to_pos maps an id to position %d of %d documents", p, n_docs);
    return p;
}



void init(TextCore *self, nb::args args, nb::kwargs kwargs) {
    nb::handle a[2];
    korvex::bind_call("__init__", {"stopwords_lang", "stemmer_lang"}, 0, args, kwargs, a);
    // A missing argument defaults to "english". A given value must still pass the str check below.
    nb::object stop_lang = a[0].is_valid() ? nb::borrow(a[0]) : nb::str("english");
    nb::object stem_lang = a[1].is_valid() ? nb::borrow(a[1]) : nb::str("english");
    korvex::check_str_arg(stop_lang, "stopwords_lang");
    korvex::check_str_arg(stem_lang, "stemmer_lang");
    // The stopword set and the stemmer are built before `self` is constructed, so any failure here
    // leaves the object untouched.
    nb::object words = G("load_stopwords")(stop_lang);
    nb::object stopwords = nb::steal(PySet_New(words.ptr()));
    if (!stopwords.is_valid())
        korvex::raise_current();
    nb::object stemmer = G("Stemmer").attr("Stemmer")(stem_lang);
    nb::object logger = G("logger");
    // Placement new builds the struct in the memory nanobind provides. n_docs, n_terms, fitted and
    // writing take their in-class defaults of zero and false.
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

}  // namespace posting_impl
