// Writes of the postings index: fit numbers a whole corpus, add appends
// documents, update replaces texts and delete closes up the survivors. Each
// tokenises and stems first and swaps the new lists and arrays in at the end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/callargs.hpp"
#include "korvex/id_append.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/pyobj.hpp"

namespace posting_impl {

using korvex::Buffer;
using korvex::raise_format;

namespace {

// ---- fit --------------------------------------------------------------------------

// A snapshot of the corpus: the texts' own methods run while we walk them.
nb::object corpus_snapshot(nb::handle corpus) {
    // A None corpus gets the same TypeError that len(None) raises.
    if (corpus.is_none())
        raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()");
    // PySequence_Tuple copies the items into a new tuple, so a text method that changes the
    // caller's corpus cannot change what is walked; a non-sequence fails here and its error is
    // raised.
    nb::object docs = nb::steal(PySequence_Tuple(corpus.ptr()));
    if (!docs.is_valid())
        korvex::raise_current();
    const Py_ssize_t n_docs = PyTuple_GET_SIZE(docs.ptr());
    // Document positions are stored as int32, so more than INT32_MAX documents are refused before
    // any work.
    if (n_docs > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return docs;
}

// Raw numbers: distinct tokens of the corpus in order of first appearance, and
// each document's distinct raw numbers.
struct RawTokens {
    // Maps each distinct token string to its raw number; a raw number is the count of tokens seen
    // before it, so numbers run 0, 1, 2... with no gaps.
    nb::object raw_of = nb::steal(PyDict_New());
    // Tokens in raw-number order, so tokens[r] is the token numbered r.
    nb::object tokens = nb::steal(PyList_New(0));
    // Per document, its raw numbers in order of first appearance, each at most once.
    std::vector<std::vector<int32_t>> doc_raws;
    // Indexed by raw number, the last document position that held it; its size is the count of raw
    // numbers so far.
    std::vector<int64_t> last_doc;
};

// Example: documents "a b a" and "b c" give a=0, b=1, c=2 and doc_raws [[0,1],[1,2]]; the repeated
// "a" in document 0 is skipped because last_doc[0] already equals 0.
void number_raw_tokens(const TextCore &s, nb::handle docs, RawTokens &raw) {
    const Py_ssize_t n_docs = PyTuple_GET_SIZE(docs.ptr());
    raw.doc_raws.resize(static_cast<size_t>(n_docs));
    for (Py_ssize_t p = 0; p < n_docs; ++p) {
        nb::object kept = kept_tokens(PyTuple_GET_ITEM(docs.ptr(), p), s.stopwords);
        const Py_ssize_t n = PyList_GET_SIZE(kept.ptr());
        auto &mine = raw.doc_raws[static_cast<size_t>(p)];
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *tok = PyList_GET_ITEM(kept.ptr(), i);
            PyObject *v = PyDict_GetItemWithError(raw.raw_of.ptr(), tok);
            if (!v && PyErr_Occurred())
                korvex::raise_current();
            int64_t num_raw;
            if (v) {
                // The value was stored by this loop as an int of at most INT32_MAX, so it
                // converts.
                num_raw = PyLong_AsLongLong(v);
            } else {
                num_raw = static_cast<int64_t>(raw.last_doc.size());
                // Raw numbers are kept as int32 downstream, so the count of distinct tokens must
                // fit.
                if (num_raw > INT32_MAX)
                    raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
                nb::object num = nb::int_(num_raw);
                if (PyDict_SetItem(raw.raw_of.ptr(), tok, num.ptr()) != 0 ||
                    PyList_Append(raw.tokens.ptr(), tok) != 0)
                    korvex::raise_current();
                // A new raw number starts at -1, which never equals a position, so the check below
                // records it for this document.
                raw.last_doc.push_back(-1);
            }
            if (raw.last_doc[static_cast<size_t>(num_raw)] == p)
                continue;
            raw.last_doc[static_cast<size_t>(num_raw)] = p;
            mine.push_back(static_cast<int32_t>(num_raw));
        }
    }
}

// One stemWords call over every distinct token of the corpus: the vocabulary, and
// the term id of every raw number.
nb::object stem_vocabulary(const TextCore &s, const RawTokens &raw, std::vector<int32_t> &raw_term) {
    // stem_words runs once over every distinct token, and stems is read by raw number, so stems[r]
    // is the stem of tokens[r]. Example: tokens "running", "runs", "cat" stemming to "run", "run",
    // "cat" give raw_term [0,0,1] and two terms.
    nb::object stems = stem_words(s.stemmer, raw.tokens);
    nb::object vocab = nb::steal(PyDict_New());
    raw_term.resize(raw.last_doc.size());
    for (size_t r = 0; r < raw_term.size(); ++r) {
        PyObject *stem = PyList_GET_ITEM(stems.ptr(), static_cast<Py_ssize_t>(r));
        PyObject *v = PyDict_GetItemWithError(vocab.ptr(), stem);
        if (!v && PyErr_Occurred())
            korvex::raise_current();
        if (v) {
            raw_term[r] = static_cast<int32_t>(PyLong_AsLong(v));
        } else {
            // The new term id is the dict size before insertion, so term ids are dense, 0 to
            // n_terms-1, in order of the first raw number that yields each stem.
            const Py_ssize_t id = PyDict_GET_SIZE(vocab.ptr());
            nb::object num = nb::int_(id);
            if (PyDict_SetItem(vocab.ptr(), stem, num.ptr()) != 0)
                korvex::raise_current();
            raw_term[r] = static_cast<int32_t>(id);
        }
    }
    return vocab;
}

// The postings of every term and the term set of every document.
nb::object postings_and_sets(const RawTokens &raw, const std::vector<int32_t> &raw_term, int32_t n_terms,
                             Entries &postings) {
    // Two raw tokens of one document can share a stem, so terms are deduplicated again through
    // term_last_doc. Documents are visited in increasing position, so each term's postings list is
    // ascending with no repeats.
    const Py_ssize_t n_docs = static_cast<Py_ssize_t>(raw.doc_raws.size());
    postings.resize(static_cast<size_t>(n_terms));
    nb::object doc_terms = nb::steal(PyList_New(0));
    IntCache ints;
    std::vector<int64_t> term_last_doc(static_cast<size_t>(n_terms), -1);
    std::vector<int32_t> terms;
    for (Py_ssize_t p = 0; p < n_docs; ++p) {
        terms.clear();
        for (int32_t r : raw.doc_raws[static_cast<size_t>(p)]) {
            const int32_t t = raw_term[static_cast<size_t>(r)];
            if (term_last_doc[static_cast<size_t>(t)] == p)
                continue;
            term_last_doc[static_cast<size_t>(t)] = p;
            postings[static_cast<size_t>(t)].push_back(p);
            terms.push_back(t);
        }
        // Each document's term set is built from its distinct term ids, and doc_terms[p] belongs
        // to position p.
        nb::object set = py_set_of(terms, &ints);
        if (PyList_Append(doc_terms.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }
    return doc_terms;
}

// Everything is computed into locals first; the index fields are assigned only at the end, so an
// error before that leaves the index as it was.
void fit_impl(TextCore &s, nb::handle corpus) {
    nb::object docs = corpus_snapshot(corpus);
    const Py_ssize_t n_docs = PyTuple_GET_SIZE(docs.ptr());
    RawTokens raw;
    number_raw_tokens(s, docs, raw);
    std::vector<int32_t> raw_term;
    nb::object vocab = stem_vocabulary(s, raw, raw_term);
    const int32_t n_terms = static_cast<int32_t>(PyDict_GET_SIZE(vocab.ptr()));
    Entries postings;
    nb::object doc_terms = postings_and_sets(raw, raw_term, n_terms, postings);
    auto csr = build_csr(postings);

    // A corpus of another size than the ids held would leave ids pointing at the
    // wrong documents (or past the end): the held ids give way to default ones.
    std::pair<nb::object, nb::object> fresh_ids;
    // Example: with 3 held ids and a 5-document corpus, the ids become default_ids(5); with 5 held
    // ids they are kept, and with none held they stay empty.
    const Py_ssize_t held = PyList_Size(list_of(s.ids, "ids"));
    const bool reset_ids = held != 0 && held != n_docs;
    if (reset_ids)
        fresh_ids = default_ids(n_docs);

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
    // A fit clears last_written and bumps the version, which first_add reads to tell whether the
    // fit went in.
    s.last_written = nb::object();
    s.version.bump();
    // The log call comes after the commit, so an error raised by it leaves the index built.
    s.logger.attr("info")("_TextCore.fit \xe2\x80\x94 %d docs, %d terms", s.n_docs, s.n_terms);
}

// ---- add --------------------------------------------------------------------------

// The first add records the ids and builds through `fit` (an override runs).
void first_add(TextCore &s, nb::handle ids, nb::handle texts, Py_ssize_t n_ids) {
    // The slice copies the caller's list, so later changes to that list do not reach the held ids.
    nb::object new_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_ids));
    nb::object new_map = positions_of(new_ids);
    nb::object old_ids = s.ids, old_map = s.id_to_pos;
    // The version is saved before the swap; an unchanged version after a failure means fit never
    // reached its commit.
    const korvex::WriteVersion taken = s.version;
    s.ids = new_ids;
    s.id_to_pos = new_map;
    try {
        // fit is called through the Python object, so an override runs. With the built-in fit, add
        // has already checked that ids and texts have the same length, so the held ids match the
        // document count and are kept.
        korvex::self_of(s).attr("fit")(nb::borrow(texts), false);
    } catch (...) {
        // A fit that raised after it went in (in its log call, say) leaves the add
        // done; one that raised before leaves nothing of it.
        if (s.version.same_as(taken)) {
            s.ids = old_ids;
            s.id_to_pos = old_map;
        }
        throw;
    }
}

// Refuses a batch naming an id the index already holds.
void refuse_present(PyObject *map, nb::handle ids, Py_ssize_t n_ids) {
    // Every held id in the batch is collected before raising, so the error names all of them, not
    // just the first.
    nb::object present = nb::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *id = PyList_GET_ITEM(ids.ptr(), i);
        const int r = PyDict_Contains(map, id);
        if (r < 0)
            korvex::raise_current();
        if (r && PyList_Append(present.ptr(), id) != 0)
            korvex::raise_current();
    }
    if (PyList_GET_SIZE(present.ptr()) != 0)
        korvex::raise_ids_already_in("index", present);
}

// The term ids of every text of a batch (str or None), new stems through `pending`.
std::vector<std::vector<int32_t>> tokenise_batch(const TextCore &s, nb::handle batch_texts, Py_ssize_t n,
                                                 PendingTerms &pending) {
    // Only exact str or None is accepted, so str subclasses are refused; process_doc gives new
    // stems ids from pending and does not touch the index.
    std::vector<std::vector<int32_t>> doc_terms(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *text = PyList_GET_ITEM(batch_texts.ptr(), i);
        if (text != Py_None && !PyUnicode_CheckExact(text))
            raise_expected("str", text);
        doc_terms[static_cast<size_t>(i)] = process_doc(s, text, pending);
    }
    return doc_terms;
}

// New postings: the held ranges, then the new positions (all larger) in order.
std::pair<nb::object, nb::object> appended_postings(const TextCore &s, const std::vector<std::vector<int32_t>> &doc_terms,
                                                    int64_t new_terms) {
    // Each term's range in the new arrays is its held range followed by its new postings. New
    // positions are base+i, all larger than any held position, so an ascending range stays
    // ascending. Example: indptr [0,2,3], indices [0,1,1], base 2 and one new document with terms
    // {1,2} out of 3 give indptr [0,2,4,5] and indices [0,1,1,2,2].
    const int64_t old_terms = s.n_terms, base = s.n_docs;
    const Py_ssize_t n_ids = static_cast<Py_ssize_t>(doc_terms.size());
    // New postings per term, sized to include the terms that pending added.
    std::vector<int64_t> extra(static_cast<size_t>(new_terms), 0);
    for (const auto &terms : doc_terms)
        for (int32_t t : terms)
            ++extra[static_cast<size_t>(t)];
    Buffer oip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
    Buffer oix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
    // A held indptr of the wrong length would index past the arrays in the copy below, so it is
    // refused.
    if (oip.size() != old_terms + 1)
        raise_format(PyExc_RuntimeError, "the index's postings do not match its term count");
    const int64_t *op = oip.data<int64_t>(), *ox = oix.data<int64_t>();
    int64_t total = oix.size();
    for (int64_t e : extra)
        total += e;
    nb::object indptr = new_int64_array(new_terms + 1);
    nb::object indices = new_int64_array(total);
    Buffer nip = Buffer::result_of<int64_t>(indptr, "int64_t", {new_terms + 1});
    Buffer nix = Buffer::result_of<int64_t>(indices, "int64_t", {total});
    int64_t *np_ = nip.data<int64_t>(), *nx = nix.data<int64_t>();
    np_[0] = 0;
    for (int64_t t = 0; t < new_terms; ++t) {
        const int64_t held = t < old_terms ? op[t + 1] - op[t] : 0;
        // Terms added by this batch have no held range, so their range is only their new postings.
        np_[t + 1] = np_[t] + held + extra[static_cast<size_t>(t)];
        if (held)
            std::memcpy(nx + np_[t], ox + op[t], static_cast<size_t>(held) * sizeof(int64_t));
    }
    // Each term's write cursor starts right after its copied held part.
    std::vector<int64_t> fill(static_cast<size_t>(new_terms));
    for (int64_t t = 0; t < new_terms; ++t)
        fill[static_cast<size_t>(t)] = np_[t] + (t < old_terms ? op[t + 1] - op[t] : 0);
    for (Py_ssize_t i = 0; i < n_ids; ++i)
        for (int32_t t : doc_terms[static_cast<size_t>(i)])
            nx[fill[static_cast<size_t>(t)]++] = base + i;
    return {indptr, indices};
}

// ---- update and delete ------------------------------------------------------------

// The replacement texts of an update, tokenised before anything changes: the
// position and new term ids of each (id, text) pair.
struct Replacements {
    // The held position of each pair's id, checked against n_docs.
    std::vector<int64_t> pos;
    // The new term ids of each pair's text, in pair order.
    std::vector<std::vector<int32_t>> terms;
};

// Runs before anything changes, so a bad id or text raises with the index untouched; missing_id is
// called when the lookup returns null.
Replacements tokenise_replacements(const TextCore &s, PyObject *map, nb::handle batch_ids, nb::handle batch_texts,
                                   Py_ssize_t n_pairs, PendingTerms &pending) {
    Replacements r;
    r.pos.resize(static_cast<size_t>(n_pairs));
    r.terms.resize(static_cast<size_t>(n_pairs));
    for (Py_ssize_t i = 0; i < n_pairs; ++i) {
        PyObject *id = PyList_GET_ITEM(batch_ids.ptr(), i);
        PyObject *p = PyDict_GetItemWithError(map, id);
        if (!p)
            missing_id(id);
        r.pos[static_cast<size_t>(i)] = checked_position(p, s.n_docs);
        PyObject *text = PyList_GET_ITEM(batch_texts.ptr(), i);
        if (text != Py_None && !PyUnicode_CheckExact(text))
            raise_expected("str", text);
        r.terms[static_cast<size_t>(i)] = process_doc(s, text, pending);
    }
    return r;
}

// Applies the pairs in order to the per-term lists. Returns the term sets as they
// stand after each pair (an id given twice ends with its last text).
std::vector<std::pair<int64_t, std::vector<int32_t>>> apply_replacements(const TextCore &s, PyObject *held_terms,
                                                                         const Replacements &r, Entries &entries) {
    // Position p is removed from the lists of the terms it has now (the latest earlier pair for p,
    // else its held set) and then added to its new terms. Example: a position given twice with
    // texts A then B has A's terms removed at the second pair, not its stored ones.
    std::vector<std::pair<int64_t, std::vector<int32_t>>> current;
    auto terms_now = [&](int64_t p) -> std::vector<int32_t> {
        for (auto it = current.rbegin(); it != current.rend(); ++it)
            if (it->first == p)
                return it->second;
        return terms_of_set(PyList_GET_ITEM(held_terms, static_cast<Py_ssize_t>(p)), s.n_terms);
    };
    for (size_t i = 0; i < r.pos.size(); ++i) {
        const int64_t p = r.pos[i];
        for (int32_t t : terms_now(p)) {
            auto &e = entries[static_cast<size_t>(t)];
            auto hit = std::find(e.begin(), e.end(), p);
            if (hit != e.end())
                e.erase(hit);
        }
        for (int32_t t : r.terms[i])
            entries[static_cast<size_t>(t)].push_back(p);
        // Every pair is kept, duplicates included; update writes them in order, so the last text
        // of a repeated id is what stays.
        current.emplace_back(p, r.terms[i]);
    }
    return current;
}

// Marks the position of every named id; the ids' __eq__ runs Python code.
std::vector<uint8_t> positions_gone(PyObject *map, nb::handle given, int32_t n_docs) {
    std::vector<uint8_t> gone(static_cast<size_t>(n_docs), 0);
    nb::object it = nb::steal(PyObject_GetIter(given.ptr()));
    // PyIter_Next returns null both at the end and on error, so the error check after the loop
    // tells the two apart.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object id = nb::steal(item);
        PyObject *p = PyDict_GetItemWithError(map, id.ptr());
        if (!p)
            missing_id(id);
        // Several items naming one position just set the same flag again.
        gone[static_cast<size_t>(checked_position(p, n_docs))] = 1;
    }
    if (PyErr_Occurred())
        korvex::raise_current();
    return gone;
}

// Survivors of every range, in stored order, renumbered.
std::pair<nb::object, nb::object> surviving_postings(const TextCore &s, const std::vector<uint8_t> &gone,
                                                     const std::vector<int64_t> &new_pos, int32_t n_docs) {
    // Two passes: the first counts the survivors to size the new arrays, the second copies them
    // renumbered. Entries outside 0..n_docs-1 are dropped like deleted ones. new_pos keeps the old
    // order, so ascending ranges stay ascending. Example: 4 documents, position 1 gone, new_pos
    // [0,-1,1,2]: range [0,1,3] becomes [0,2].
    Buffer oip = Buffer::of<int64_t>(s.indptr, "const int64_t", 1);
    Buffer oix = Buffer::of<int64_t>(s.indices, "const int64_t", 1);
    const int64_t *op = oip.data<int64_t>(), *ox = oix.data<int64_t>();
    // The term count comes from indptr's length, not from n_terms.
    const int64_t n_terms = oip.size() - 1;
    int64_t kept = 0;
    for (int64_t j = 0; j < oix.size(); ++j)
        kept += ox[j] >= 0 && ox[j] < n_docs && !gone[static_cast<size_t>(ox[j])];
    nb::object indptr = new_int64_array(n_terms + 1);
    nb::object indices = new_int64_array(kept);
    Buffer nip = Buffer::result_of<int64_t>(indptr, "int64_t", {n_terms + 1});
    Buffer nix = Buffer::result_of<int64_t>(indices, "int64_t", {kept});
    int64_t *np_ = nip.data<int64_t>(), *nx = nix.data<int64_t>();
    int64_t w = 0;
    np_[0] = 0;
    for (int64_t t = 0; t < n_terms; ++t) {
        for (int64_t j = op[t]; j < op[t + 1]; ++j) {
            const int64_t d = ox[j];
            if (d >= 0 && d < n_docs && !gone[static_cast<size_t>(d)])
                nx[w++] = new_pos[static_cast<size_t>(d)];
        }
        np_[t + 1] = w;
    }
    return {indptr, indices};
}

}  // namespace

// ---- writes -----------------------------------------------------------------------

void fit(TextCore &s, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(s.writes);
    nb::handle a[2];
    // One required argument; parallel may be left out, which leaves a[1] invalid.
    korvex::bind_call("fit", {"corpus", "parallel"}, 1, args, kwargs, a);
    korvex::check_list_arg(a[0], "corpus");
    if (a[1].is_valid())
        korvex::truthy(a[1]);
    WriteScope scope(s);
    fit_impl(s, a[0]);
}

void add(TextCore &s, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(s.writes);
    nb::handle a[3];
    korvex::bind_call("add", {"ids", "texts", "parallel"}, 2, args, kwargs, a);
    nb::handle ids = a[0], texts = a[1];
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (a[2].is_valid())
        korvex::truthy(a[2]);
    // The None check comes after the list checks and gives the same message as len(None).
    if (ids.is_none() || texts.is_none())
        raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()");
    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr()), n_texts = PyList_GET_SIZE(texts.ptr());
    // Lengths are compared before the first_add path, so a first add with unequal lists changes
    // nothing.
    if (n_ids != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n_ids, n_texts);
    if (!s.fitted) {
        // This path takes no WriteScope here; the built-in fit it calls opens its own.
        first_add(s, ids, texts, n_ids);
        return;
    }

    WriteScope scope(s);
    // An index built by fit alone names its documents "0".."n-1" from now on.
    PyObject *held_ids = list_of(s.ids, "ids");
    if (PyList_GET_SIZE(held_ids) == 0) {
        // default_ids returns the id list and its id-to-position map as a pair.
        auto d = default_ids(s.n_docs);
        s.ids = d.first;
        s.id_to_pos = d.second;
        held_ids = s.ids.ptr();
    }
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    refuse_present(map, ids, n_ids);
    // The grown document count must still fit int32.
    if (static_cast<int64_t>(s.n_docs) + n_ids > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");

    // Tokenise every text before anything changes.
    nb::object batch_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_ids));
    // Slices copy the caller's lists, so changes made to them while texts are tokenised do not
    // reach this batch.
    nb::object batch_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, n_ids));
    PendingTerms pending;
    // New stems get term ids n_terms, n_terms+1 and so on, continuing the held numbering.
    pending.next_id = s.n_terms;
    const std::vector<std::vector<int32_t>> doc_terms = tokenise_batch(s, batch_texts, n_ids, pending);
    nb::object sets = nb::steal(PyList_New(0));
    IntCache ints;
    for (const auto &terms : doc_terms) {
        nb::object set = py_set_of(terms, &ints);
        if (PyList_Append(sets.ptr(), set.ptr()) != 0)
            korvex::raise_current();
    }
    const int64_t base = s.n_docs;
    // pending.next_id is now the term count after this batch, so the new indptr covers the new
    // terms too.
    auto [indptr, indices] = appended_postings(s, doc_terms, pending.next_id);
    const korvex::IdAppend new_ids(batch_ids);  // runs the ids' __hash__

    // Commit: each list grows in one step, and the ids go in whole or not at all.
    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    // The old length is recorded so a failed id commit trims exactly the sets appended here.
    const Py_ssize_t terms_len = PyList_GET_SIZE(held_terms);
    // Setting the empty slice at the end appends all the new sets in one step.
    if (PyList_SetSlice(held_terms, terms_len, terms_len, sets.ptr()) != 0)
        korvex::raise_current();
    try {
        new_ids.commit(held_ids, map, base);
    } catch (...) {
        // Undoes the append of the term sets; its result is not checked, since the id error is the
        // one re-raised.
        PyList_SetSlice(held_terms, terms_len, PyList_GET_SIZE(held_terms), nullptr);
        throw;
    }
    // Pending stems go in only after the ids did, so a failed add adds no vocabulary.
    commit_pending(s, pending);
    s.indptr = indptr;
    s.indices = indices;
    s.n_docs = static_cast<int32_t>(base + n_ids);
    s.last_written = batch_ids;
    s.version.bump();
}

void update(TextCore &s, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(s.writes);
    nb::handle a[2];
    korvex::bind_call("update", {"ids", "texts"}, 2, args, kwargs, a);
    nb::handle ids = a[0], texts = a[1];
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call add() before update().");
    WriteScope scope(s);
    if (ids.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    nb::object batch_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, PyList_GET_SIZE(ids.ptr())));
    const Py_ssize_t n_ids = PyList_GET_SIZE(batch_ids.ptr());
    nb::object missing = nb::steal(PyList_New(0));
    // Every id not held is collected before raising, so the error lists all of them.
    for (Py_ssize_t i = 0; i < n_ids; ++i) {
        PyObject *id = PyList_GET_ITEM(batch_ids.ptr(), i);
        const int r = PyDict_Contains(map, id);
        if (r < 0)
            korvex::raise_current();
        if (!r && PyList_Append(missing.ptr(), id) != 0)
            korvex::raise_current();
    }
    if (PyList_GET_SIZE(missing.ptr()) != 0)
        korvex::raise_ids_not_in_index(missing);
    if (texts.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::object batch_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, PyList_GET_SIZE(texts.ptr())));
    // Pairs stop at the shorter list. Example: 3 ids and 2 texts replace only the first two ids.
    const Py_ssize_t n_pairs = std::min(n_ids, PyList_GET_SIZE(batch_texts.ptr()));

    // Tokenise every replacement text before anything changes.
    PendingTerms pending;
    pending.next_id = s.n_terms;
    const Replacements r = tokenise_replacements(s, map, batch_ids, batch_texts, n_pairs, pending);
    // With no pairs, pending is dropped and nothing changes, not even the version.
    if (n_pairs == 0)
        return;

    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    // Positions index held_terms directly below, so a count that differs from n_docs is refused
    // first.
    if (PyList_GET_SIZE(held_terms) != s.n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd term sets for %d documents", PyList_GET_SIZE(held_terms),
                     s.n_docs);
    Entries entries = extract_entries(s);
    // Grown to include the terms pending added, so apply_replacements can append to their lists.
    entries.resize(static_cast<size_t>(pending.next_id));
    const auto current = apply_replacements(s, held_terms, r, entries);
    auto csr = build_csr(entries);
    // Every new set is built before the commit, so a failure while building leaves the index
    // untouched.
    std::vector<nb::object> sets;
    for (const auto &c : current)
        sets.push_back(py_set_of(c.second));

    commit_pending(s, pending);
    for (size_t i = 0; i < current.size(); ++i) {
        // PyList_SetItem steals the reference, so it is released from the nb::object first.
        PyObject *set = sets[i].release().ptr();
        if (PyList_SetItem(held_terms, static_cast<Py_ssize_t>(current[i].first), set) != 0)
            korvex::raise_current();
    }
    s.indptr = csr.first;
    s.indices = csr.second;
    s.last_written = batch_ids;
    s.version.bump();
}

void delete_ids(TextCore &s, nb::args args, nb::kwargs kwargs) {
    korvex::WriteMark mark(s.writes);
    nb::handle a[1];
    korvex::bind_call("delete", {"ids"}, 1, args, kwargs, a);
    nb::handle ids = a[0];
    korvex::check_list_arg(ids, "ids");
    if (!s.fitted)
        raise_format(PyExc_RuntimeError, "Call add() before delete().");
    WriteScope scope(s);
    if (!s.indices.is_valid() || s.indices.is_none() || !s.indptr.is_valid() || s.indptr.is_none())
        raise_format(PyExc_RuntimeError, "%s", "Index state is inconsistent \xe2\x80\x94 missing CSR arrays.");
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    // set(ids) drops duplicates, and set minus the held ids gives the names that are not held.
    nb::object given = nb::steal(PySet_New(ids.ptr()));
    if (!given.is_valid())
        korvex::raise_current();
    nb::object missing = nb::steal(PyNumber_Subtract(given.ptr(), nb::object(nb::steal(PySet_New(map))).ptr()));
    if (!missing.is_valid())
        korvex::raise_current();
    if (PySet_GET_SIZE(missing.ptr()) != 0)
        korvex::raise_ids_not_in_index(missing);
    // Nothing named, nothing deleted (an empty list never empties the index).
    if (PySet_GET_SIZE(given.ptr()) == 0)
        return;
    // Every named id is held, so naming as many distinct ids as there are documents names all of
    // them, and reset empties the index.
    if (PySet_GET_SIZE(given.ptr()) == s.n_docs) {
        reset(s);
        s.last_written = nb::object();
        s.version.bump();
        return;
    }

    const int32_t n_docs = s.n_docs;
    PyObject *held_ids = list_of(s.ids, "ids");
    PyObject *held_terms = list_of(s.doc_terms, "doc_terms");
    // Positions are read from both lists below, so both must hold one entry per document.
    if (PyList_GET_SIZE(held_ids) != n_docs || PyList_GET_SIZE(held_terms) != n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd ids and %zd term sets for %d documents",
                     PyList_GET_SIZE(held_ids), PyList_GET_SIZE(held_terms), n_docs);
    const std::vector<uint8_t> gone = positions_gone(map, given, n_docs);
    // The ids' __eq__ ran Python code, which may have changed the held id list
    // in place (the `ids` property hands it out).
    if (PyList_GET_SIZE(held_ids) != n_docs)
        raise_format(PyExc_RuntimeError, "the index holds %zd ids for %d documents (was the list changed from outside?)",
                     PyList_GET_SIZE(held_ids), n_docs);
    // Gone positions keep -1 and survivors are numbered from 0 in their old order. Example: 5
    // documents with positions 1 and 3 gone give [0,-1,1,-1,2].
    std::vector<int64_t> new_pos(static_cast<size_t>(n_docs), -1);
    nb::object new_ids = nb::steal(PyList_New(0));
    nb::object new_terms = nb::steal(PyList_New(0));
    int64_t next = 0;
    for (int64_t i = 0; i < n_docs; ++i) {
        if (gone[static_cast<size_t>(i)])
            continue;
        new_pos[static_cast<size_t>(i)] = next++;
        // Survivors carry their own id and term set objects over into the new lists.
        if (PyList_Append(new_ids.ptr(), PyList_GET_ITEM(held_ids, i)) != 0 ||
            PyList_Append(new_terms.ptr(), PyList_GET_ITEM(held_terms, i)) != 0)
            korvex::raise_current();
    }
    // The id map is rebuilt from the closed-up list, so each id points at its new position.
    nb::object new_map = positions_of(new_ids);
    auto [indptr, indices] = surviving_postings(s, gone, new_pos, n_docs);
    s.ids = new_ids;
    s.id_to_pos = new_map;
    s.doc_terms = new_terms;
    s.indptr = indptr;
    s.indices = indices;
    // The survivor count; no assignment to the index happens until every new list and array
    // exists.
    s.n_docs = static_cast<int32_t>(next);
    s.last_written = nb::object();
    s.version.bump();
}

}  // namespace posting_impl
